#pragma once
// Strings with secrets of the shapes this system writes, for the store's and the archive's
// tests: each secret must be gone from what they write.

#include <string>
#include <vector>

namespace ormel::logging::testing {

struct SecretShape {
  std::string text;    // as a caller logs it
  std::string secret;  // the part that must not survive
};

inline std::vector<SecretShape> SecretShapes() {
  return {
      {"peer 2001:db8:85a3::8a2e:370:7334.", "8a2e:370:7334"},
      {"dial 2001:db8:85a3:1:2:8a2e:370:7334:443 failed", "8a2e:370:7334"},
      {"[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n", "yAnz5TF"},
      {"[Peer]\nPresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=", "FpCyhws9"},
      {R"({"users":[{"id":"3f2b8c1e9a4d4e6f8b7a1c2d3e4f5a6b","encryption":"none"}]})", "3f2b8c1e9a4d"},
      {R"({"realitySettings":{"publicKey":"SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8","shortId":"a1b2c3d4"}})",
       "SlVga3aB"},
      {R"({"shortId":"a1b2c3d4"})", "a1b2c3d4"},
      {"open /home/bobsmith/.config/Koravi VPN/state.json failed", "bobsmith"},
  };
}

}  // namespace ormel::logging::testing
