/*
 * Tests the text protocol spoken with wireguard-go, the Linux interface names and the in-memory
 * driver. The protocol is checked first as plain strings in both directions, then over a Unix
 * socket whose far end, FakeSocket, runs on a thread and can split its answer, stay silent or hang
 * up.
 */
#include "internal/platform/wireguard.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/platform/linux/wireguard_uapi.h"

namespace ormel::platform {
namespace {

// Only the first and last bytes are set, so in hex a key reads as two digits, 60 zeros and "ff",
// 64 digits in all. A reversed or shortened key would show at either end.
WireGuardKey key(uint8_t first) {
  WireGuardKey k{};
  k[0] = first;
  k[31] = 0xff;
  return k;
}

TEST(WireGuardUapi, SetRequestText) {
  WireGuardInterfaceBlock b;
  b.flags = WireGuardInterfaceBlock::kHasPrivateKey | WireGuardInterfaceBlock::kReplacePeers;
  b.private_key = key(0x01);
  WireGuardPeerBlock p;
  p.flags = WireGuardPeerBlock::kHasPublicKey | WireGuardPeerBlock::kHasPresharedKey |
            WireGuardPeerBlock::kHasPersistentKeepalive | WireGuardPeerBlock::kHasEndpoint |
            WireGuardPeerBlock::kReplaceAllowedIPs;
  p.public_key = key(0xab);
  p.preshared_key = key(0x10);
  p.persistent_keepalive = 25;
  p.endpoint = base::ParseAddr("2001:db8::7").value();
  p.endpoint_port = 51820;
  p.allowed_ips = {base::ParsePrefix("10.7.0.9/24").value(), base::ParsePrefix("::/0").value()};
  b.peers.push_back(p);
  WireGuardPeerBlock bare;  // no public key: cannot be named, left out
  bare.flags = WireGuardPeerBlock::kHasEndpoint;
  b.peers.push_back(bare);
  // Sixty digits stand for the 30 zero bytes in the middle of key().
  const std::string z30(60, '0');
  EXPECT_EQ(uapi::SetRequest(b), "set=1\n"
                                 "private_key=01" + z30 + "ff\n"
                                 "replace_peers=true\n"
                                 "public_key=ab" + z30 + "ff\n"
                                 "preshared_key=10" + z30 + "ff\n"
                                 "endpoint=[2001:db8::7]:51820\n"
                                 "persistent_keepalive_interval=25\n"
                                 "replace_allowed_ips=true\n"
                                 "allowed_ip=10.7.0.0/24\n"
                                 "allowed_ip=::/0\n"
                                 "\n");
}

TEST(WireGuardUapi, ParseGetAnswer) {
  const std::string z64(64, '0');
  // The second public_key line starts the second peer. fwmark and protocol_version have no field
  // in the blocks and must not upset the parse.
  const std::string answer = "private_key=01" + std::string(60, '0') + "ff\nlisten_port=42639\nfwmark=0\n"
                             "public_key=ab" + std::string(60, '0') + "ff\npreshared_key=" + z64 + "\nprotocol_version=1\n"
                             "endpoint=10.205.0.1:51820\nlast_handshake_time_sec=1767225600\nlast_handshake_time_nsec=500\n"
                             "tx_bytes=1234\nrx_bytes=5678\npersistent_keepalive_interval=25\n"
                             "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                             "public_key=cd" + std::string(60, '0') + "ff\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                             "tx_bytes=0\nrx_bytes=0\nerrno=0\n\n";
  auto b = uapi::ParseGet(answer);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->private_key, key(0x01));
  EXPECT_EQ(b->flags, WireGuardInterfaceBlock::kHasPrivateKey | WireGuardInterfaceBlock::kHasListenPort);
  EXPECT_EQ(b->listen_port, 42639);
  ASSERT_EQ(b->peers.size(), 2u);
  const auto& p = b->peers[0];
  EXPECT_EQ(p.public_key, key(0xab));
  EXPECT_FALSE(p.flags & WireGuardPeerBlock::kHasPresharedKey);  // all zero: none
  EXPECT_EQ(fmt::format("{}:{}", p.endpoint, p.endpoint_port), "10.205.0.1:51820");
  // 2026-01-01T00:00:00Z and 500 ns in 100-ns intervals since 1601.
  EXPECT_EQ(p.last_handshake, (1767225600ull + 11644473600ull) * 10000000ull + 5);
  EXPECT_EQ(p.tx_bytes, 1234u);
  EXPECT_EQ(p.rx_bytes, 5678u);
  EXPECT_EQ(p.persistent_keepalive, 25);
  EXPECT_EQ(p.allowed_ips.size(), 2u);
  // Zero seconds stays 0, meaning no handshake, and does not get the 1601 offset added.
  EXPECT_EQ(b->peers[1].last_handshake, 0u);

