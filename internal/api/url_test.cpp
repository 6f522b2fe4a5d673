/*
 * Checks URL parsing, reference resolution and escaping, together with the base URL and endpoint
 * helpers built around them. Most tests walk a table of inputs and expected texts, where an empty
 * expected text often stands for a refusal. Several cases pin down that a path given to appendPath
 * cannot leave the base URL, either by dot segments or by naming another host.
 */
#include "internal/api/url.h"

#include <gtest/gtest.h>

#include "internal/api/base_urls.h"
#include "internal/api/endpoint.h"

namespace ormel::api {
namespace {

// Each accepted input goes through ParseURL and String, so the expected text shows what is
// normalised and what is kept: the scheme is lowered but the host keeps its capitals, a blank is
// escaped, and "%41" is not decoded.
TEST(URLTest, ParseAndTextForm) {
  struct Case {
    std::string in, want;  // want "" means a parse error
  } cases[] = {
      {"HTTPS://Api.Example.com/api/v1", "https://Api.Example.com/api/v1"},
      {"http://127.0.0.1:8080/x?a=1#f", "http://127.0.0.1:8080/x?a=1#f"},
      {"https://[::1]:443/p", "https://[::1]:443/p"},
      {"https://u:p@h/p", "https://u:p@h/p"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/%41", "http://h/%41"},
      {"http://h/a%zz", ""},
      {"http://h:80x/", ""},
      {"http://exa mple.com/", ""},
      {"http://h/\n", ""},
      {"://x", ""},
      {"client/config?x=1", "client/config?x=1"},
      {"a:b/c", "a:b/c"},  // a scheme "a" with an opaque part
      {"1a:b", ""},        // no scheme, and a colon in the first segment
      {"mailto:x", "mailto:x"},
  };
  for (const auto& tc : cases) {
    auto u = ParseURL(tc.in);
    if (tc.want.empty()) {
      EXPECT_FALSE(u) << tc.in;
      // A refused input has no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(u) << tc.in << ": " << u.error().Message();
    EXPECT_EQ(u->String(), tc.want) << tc.in;
  }
  // An IPv6 host has colons of its own; the port must be taken from behind the bracket.
  auto u = ParseURL("https://[2001:db8::1]:8443/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "2001:db8::1");
  EXPECT_EQ(u->Port(), "8443");
}

// The base ends in a slash, so relative references are added below "v1" instead of replacing it.
// An empty want has no special meaning in this table: the empty reference gives back the base.
TEST(URLTest, ResolveReference) {
  auto base = ParseURL("https://h/api/v1/");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"client/config?build=1", "https://h/api/v1/client/config?build=1"},
      {"ping", "https://h/api/v1/ping"},
      {"a/./b/../c", "https://h/api/v1/a/c"},
      {"../x", "https://h/api/x"},
      {"../../../../x", "https://h/x"},
      {"/root", "https://h/root"},
      {"//evil.test/x", "https://evil.test/x"},
      {"http://evil.test/x", "http://evil.test/x"},
      {"", "https://h/api/v1/"},
      {"?q=1", "https://h/api/v1/?q=1"},
      {"a/..", "https://h/api/v1/"},
  };
  for (const auto& tc : cases) {
    auto ref = ParseURL(tc.ref);
    // ASSERT ends the test on failure, which keeps the dereference below from reaching a result
    // without a value.
    ASSERT_TRUE(ref) << tc.ref;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), tc.want) << tc.ref;
  }
}

// The base is given without a final slash and the paths with or without a leading one; both must
// land below "/api/v1". Plain dot segments are refused, while "%2e%2e" and "..." stay as written.
TEST(URLTest, AppendPathStaysBelowTheBaseURL) {
  auto base = parseBaseURL("https://h/api/v1");
  ASSERT_TRUE(base);
  struct Case {
    std::string path, want;  // "" for a refusal
  } cases[] = {
      {"/client/servers?format=grouped", "https://h/api/v1/client/servers?format=grouped"},
      {"client/servers", "https://h/api/v1/client/servers"},
      {"/ping", "https://h/api/v1/ping"},
      {"/client/devices/../../admin", ""},
      {"/client/./servers", ""},
      {"/client/devices/%2e%2e/x", "https://h/api/v1/client/devices/%2e%2e/x"},
      {"/client/devices/...", "https://h/api/v1/client/devices/..."},
      {"//evil.test/steal", ""},
      {"https://evil.test/api/v1/x", ""},
      {"/client/a%zz", ""},
  };
  for (const auto& tc : cases) {
    auto got = appendPath(&*base, tc.path);
    if (tc.want.empty()) {
      EXPECT_FALSE(got) << tc.path;
    } else {
      ASSERT_TRUE(got) << tc.path << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.want);
    }
  }
  // A null base must come back as an error, not be dereferenced.
  auto missing = appendPath(nullptr, "/ping");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing base URL");
}

