// The line server's rules, over in-memory streams and over a real pipe connection (a client
// that writes its lines, shuts its sending side down and reads until the server closes).

#include "internal/ipc/line_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/ipc/named_pipe_server.h"
#include "internal/ipc/testing/line_handler.h"

namespace ormel::ipc {
namespace {

using base::Background;

// Hands the input out in pieces of a few bytes, so lines arrive split.
class ChunkReader : public ByteReader {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class StringWriter : public ByteWriter {
 public:
  base::Error Write(std::string_view data) override {
    if (fail) return base::errors::New("disk full");
    out.append(data);
    return {};
  }
  std::string out;
  bool fail = false;
};

// A request line of exactly n bytes before its line feed.
std::string lineOfSize(size_t n, std::string_view id) {
  std::string head = R"({"id":")" + std::string(id) + R"(","method":"GetStatus","params":{"pad":")";
  std::string tail = R"("}})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

struct Exchange {
  std::string out;
  base::Error err;  // what serving returned (in memory only)
};

struct Case {
  std::string name;
  std::string in;
  std::vector<std::string> want;  // response lines
  bool tooLong = false;
};

const std::string kStatus = R"({"id":"1","method":"GetStatus"})";
const std::string kStatusAnswer = R"({"id":"1","ok":true,"result":{"status":"disconnected"}})";

std::vector<Case> cases() {
  auto badJSON = [](std::string msg) {
    return R"({"id":"","ok":false,"error":{"code":"bad_json","message":)" + base::Dump(JSON(msg)) + "}}";
  };
  auto decodeErr = [](std::string_view line) { return DecodeRequestLine(line).error().Message(); };
  const std::string mistyped = R"({"id":"p","method":"StartTunnel","params":{"nodeId":5}})";
  const std::string mistypedErr = DecodeParams<StartTunnelParams>(*DecodeRequestLine(mistyped)).error().Message();
  EXPECT_TRUE(mistypedErr.starts_with("decode params for StartTunnel: ")) << mistypedErr;
  return {
      {"empty line", "\n" + kStatus + "\n", {badJSON(decodeErr("")), kStatusAnswer}},
      {"not JSON", "x\n" + kStatus + "\n", {badJSON(decodeErr("x")), kStatusAnswer}},
      {"array", "[]\n" + kStatus + "\n", {badJSON(decodeErr("[]")), kStatusAnswer}},
      {"text", "\"s\"\n" + kStatus + "\n", {badJSON(decodeErr("\"s\"")), kStatusAnswer}},
      {"null", "null\n", {R"({"id":"","ok":false,"error":{"code":"unknown_method","message":""}})"}},
      {"crlf", kStatus + "\r\n", {kStatusAnswer}},
      {"two lines in order",
       R"({"id":"a","method":"GetStatus"})" "\n" R"({"id":"b","method":"Nope"})" "\n",
       {R"({"id":"a","ok":true,"result":{"status":"disconnected"}})",
        R"({"id":"b","ok":false,"error":{"code":"unknown_method","message":"Nope"}})"}},
      {"last line without line feed", kStatus, {kStatusAnswer}},
      {"params absent", R"({"id":"p","method":"StartTunnel"})" "\n", {R"({"id":"p","ok":true,"result":{"nodeId":""}})"}},
      {"params null", R"({"id":"p","method":"StartTunnel","params":null})" "\n",
       {R"({"id":"p","ok":true,"result":{"nodeId":""}})"}},
      {"params mistyped", mistyped + "\n",
       {R"({"id":"p","ok":false,"error":{"code":"bad_request","message":)" + base::Dump(JSON(mistypedErr)) + "}}"}},
      {"handler error", R"({"id":"f","method":"Fail"})" "\n",
       {R"({"id":"f","ok":false,"error":{"code":"handler_error","message":"result cannot be encoded"}})"}},
      {"65,535 bytes and a line feed", lineOfSize(65535, "big") + "\n",
       {R"({"id":"big","ok":true,"result":{"status":"disconnected"}})"}},
      {"65,536 bytes and a line feed", lineOfSize(65536, "big") + "\n" + kStatus + "\n", {}, true},
  };
}

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  for (auto& l : base::Split(out, "\n")) {
    if (!l.empty()) v.emplace_back(l);
  }
  return v;
}

TEST(JSONLineServer, RulesOverInMemoryStreams) {
  for (const auto& c : cases()) {
    for (size_t chunk : {size_t(3), size_t(1) << 20}) {
      testing::LineHandler h;
      ChunkReader in(c.in, chunk);
      StringWriter out;
      base::Error err = JSONLineServer().Serve(&h, Background(), in, out);
      EXPECT_EQ(lines(out.out), c.want) << c.name << " chunk " << chunk;
      if (c.tooLong) {
        EXPECT_EQ(err, ErrLineTooLong) << c.name;
      } else {
        EXPECT_FALSE(err) << c.name << ": " << err;
      }
    }
  }
}

