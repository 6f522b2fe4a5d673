#pragma once
// Golden documents for the configuration tests. A golden file holds the document indented by
// two spaces with sorted keys, so a reviewer can read it rule by rule; the compact bytes are
// pinned through it (the compact writer is deterministic over the same tree). On a mismatch
// the failure shows a line diff of the two indented forms. ORMEL_UPDATE_GOLDEN=1 rewrites the
// files instead of comparing.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/server_info.h"
#include "internal/base/json.h"
#include "internal/config/proxycore.h"
#include "internal/routing/rules.h"
#include "internal/base/text.h"

namespace ormel::config::testing {

// The desktop builder settings the golden documents were made with.
inline ProxyCoreBuilder desktopBuilder(std::optional<bool> allowLAN, bool killSwitch) {
  ProxyCoreBuilder b;
  b.AllowLAN = allowLAN;
  b.KillSwitch = killSwitch;
  b.LocalNetworkPrefixes = {"192.168.1.0/24", "fe80::/64"};
  b.LocalDNSSearchDomains = {"corp.example"};
  b.DNSServers = {"9.9.9.9", "", "149.112.112.112"};
  b.DirectSendThrough = "192.168.1.23";
  return b;
}

inline std::string testdataPath(const std::string& name) { return std::string(ORMEL_CONFIG_TESTDATA) + "/" + name; }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out = base::Split(s, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A unified-style diff ("-" golden, "+" got) with two lines of context around each change.
inline std::string lineDiff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  struct Op {
    char kind;
    std::string text;
    size_t line;  // line in the golden (1-based) for context and removals
  };
  std::vector<Op> ops;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ops.push_back({' ', a[i], i + 1});
      ++i, ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      ops.push_back({'-', a[i], i + 1});
      ++i;
    } else {
      ops.push_back({'+', b[j], i + 1});
      ++j;
    }
  }
  std::vector<bool> show(ops.size(), false);
  for (size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind == ' ') continue;
    for (size_t c = (k >= 2 ? k - 2 : 0); c <= std::min(ops.size() - 1, k + 2); ++c) show[c] = true;
  }
  std::string out = "--- golden\n+++ got\n";
  bool gap = true;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (!show[k]) {
      gap = true;
      continue;
    }
    if (gap) out += "@@ golden line " + std::to_string(ops[k].line) + " @@\n";
    gap = false;
    out += ops[k].kind;
    out += ops[k].text;
    out += '\n';
  }
  return out;
}

inline bool updatingGoldens() {
  const char* v = std::getenv("ORMEL_UPDATE_GOLDEN");
  return v != nullptr && std::string(v) == "1";
}

// Checks the compact document got against the golden file name. An ordered document (a typed
// record written in field order) keeps its member order in the golden file too.
template <class J = base::Json>
inline void expectGolden(const std::string& name, const std::string& got) {
  auto parse = [](std::string_view s) {
    if constexpr (std::is_same_v<J, base::OrderedJson>) {
      return base::ParseOrdered(s);
    } else {
      return base::Parse(s);
    }
  };
  auto gotTree = parse(got);
  ASSERT_TRUE(gotTree.has_value()) << name << ": output is not JSON: " << gotTree.error().Message();
  const std::string gotPretty = base::DumpIndent(*gotTree) + "\n";
  const std::string path = testdataPath(name);
  if (updatingGoldens()) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << gotPretty;
    return;
  }
  const std::string golden = readFile(path);
  ASSERT_FALSE(golden.empty()) << "missing golden " << path << " (ORMEL_UPDATE_GOLDEN=1 writes it)";
  auto goldenTree = parse(golden);
  ASSERT_TRUE(goldenTree.has_value()) << path << ": " << goldenTree.error().Message();
  EXPECT_EQ(golden, base::DumpIndent(*goldenTree) + "\n") << path << " is not in canonical indented form";
  if (base::Dump(*goldenTree) != got) {
    ADD_FAILURE() << name << " differs from its golden:\n" << lineDiff(splitLines(golden), splitLines(gotPretty));
  }
}

// The named server record of the test data; a decoding failure fails the test.
inline api::ServerInfo loadServer(const std::string& name) {
  api::ServerInfo s;
  base::Error err = api::DecodeServerInfo(readFile(testdataPath(name)), s);
  EXPECT_FALSE(err) << err.Message();
  return s;
}

// Whether the build keeps the default backend hosts, which the golden documents are pinned to.
inline bool defaultHosts() {
  return routing::ControlPlaneHosts() ==
         std::vector<std::string>{"api.koravi.example", "api-backup.koravi.example", "api-cdn.koravi.example"};
}

}  // namespace ormel::config::testing
