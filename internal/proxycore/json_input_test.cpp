// The JSON entry points of the core (the document, one rule, a router configuration) refuse
// input that is not one value of bounded depth, before anything is built from it.

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/proxycore/config.h"
#include "internal/proxycore/rules.h"

namespace ormel::proxycore {
namespace {

using nlohmann::json;

// A document that loads as it stands, so a refusal of an altered copy comes from the alteration.
const char* kDoc = R"({
  "inbounds": [{"tag": "in", "protocol": "socks", "listen": "127.0.0.1", "port": 0, "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "direct", "protocol": "freedom"}],
  "routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "domain": ["full:x.test"], "outboundTag": "direct"}]}
})";
const char* kRule = R"({"type":"field","network":"tcp","outboundTag":"direct"})";

// s with a member "deep" of depth levels of arrays put into its top-level object.
std::string withDeepMember(std::string_view s, int depth) {
  // Inserts after the first brace: {"a":1} at depth 2 becomes {"deep":[[]],"a":1}. The added comma
  // means that s must have a member of its own.
  std::string out(s.substr(0, s.find('{') + 1));
  out += "\"deep\":" + std::string(size_t(depth), '[') + std::string(size_t(depth), ']') + ",";
  out += s.substr(s.find('{') + 1);
  return out;
}

// The length is explicit because a plain C string would stop at the leading NUL; 13 covers the 12
// characters written and the literal's terminator.
std::string withNulTail(std::string_view s) { return std::string(s) + std::string("\0{\"garbage\":", 13); }

TEST(JsonInput, TheDocumentIsOneValueOfBoundedDepth) {
  ASSERT_TRUE(LoadConfig(kDoc));
  // Shows that the extra member is itself accepted, so the refusals below are due to depth.
  ASSERT_TRUE(LoadConfig(withDeepMember(kDoc, 100)));
  // One value just past the limit of 512 and one far beyond it.
  for (int depth : {513, 6000}) {
    auto deep = LoadConfig(withDeepMember(kDoc, depth));
    ASSERT_FALSE(deep) << depth;
    EXPECT_NE(deep.error().Message().find("exceeded max depth of 512"), std::string::npos) << deep.error();
  }
  auto nul = LoadConfig(withNulTail(kDoc));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Message().find("invalid NUL byte"), std::string::npos) << nul.error();
  // rfind from position 0 matches only at the start, so this checks the message's prefix.
  EXPECT_EQ(nul.error().Message().rfind("invalid config: ", 0), 0u) << nul.error();
}

TEST(JsonInput, ARuleIsOneValueOfBoundedDepth) {
  // The rule uses no geo data, so it parses without the directory.
  GeoSource geo("/nonexistent-geo-dir");
  ASSERT_TRUE(ParseRule(std::string_view(kRule), geo));
  auto deep = ParseRule(std::string_view(withDeepMember(kRule, 6000)), geo);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("exceeded max depth"), std::string::npos) << deep.error();
  const std::string nulText = withNulTail(kRule);
  auto nul = ParseRule(std::string_view(nulText), geo);
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Message().find("invalid NUL byte"), std::string::npos) << nul.error();
}

TEST(JsonInput, ARouterConfigurationIsOneValueOfBoundedDepth) {
  GeoSource geo("/nonexistent-geo-dir");
  RouterConfig cfg;
  cfg.domainStrategy = "AsIs";
  auto rule = ParseRule(std::string_view(kRule), geo);
  ASSERT_TRUE(rule) << rule.error();
  // The configuration is built from a parsed rule and serialized, so the text altered below is the
  // serializer's own output, first shown to parse unchanged.
  cfg.rules.push_back(*rule);
  const std::string text = SerializeRouterConfig(cfg);
  ASSERT_TRUE(ParseRouterConfig(text));
  auto nul = ParseRouterConfig(withNulTail(text));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Message().find("invalid NUL byte"), std::string::npos) << nul.error();
  auto deep = ParseRouterConfig(withDeepMember(text, 6000));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("exceeded max depth"), std::string::npos) << deep.error();
}

}  // namespace
}  // namespace ormel::proxycore