TEST(JSONLineServer, StopsOnAnEndedContextMissingHandlerAndWriteFailure) {
  testing::LineHandler h;
  StringWriter out;
  {
    ChunkReader in(kStatus + "\n", 64);
    EXPECT_EQ(JSONLineServer().Serve(nullptr, Background(), in, out), ErrMissingHandler);
  }
  {
    auto [ctx, cancel] = base::WithCancel(Background());
    cancel();
    ChunkReader in(kStatus + "\n", 64);
    EXPECT_EQ(JSONLineServer().Serve(&h, ctx, in, out), base::Canceled);
    EXPECT_TRUE(h.Ids().empty());  // the line was not handled
  }
  {
    out.fail = true;
    // A failed bad_json answer is passed over; a failed answer to a request ends serving.
    ChunkReader in("x\n" + kStatus + "\n", 64);
    base::Error err = JSONLineServer().Serve(&h, Background(), in, out);
    EXPECT_EQ(err.Message(), "disk full");
    EXPECT_EQ(h.Ids(), std::vector<std::string>{"1"});
  }
  EXPECT_EQ(out.out, "");
}

// Standard input that stays open without a line: the end of the context ends the wait.
TEST(JSONLineServer, EndedContextWakesAWaitingDescriptorRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto [ctx, cancel] = base::WithCancel(Background());
  testing::LineHandler h;
  FdReader in(fds[0], ctx);
  StringWriter out;
  std::thread canceller([&, cancel = cancel] {
    ASSERT_EQ(write(fds[1], "{\"id\":\"1\",\"method\":\"GetStatus\"}\n", 32), 32);
    while (h.Ids().empty()) std::this_thread::yield();
    cancel();
  });
  EXPECT_EQ(JSONLineServer().Serve(&h, ctx, in, out), base::Canceled);
  canceller.join();
  EXPECT_EQ(out.out, kStatusAnswer + "\n");
  close(fds[0]);
  close(fds[1]);
}

// The same table over a real socket: the half-closing client gets every answer, including
// the one to a last line without a line feed; a line too long closes the connection unanswered.
TEST(JSONLineServer, RulesOverAPipeConnection) {
  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "line-server-");
  ASSERT_TRUE(dir.has_value());
  NamedPipeServer server;
  server.PipeName = *dir + "/pipe.sock";
  auto h = std::make_shared<testing::LineHandler>();
  server.Handler = h;
  base::Signal listening;
  server.OnListening = [&](const std::string&) { listening.Fire(); };
  auto [ctx, cancel] = base::WithCancel(Background());
  base::Error served;
  std::thread t([&] { served = server.Serve(ctx); });
  listening.Wait();

  for (const auto& c : cases()) {
    auto [cctx, ccancel] = base::WithTimeout(Background(), base::seconds(10));
    auto conn = platform::DialPipe(cctx, server.PipeName);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto stop = base::AfterDone(cctx, [c = *conn] { c->Interrupt(); });
    (void)(*conn)->Write(c.in);  // a too-long line may be cut off by the server's close
    int fd = (*conn)->ReleaseHandle();
    ::shutdown(fd, SHUT_WR);
    platform::PipeConn reader(fd, {});
    std::string got;
    std::array<char, 4096> buf;
    while (true) {
      auto n = reader.Read(buf);
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(stop()) << c.name << ": timed out";
    ccancel();
    EXPECT_EQ(lines(got), c.want) << c.name;
  }
  cancel();
  t.join();
  EXPECT_EQ(served, base::Canceled);
  (void)base::RemoveAll(*dir);
}

// A success written around a result already in its JSON form is the very line the encoder
// writes for it, whatever the id holds.
TEST(JSONLineServerTest, ASuccessLineAroundAWrittenResultIsTheEncodersLine) {
  JSON result = {{"status", "connected"}, {"attempt_id", "7"}, {"ratio", 0.25}};
  for (std::string id : {std::string("req-1"), std::string(""), std::string("q\"uote"), std::string("back\\slash"),
                         std::string("tab\tx"), std::string("caf\xc3\xa9"), std::string("bad\xff"),
                         std::string("nul\0in", 6), std::string("\x7f")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(JSONLineServer::successLine(id, base::Dump(result)), EncodeResponseLine(*Success(id, result)));
  }
}

}  // namespace
}  // namespace ormel::ipc