  // errno decides the outcome: a nonzero one becomes the error, and an answer lacking it is
  // refused even though its other line reads well.
  EXPECT_EQ(uapi::ParseGet("errno=-22\n\n").error().Message(), "uapi errno -22");
  EXPECT_EQ(uapi::ParseGet("listen_port=1\n").error().Message(), "uapi: answer without errno");
  // A key that does not read names the field, never the value.
  auto bad = uapi::ParseGet("private_key=secretsecret\nerrno=0\n\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "uapi: bad value of private_key");
}

// A control socket that answers as told: in pieces, never, or by hanging up.
class FakeSocket {
 public:
  FakeSocket(std::string path, std::vector<std::string> pieces, bool hang_up)
      : path_(std::move(path)) {
    // Binding and listening happen before the thread starts, so a client can connect as soon as
    // the constructor returns, even if accept has not run yet.
    ls_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, which keeps the closing NUL.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(ls_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(ls_, 1), 0);
    t_ = std::thread([this, pieces, hang_up] {
      int c = ::accept(ls_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[256];
      // Requests end with a blank line, and a stream may deliver one in parts, hence the loop.
      while (!req.ends_with("\n\n")) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Stored before anything is sent or closed, so a test can read it once its call has seen the
      // answer or the hang-up.
      request = req;
      // MSG_NOSIGNAL turns a write to a departed client into an error; SIGPIPE would end the test
      // program.
      for (const auto& p : pieces) (void)::send(c, p.data(), p.size(), MSG_NOSIGNAL);
      // Without a hang-up the connection is held open until the client closes its end, so a client
      // waiting for more meets its own timeout and not an end of stream.
      if (!hang_up) {
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  // The join returns only after a client has connected and left, so each FakeSocket needs one
  // connection. Unlinking the path lets the next one bind to it.
  ~FakeSocket() {
    t_.join();
    ::close(ls_);
    ::unlink(path_.c_str());
  }
  std::string request;

 private:
  std::string path_;
  int ls_ = -1;
  std::thread t_;
};

TEST(WireGuardUapi, ExchangeReadsToTheClosingBlankLine) {
  auto dir = base::MkdirTemp(::testing::TempDir(), "uapi-");
  ASSERT_TRUE(dir);
  const std::string sock = *dir + "/wg.sock";
  {
    // The cuts fall inside the word errno and before the last newline, so the reader has to gather
    // pieces until the blank line.
    FakeSocket s(sock, {"listen_port=7\ner", "rno=0\n", "\n"}, false);
    auto b = uapi::Get(sock, std::chrono::seconds(5));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->listen_port, 7);
  }
  {
    FakeSocket s(sock, {"listen_port=7\n"}, true);
    auto b = uapi::Get(sock, std::chrono::seconds(5));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), "uapi read: connection closed before the answer ended");
    EXPECT_EQ(s.request, "get=1\n\n");
  }
  {
    FakeSocket s(sock, {}, false);
    // Never answers: the read gives up after the timeout.
    auto e = uapi::Set(sock, WireGuardInterfaceBlock{}, std::chrono::milliseconds(100));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Message().starts_with("uapi read: ")) << e.Message();
  }
  // The last FakeSocket has removed its file, so there is nothing left to connect to.
  EXPECT_FALSE(uapi::Listening(sock));
  EXPECT_TRUE(uapi::Get(sock, std::chrono::seconds(1)).error().Message().starts_with("uapi connect: "));
  (void)base::RemoveAll(*dir);
}

TEST(WireGuardUapi, LinuxInterfaceNames) {
  EXPECT_EQ(LinuxInterfaceName("Ormel WireGuard"), "OrmelWireGuard");
  // Without blanks the name is longer than 15 bytes and is cut there; Linux allows 16 with the
  // closing NUL.
  EXPECT_EQ(LinuxInterfaceName("a very long adapter name here"), "averylongadapte");
  EXPECT_EQ(LinuxInterfaceName("x/y:z\t\n"), "xyz");
  // A name of blanks alone gives an empty result, with no substitute put in.
  EXPECT_EQ(LinuxInterfaceName("   "), "");
}

TEST(FakeWireGuard, ClosedAdapterRefusesEverything) {
  FakeWireGuardDriver d;
  auto a = d.CreateAdapter("Ormel WireGuard", "Ormel", AdapterGUID{}).value();
  EXPECT_EQ(d.Live(), 1);
  // A set Error tests true, so EXPECT_FALSE means that Close succeeded, the second time too.
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(a->Close());
  EXPECT_EQ(d.Live(), 0);
  EXPECT_EQ(a->GetConfiguration().error(), ErrWireGuardAdapterClosed);
  EXPECT_EQ(a->SetConfiguration({}), ErrWireGuardAdapterClosed);
  EXPECT_EQ(d.OpenAdapter("Ormel WireGuard").error(), ErrWireGuardAdapterNotFound);
}

}  // namespace
}  // namespace ormel::platform
