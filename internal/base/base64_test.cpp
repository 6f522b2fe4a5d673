#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace ormel::base {
namespace {

TEST(DecodeBase64Strict, CanonicalTextsOnly) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zh==", std::nullopt},      // unused bits set: a second text for "f"
      {"Zm9=", std::nullopt},
      {"Zg", std::nullopt},        // padding missing
      {"Zg=\n", std::nullopt},
      {" Zm9v", std::nullopt},     // blanks are not trimmed here
      {"Zg==Zm9v", std::nullopt},  // data after padding
      {"Z===", std::nullopt},
      {"Zm-v", std::nullopt},      // URL alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Strict(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ormel::base
