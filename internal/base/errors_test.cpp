/*
 * Checks the rules that error values keep: nil stands for success, equality goes by identity,
 * Errorf and Join build trees of causes, and Is and As search those trees. Two sentinels with one
 * shared text expose any comparison by text, and a typed node with its own Is shows that the
 * search asks each node for its opinion. The last test covers Result, which holds either a value
 * or such an error.
 */
#include "internal/base/errors.h"

#include <gtest/gtest.h>

namespace ormel::base {
namespace {

const Error ErrSentinelA = errors::New("sentinel a");
const Error ErrSentinelB = errors::New("sentinel a");  // same text, other identity

// A typed error with a payload and its own identity rule.
class StatusError : public ErrorNode {
 public:
  explicit StatusError(int status) : status_(status) {}
  std::string Message() const override { return fmt::format("status {}", status_); }
  // Says yes to one pairing only, status 401 against ErrSentinelB. A match therefore proves that
  // errors::Is called this method, since the node itself is not that sentinel.
  bool Is(const Error& target) const override { return status_ == 401 && target == ErrSentinelB; }
  int status() const { return status_; }

 private:
  int status_;
};

TEST(Errors, NilIsSuccess) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.Message(), "");
  // Nil matches nil alone; with a real error on either side the answer is no.
  EXPECT_TRUE(errors::Is(nil, Error{}));
  EXPECT_FALSE(errors::Is(nil, ErrSentinelA));
  EXPECT_FALSE(errors::Is(ErrSentinelA, Error{}));
  EXPECT_EQ(fmt::format("{}", nil), "<nil>");
  EXPECT_EQ(errors::As<StatusError>(nil), nullptr);
}

TEST(Errors, SentinelsCompareByIdentity) {
  EXPECT_EQ(ErrSentinelA.Message(), ErrSentinelB.Message());
  EXPECT_FALSE(ErrSentinelA == ErrSentinelB);
  EXPECT_TRUE(errors::Is(ErrSentinelA, ErrSentinelA));
  EXPECT_FALSE(errors::Is(ErrSentinelA, ErrSentinelB));
  // A copy keeps the identity, so a sentinel can be returned or stored by value and still compare
  // equal.
  Error copy = ErrSentinelA;
  EXPECT_TRUE(copy == ErrSentinelA);
}

// Of the three arguments only the two Errors become causes; the path is just text. In the last
// check 1.25 is exact in binary, so {:.1f} breaks the tie towards the even digit and prints 1.2.
TEST(Errors, ErrorfWrapsEveryErrorArgument) {
  Error typed = errors::Make<StatusError>(503);
  Error e = errors::Errorf("fetch {}: {} then {}", "/x", ErrSentinelA, typed);
  EXPECT_EQ(e.Message(), "fetch /x: sentinel a then status 503");
  EXPECT_EQ(e.Unwrap().size(), 2u);
  EXPECT_TRUE(errors::Is(e, ErrSentinelA));
  EXPECT_TRUE(errors::Is(e, typed));
  ASSERT_NE(errors::As<StatusError>(e), nullptr);
  EXPECT_EQ(errors::As<StatusError>(e)->status(), 503);

  // A nil Error argument prints as <nil> and is not a cause.
  Error withNil = errors::Errorf("step: {}", Error{});
  EXPECT_EQ(withNil.Message(), "step: <nil>");
  EXPECT_TRUE(withNil.Unwrap().empty());
  // Plain arguments are only formatted.
  EXPECT_EQ(errors::Errorf("code {} {:.1f}", 7, 1.25).Message(), "code 7 1.2");
}

TEST(Errors, IsAndAsWalkEveryBranch) {
  // A tree: root wraps (left wraps typed 401) and (right wraps sentinel A).
  Error left = errors::Errorf("left: {}", errors::Make<StatusError>(401));
  Error right = errors::Errorf("right: {}", ErrSentinelA);
  Error root = errors::Errorf("root: {} / {}", left, right);
  struct Case {
    const char* name;
    Error target;
    bool want;
  };
  const Case cases[] = {
      {"deep sentinel on the second branch", ErrSentinelA, true},
      {"node's own Is on the first branch", ErrSentinelB, true},
      {"the branch itself", right, true},
      {"an unrelated error", errors::New("other"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(errors::Is(root, c.target), c.want) << c.name;
  // The typed node lies two levels down, root to left to status 401, so As has to descend past
  // both Errorf nodes.
  ASSERT_NE(errors::As<StatusError>(root), nullptr);
  EXPECT_EQ(errors::As<StatusError>(root)->status(), 401);

  // A 500 does not claim sentinel B.
  EXPECT_FALSE(errors::Is(errors::Make<StatusError>(500), ErrSentinelB));
}

TEST(Errors, JoinKeepsAllAndDropsNil) {
  EXPECT_FALSE(errors::Join(Error{}, Error{}));
  // The nil in the middle leaves no empty line: two errors remain, separated by one newline.
  Error j = errors::Join(ErrSentinelA, Error{}, errors::Make<StatusError>(502));
  EXPECT_EQ(j.Message(), "sentinel a\nstatus 502");
  EXPECT_TRUE(errors::Is(j, ErrSentinelA));
  ASSERT_NE(errors::As<StatusError>(j), nullptr);
  Error wrapped = errors::Errorf("cleanup: {}", j);
  EXPECT_EQ(wrapped.Message(), "cleanup: sentinel a\nstatus 502");
  EXPECT_TRUE(errors::Is(wrapped, ErrSentinelA));
  // A single error joined stays reachable and keeps its text.
  EXPECT_EQ(errors::Join(ErrSentinelA).Message(), "sentinel a");
}

TEST(Errors, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    // 3 % 2 is 1, so 3 leaves through Fail; 8 falls through to the plain return and yields 4.
    if (n % 2) return Fail(errors::Errorf("odd {}", n));
    return n / 2;
  };
  ASSERT_TRUE(half(8).has_value());
  EXPECT_EQ(*half(8), 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "odd 3");
}

}  // namespace
}  // namespace ormel::base
