// Request lines a hostile local user can send: nesting deep enough to take a 1 MiB stack
// (the Windows default) down when the tree is copied, and a valid request followed by a NUL
// byte and garbage, which nlohmann's reader stopped at. Both are refused as bad JSON and the
// server answers the next request on the same connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/ipc/protocol.h"
#include "internal/ipc/testing/pipe_test_server.h"
#include "internal/platform/pipe.h"

namespace ormel::ipc {
namespace {

using base::Background;

std::string deepParams(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

TEST(HostileRequest, DeepAndNulLinesAreRefusedByTheDecoder) {
  // 6,000 levels: a 12 KB line, well inside the line limit.
  const std::string deep = R"({"id":"1","method":"GetStatus","params":)" + deepParams(6000) + "}";
  ASSERT_LT(deep.size(), kMaxLineBytes);
  auto d = DecodeRequestLine(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Message().find("exceeded max depth"), std::string::npos) << d.error();

  const std::string nul = std::string(R"({"id":"2","method":"GetStatus"})") + std::string("\0 garbage", 9);
  auto n = DecodeRequestLine(nul);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Message().find("invalid NUL byte"), std::string::npos) << n.error();

  auto r = DecodeResponse(std::string(R"({"id":"2","ok":true})") + std::string("\0{", 2));
  EXPECT_FALSE(r);
  EXPECT_TRUE(DecodeRequestLine(R"({"id":"3","method":"GetStatus","params":)" + deepParams(100) + "}"));
}

TEST(HostileRequest, TheServerAnswersTheNextRequest) {
  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "ipc-hostile-");
  ASSERT_TRUE(dir.has_value());
  const std::string name = *dir + "/pipe.sock";
  std::atomic<int> handled{0};
  auto s = testing::PipeTestServer::Start(name, [&](const base::Context&, const Request& req) -> base::Result<Response> {
    ++handled;
    return Response{req.id, true, JSON{{"state", "idle"}}, std::nullopt};
  });
  ASSERT_TRUE(s.has_value()) << s.error();

  const std::string lines = R"({"id":"1","method":"GetStatus","params":)" + deepParams(6000) + "}\n" +
                            std::string(R"({"id":"2","method":"GetStatus"})") + std::string("\0 garbage\n", 10) +
                            R"({"id":"3","method":"GetStatus"})" + "\n";
  auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(10));
  auto conn = platform::DialPipe(ctx, name);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto stop = base::AfterDone(ctx, [c = *conn] { c->Interrupt(); });
  ASSERT_FALSE((*conn)->Write(lines));
  std::string got;
  std::array<char, 4096> buf;
  while (std::count(got.begin(), got.end(), '\n') < 3) {
    auto n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf.data(), *n);
  }
  stop();
  cancel();
  (*conn)->Close();

  std::vector<Response> resps;
  for (const auto& line : base::Split(got, "\n")) {
    if (line.empty()) continue;
    auto r = DecodeResponse(line);
    ASSERT_TRUE(r) << r.error();
    resps.push_back(*r);
  }
  ASSERT_EQ(resps.size(), 3u) << got;
  for (int i : {0, 1}) {
    EXPECT_FALSE(resps[size_t(i)].ok) << i;
    ASSERT_TRUE(resps[size_t(i)].error) << i;
    EXPECT_EQ(resps[size_t(i)].error->code, code::BadJSON) << i;
  }
  EXPECT_TRUE(resps[2].ok);
  EXPECT_EQ(resps[2].id, "3");
  EXPECT_EQ(handled.load(), 1);
  (*s)->Close();
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace ormel::ipc