// An input that is already escaped is escaped once more: "%2e%2e" becomes "%252e%252e", so
// decoding it once gives back the original value.
TEST(URLTest, PathSegmentRefusesDotSegmentsAndEscapes) {
  for (std::string bad : {"", ".", ".."}) EXPECT_FALSE(PathSegment(bad)) << bad;
  struct Case {
    std::string in, want;
  } cases[] = {{"42", "42"}, {"a/b", "a%2Fb"}, {"x?y#z", "x%3Fy%23z"}, {"%2e%2e", "%252e%252e"},
               {"...", "..."}, {"a b", "a%20b"}, {"ü", "%C3%BC"}};
  for (const auto& tc : cases) {
    auto got = PathSegment(tc.in);
    ASSERT_TRUE(got) << tc.in;
    EXPECT_EQ(*got, tc.want);
  }
  // An escaped segment stays one segment below its prefix.
  auto base = parseBaseURL("https://h/api/v1/");
  ASSERT_TRUE(base);
  // The dots survive but the slashes become "%2F", so the whole value is one segment that differs
  // from ".." and appendPath accepts it.
  auto url = appendPath(&*base, "/client/devices/" + *PathSegment("../../x?y"));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://h/api/v1/client/devices/..%2F..%2Fx%3Fy");
}

TEST(URLTest, QueryEscapeAndWithQuery) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(withQuery("/p", {}), "/p");
  // The expected query lists "a" before "z" although they are passed the other way round, and the
  // blank in a value becomes "+".
  EXPECT_EQ(withQuery("/p", {{"z", "1"}, {"a", "x y"}}), "/p?a=x+y&z=1");
}

// An accepted base loses surrounding blanks, query and fragment and ends in exactly one slash, as
// relative resolution needs. Other schemes, a missing host and blank input are refused.
TEST(BaseURLTest, ParseBaseURLAndAPIPrefix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" https://h/api/v1 ", "https://h/api/v1/"}, {"http://127.0.0.1:1/x/?q=1#f", "http://127.0.0.1:1/x/"},
      {"https://h", "https://h/"},                 {"ftp://h/", ""},
      {"https:///path", ""},                       {"", ""},
      {"   ", ""},                                 {"not a url", ""},
  };
  for (const auto& tc : cases) {
    auto u = parseBaseURL(tc.in);
    if (tc.want.empty()) {
      EXPECT_FALSE(u) << tc.in;
    } else {
      ASSERT_TRUE(u) << tc.in;
      EXPECT_EQ(u->String(), tc.want);
    }
  }
  EXPECT_EQ(ensureAPIPrefix("https://h"), "https://h/api/v1");
  EXPECT_EQ(ensureAPIPrefix("https://h/"), "https://h/api/v1");
  // A prefix that is already there is not added twice, and the final slash goes.
  EXPECT_EQ(ensureAPIPrefix("https://h/api/v1/"), "https://h/api/v1");
  EXPECT_EQ(ensureAPIPrefix("https://h/edge"), "https://h/edge/api/v1");
  // Text without a usable host comes back unchanged.
  EXPECT_EQ(ensureAPIPrefix("no host"), "no host");
}

}  // namespace
}  // namespace ormel::api
