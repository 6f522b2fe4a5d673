/*
 * Runs real downloads and installs of the updater against a TLS server on the loopback and checks
 * the status, the error code and what stays in the updates folder. The fixture's dial hook leads
 * the asset host's name to that server, and its launch hook stands in for the installer's start.
 * Timing tests freeze a download at an exact byte count with a gated body, wait until the status
 * shows that count, act, then fire the gate and wait for the end. Time limits are stepped on a
 * fake clock where the moment matters. An updater must be gone before its folder is removed or the
 * server stops, since its tasks use both.
 */
#include "internal/selfupdate/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

// Stands outside the unnamed namespaces on purpose: gtest finds it by argument-dependent lookup in
// the namespace of Status, which does not look into an unnamed one. Inside, a failed comparison
// would print raw bytes instead of JSON.
void PrintTo(const Status& s, std::ostream* os) { *os << base::Dump(base::OrderedJson(s)); }

namespace {

using tools::FakeBackend;
using tools::Reply;

// The step of 31 modulo 97 gives offsets 0, 31, 62, 93, 27 and so on, repeating after 97 bytes, so
// a lost or shifted piece changes the content. Two seeds give bodies that differ at each position,
// which tells one download's bytes from another's.
std::string patterned(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31) % 97);
  return s;
}

// Waits (real time, bounded) until pred holds; for progress made by another thread.
template <class F>
bool eventually(F pred, base::Duration limit = 10s) {
  // The real clock even in tests that give the updater a fake one: the threads waited for make
  // progress in real time, and a fake deadline would not move.
  base::Time end = base::RealClock().Now().Add(limit);
  while (!pred()) {
    if (base::RealClock().Now().Sub(end) > base::Duration::zero()) return false;
    base::Signal().WaitFor(1ms);  // a poll, not a spin that starves the threads it waits for
  }
  return true;
}

// A body in pieces that stops after `hold_after` bytes until the gate fires (or the server
// stops), then sends the rest.
std::function<bool(const base::Context&, std::string&)> heldStream(std::string body, size_t hold_after,
                                                                     base::Signal gate) {
  // Copies of a std::function copy its captures, so the position sits behind a shared pointer and
  // all copies go on from the same place. A second request for the same reply would therefore not
  // start at byte 0.
  auto sent = std::make_shared<size_t>(0);
  return [body = std::move(body), hold_after, gate, sent](const base::Context& ctx, std::string& piece) {
    // Reached with exact equality, which works because the pieces before it are cut to end right
    // at hold_after. The context is waited for as well, so that a server being stopped is not
    // stuck behind a gate nobody fires.
    if (*sent == hold_after) {
      base::Signal::WaitAny({gate, ctx.Done()});
      if (ctx.Err()) return false;
    }
    // Before the hold the piece ends at hold_after at the latest, after it at the body's end. With
    // a hold of 150,000 the pieces are 65,536, 65,536 and 18,928 bytes, and then the gate is
    // waited for.
    size_t end = *sent < hold_after ? hold_after : body.size();
    piece = body.substr(*sent, std::min<size_t>(end - *sent, 64 * 1024));
    *sent += piece.size();
    // With the whole body sent, substr at the end position yields an empty piece, which ends the
    // body normally; false is kept for a body broken off by the context.
    return true;
  };
}

// Gives each test its own certificate authority, server and temporary folder. The updater is made
// on first use, so a test can set hooks or install one with options of its own before that.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = tools::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<tools::TestCA>(std::move(*ca));
    tools::CertOptions co;
    // The certificate names the asset host, not the loopback address, because the client checks
    // the name in the URL while the dial hook changes only where the connection goes.
    co.dns_names = {AssetHost()};
    auto leaf = ca_->Issue(co);
    ASSERT_TRUE(leaf) << leaf.error().Message();
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    lo.url_host = AssetHost();
    auto u = fb_.AddListener(lo);
    ASSERT_TRUE(u) << u.error().Message();
    auto d = base::MkdirTemp(fs::temp_directory_path(), "selfupdate-");
    ASSERT_TRUE(d);
    root_ = *d;
    // Named but not created: making the folder, with its permissions, is left to the updater and
    // is checked by the download test.
    dir_ = root_ + "/updates";
  }
  void TearDown() override {
    // First of the three steps: the destructor cancels and waits for the tasks, which may still be
    // dialling through this fixture, reading from the server or writing into the folder.
    updater_.reset();
    fb_.Stop();
    base::RemoveAll(root_);
  }

  // The asset host on port 443 is the loopback listener; every other name fails as an unknown
  // host would, without any lookup.
  UpdaterOptions options() {
    UpdaterOptions o;
    o.http.ca_pem = ca_->CertPEM();
    int port = fb_.Port(0);
    // Called on a download task's thread, so what it captures must outlive the updater. The test's
    // hook runs before the host check and can hold the dial for as long as it likes.
    o.http.dial = [this, port](const base::Context& ctx, const platform::DialTarget& t) -> base::Result<int> {
      dials_++;
      if (dialHook_) dialHook_(ctx);
      if (t.host != AssetHost() || t.port != 443) return base::Fail(base::errors::New("lookup " + t.host + ": no such host"));
      return platform::DialTCP(ctx, "127.0.0.1", port, 5s);
    };
    // Keeps the path and inspects the descriptor while it is open: a regular file with mode 0700,
    // that is, one its owner can execute. It runs before Install returns, because its error
    // becomes part of Install's result.
    o.launch = [this](const InstallerFile& f) -> base::Error {
      launched_.push_back(f.path);
      struct stat st{};
      launchedRegular_ = ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0700;
      return launchErr_;
    };
    return o;
  }
  // After updater_.reset() the next call builds a new updater over the same folder, which is how
  // the table tests begin each case in state "idle".
  Updater& updater() {
    if (!updater_) updater_ = New(dir_, options());
    return *updater_;
  }

  // Size and digest are taken from the body given, so the record is valid as it stands; a test
  // gets a mismatch by serving something else, not by altering the record.
  DirectDownload record(const std::string& body, std::string path = "/win/KoraviVPN-Setup.exe",
                        std::string version = "2.0.1") {
    return DirectDownload{version, "201", "https://" + AssetHost() + path, base::Sha256Hex(body),
                          static_cast<int64_t>(body.size())};
  }

  // Serves the body at path, stopping after hold bytes until the returned gate fires.
  base::Signal serveHeld(const std::string& body, size_t hold, const std::string& path = "/win/KoraviVPN-Setup.exe") {
    // The gate returned and the one inside the stream are copies of one signal, so firing the
    // test's copy releases the server's.
    base::Signal gate;
    Reply r;
    r.stream = heldStream(body, hold, gate);
    fb_.On("GET", path, r);
    return gate;
  }

  // Names in the updates folder.
  std::vector<std::string> files() const {
    // A folder that cannot be listed counts as empty, so "nothing left" also holds when it was
    // never created. Comparisons with several names rely on the listing being in name order.
    std::vector<std::string> out;
    auto l = base::ListDir(dir_);
    if (!l) return out;
    for (const auto& e : *l) out.push_back(e.name);
    return out;
  }
  std::string finalPath(std::string_view version = "2.0.1") const {
    return dir_ + "/" + InstallerFileName(version);
  }

  FakeBackend fb_;
  std::unique_ptr<tools::TestCA> ca_;
  std::string root_, dir_;
  std::unique_ptr<Updater> updater_;
  std::atomic<int> dials_{0};
  // Set before Start, since the task reads it from its own thread without a lock.
  std::function<void(const base::Context&)> dialHook_;
  std::vector<std::string> launched_;
  bool launchedRegular_ = false;
  base::Error launchErr_;
};

TEST_F(UpdaterTest, StatusJSONAndFileNames) {
  base::OrderedJson j = Status{};
  EXPECT_EQ(base::Dump(j), R"({"state":"idle","receivedBytes":0,"totalBytes":0})");
  j = Status{"failed", "2.0", 5, 9, "network"};
  EXPECT_EQ(base::Dump(j), R"({"state":"failed","version":"2.0","receivedBytes":5,"totalBytes":9,"errorCode":"network"})");
  EXPECT_EQ(InstallerFileName("2.0.1 beta"), "KoraviVPN-Setup-2.0.1_beta.exe");
  // Replacement goes byte by byte: "é" is two bytes in UTF-8, so it and the slash before it give
  // three underscores. The dots stay, but with no slash left the name cannot lead out of the
  // folder.
  EXPECT_EQ(InstallerFileName("../x/é"), "KoraviVPN-Setup-.._x___.exe");
}

// Each server behaviour with the state, code and byte count it ends in, and what the folder
// keeps.
TEST_F(UpdaterTest, DownloadOutcomes) {
  // 307,207 bytes: at 50,000 a piece that is six full pieces and one of 7,207, so the end does not
  // fall on a piece boundary.
  const std::string body = patterned(300 * 1024 + 7, 'a');
  const size_t n = body.size();
  auto chunked = [](std::string b) {
    Reply r;
    auto at = std::make_shared<size_t>(0);
    r.stream = [b = std::move(b), at](const base::Context&, std::string& piece) {
      piece = b.substr(*at, 50000);
      *at += piece.size();
      return true;
    };
    return r;
  };
  auto redirect = [](std::string to) {
    Reply r;
    r.status = 302;
    r.headers = {{"Location", std::move(to)}};
    return r;
  };
  // Announces a length independent of the body sent. An announcement of n + 5 has to fail on the
  // headers alone, hence the expected count of 0 received bytes.
  auto sized = [&](int64_t announced) {
    Reply r = chunked(body);
    r.stream_length = announced;
    return r;
  };
  struct Case {
    std::string name;
    std::function<void(FakeBackend&)> script;
    std::string state, code;
    int64_t received;
    bool final_file;
  };
  const std::string host = "https://" + AssetHost();
  std::vector<Case> cases = {
      {"no length, exact body", [&](FakeBackend& f) { f.On("GET", "/win/KoraviVPN-Setup.exe", chunked(body)); },
       "ready", "", static_cast<int64_t>(n), true},
      {"announced length, exact body", [&](FakeBackend& f) { f.On("GET", "/win/KoraviVPN-Setup.exe", sized(n)); },
       "ready", "", static_cast<int64_t>(n), true},
      // A far longer body is read only to one byte past the size.
      {"one byte more and then some",
       [&](FakeBackend& f) { f.On("GET", "/win/KoraviVPN-Setup.exe", chunked(body + patterned(2 << 20, 'z'))); },
       "failed", "size_mismatch", static_cast<int64_t>(n + 1), false},
      {"shorter body", [&](FakeBackend& f) { f.On("GET", "/win/KoraviVPN-Setup.exe", chunked(body.substr(1))); },
       "failed", "size_mismatch", static_cast<int64_t>(n - 1), false},
      {"bad digest",
       [&](FakeBackend& f) {
         std::string other = body;
         // One flipped bit keeps the length, so the size check passes and the digest has to catch
         // it.
         other[n / 2] ^= 1;
         f.On("GET", "/win/KoraviVPN-Setup.exe", chunked(other));
       },
       "failed", "hash_mismatch", static_cast<int64_t>(n), false},
      {"content-length mismatch", [&](FakeBackend& f) { f.On("GET", "/win/KoraviVPN-Setup.exe", sized(n + 5)); },
       "failed", "size_mismatch", 0, false},
      {"404", [&](FakeBackend& f) { f.On("GET", "/win/KoraviVPN-Setup.exe", Reply::Json(404, "{}")); }, "failed",
       "http_status", 0, false},
      {"4 redirects on the asset host",
       [&](FakeBackend& f) {
         // Four hops in four spellings: an absolute path, a full URL, a name relative to the
         // current path, and a full URL with the default port written out. All must count as the
         // same host.
         f.On("GET", "/win/KoraviVPN-Setup.exe", redirect("/r1"));
         f.On("GET", "/r1", redirect(host + "/r2"));
         f.On("GET", "/r2", redirect("r3"));
         f.On("GET", "/r3", redirect(host + ":443/final.exe"));
         f.On("GET", "/final.exe", chunked(body));
       },
       "ready", "", static_cast<int64_t>(n), true},
      {"a 5th redirect",
       [&](FakeBackend& f) {
         f.On("GET", "/win/KoraviVPN-Setup.exe", redirect("/r1"));
         f.On("GET", "/r1", redirect("/r2"));
         f.On("GET", "/r2", redirect("/r3"));
         f.On("GET", "/r3", redirect("/r4"));
         // The fifth redirect. Its target exists and would serve the right body, so the failure
         // can come from the number of hops alone.
         f.On("GET", "/r4", redirect("/final.exe"));
         f.On("GET", "/final.exe", chunked(body));
       },
       "failed", "host_not_allowed", 0, false},
      {"redirect to another host",
       [&](FakeBackend& f) { f.On("GET", "/win/KoraviVPN-Setup.exe", redirect("https://mirror.example/a.exe")); },
       "failed", "host_not_allowed", 0, false},
      {"redirect to plain http",
       [&](FakeBackend& f) {
         // Host unchanged and scheme lowered, so a check of the host name by itself would let it
         // through.
         f.On("GET", "/win/KoraviVPN-Setup.exe", redirect("http://" + AssetHost() + "/a.exe"));
       },
       "failed", "host_not_allowed", 0, false},
      {"connection dropped", [&](FakeBackend& f) { f.On("GET", "/win/KoraviVPN-Setup.exe", Reply::Drop()); },
       "failed", "network", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied too, because the header check at the end of the round goes through all
    // logged requests.
    fb_.ClearRules();
    fb_.ClearLog();
    c.script(fb_);
    updater_.reset();
    base::RemoveAll(dir_);
    auto [st, err] = updater().Start(record(body), "2.0.1");
    // An Error is true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around such calls
    // demand success.
    EXPECT_FALSE(err);
    EXPECT_EQ(st, (Status{"downloading", "2.0.1", 0, static_cast<int64_t>(n), ""}));
    Status end = updater().Wait();
    EXPECT_EQ(end.State, c.state);
    EXPECT_EQ(end.ErrorCode, c.code);
    // Bytes count as received even when the download is refused: 307,208 for the overlong body,
    // 307,206 for the short one, and 0 where the answer was refused before its body.
    EXPECT_EQ(end.ReceivedBytes, c.received);
    EXPECT_EQ(end.TotalBytes, static_cast<int64_t>(n));
    if (c.final_file) {
      // The exact list also shows that no partial file is left beside the installer.
      EXPECT_EQ(files(), std::vector<std::string>{InstallerFileName("2.0.1")});
      EXPECT_EQ(*base::ReadFile(finalPath()), body);
      struct stat sb{};
      ASSERT_EQ(::stat(dir_.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0700u);
    } else {
      EXPECT_TRUE(files().empty()) << base::Join(files(), ",");
    }
    // Covers each redirect hop as well. Size and digest are those of the plain file, so a
    // compressed transfer would match neither.
    for (const auto& r : fb_.Requests()) EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
  }
}

TEST_F(UpdaterTest, RejectedStartLeavesARunningDownloadAlone) {
  const std::string body = patterned(200000, 'b');
  base::Signal gate = serveHeld(body, 100000);
  ASSERT_FALSE(updater().Start(record(body), "2.0.1").second);
  // The server is held at this byte, so the count is stable and the download is certain to be in
  // mid-body when the bad record arrives.
  ASSERT_TRUE(eventually([&] { return updater().Status().ReceivedBytes == 100000; }));

  DirectDownload bad = record(body);
  // Right length and valid hex digits, but upper case, so the letter case is the one thing wrong
  // with the record.
  bad.SHA256 = std::string(64, 'A');
  auto [st, err] = updater().Start(bad, "2.0.1");
  EXPECT_EQ(err.Message(), "invalid_package: sha256 must be 64 lowercase hex characters");
  // The status describes the rejected record, with both counts at 0, although the running download
  // has already taken 100,000 bytes.
  EXPECT_EQ(st, (Status{"failed", "2.0.1", 0, 0, "invalid_package"}));
  // The running download goes on and its end overwrites the rejection.
  gate.Fire();
  EXPECT_EQ(updater().Wait().State, "ready");
  EXPECT_EQ(fb_.CountFor("GET", "/win/KoraviVPN-Setup.exe"), 1u);
}

TEST_F(UpdaterTest, SameOfferTwiceIsOneDownload) {
  const std::string body = patterned(200000, 'c');
  base::Signal gate = serveHeld(body, 50000);
  // The latest version is given with spaces around it and still matches the record's "2.0.1".
  ASSERT_FALSE(updater().Start(record(body), " 2.0.1 ").second);
  ASSERT_TRUE(eventually([&] { return updater().Status().ReceivedBytes == 50000; }));
  auto [again, err] = updater().Start(record(body), "2.0.1");
  EXPECT_FALSE(err);
  EXPECT_EQ(again, (Status{"downloading", "2.0.1", 50000, 200000, ""}));
  gate.Fire();
  EXPECT_EQ(updater().Wait().State, "ready");
  // Ready: the same offer still starts nothing.
  EXPECT_EQ(updater().Start(record(body), "2.0.1").first.State, "ready");
  EXPECT_EQ(fb_.CountFor("GET", "/win/KoraviVPN-Setup.exe"), 1u);
}

TEST_F(UpdaterTest, CancelMidBodyLeavesNothing) {
  const std::string body = patterned(400000, 'd');
  base::Signal gate = serveHeld(body, 150000);
  EXPECT_EQ(updater().Cancel(), Status{});  // idle stays idle
  ASSERT_FALSE(updater().Start(record(body), "2.0.1").second);
  ASSERT_TRUE(eventually([&] { return updater().Status().ReceivedBytes == 150000; }));
  base::Time t0 = base::RealClock().Now();
  // The gate is still closed, so no further byte can wake the task: the cancellation itself must
  // break off the blocked read.
  Status st = updater().Cancel();
  EXPECT_LT(base::RealClock().Now().Sub(t0), 5s);
  EXPECT_EQ(st, (Status{"cancelled", "2.0.1", 150000, 400000, "cancelled"}));
  EXPECT_EQ(updater().Wait().State, "cancelled");
  EXPECT_TRUE(files().empty()) << base::Join(files(), ",");
  gate.Fire();
}

// A task that does not notice its cancellation holds Cancel for 5 s at most; its own end later
// still settles the state.
TEST_F(UpdaterTest, CancelWaitsFiveSecondsAtMost) {
  base::FakeClock clock;
  base::Signal dialing, release;
  dialHook_ = [&](const base::Context&) {
    dialing.Fire();
    release.Wait();  // deaf to the context, as a stuck transport would be
  };
  UpdaterOptions o = options();
  o.clock = &clock;
  updater_ = New(dir_, std::move(o));
  const std::string body = patterned(1000, 'e');
  fb_.On("GET", "/win/KoraviVPN-Setup.exe", Reply::Json(200, body));
  ASSERT_FALSE(updater_->Start(record(body), "2.0.1").second);
  // The task must be stuck in the dial before Cancel is called; otherwise it could notice the
  // cancellation early and Cancel would return without using its limit.
  dialing.Wait();
  Status got;
  std::thread canceller([&] { got = updater_->Cancel(); });
  // Cancel's own wait, told from the download's stall watch on the same clock.
  clock.BlockUntilDue(5s);
  // One millisecond short of the limit Cancel still waits and the state is unchanged; the next
  // millisecond makes exactly 5 s.
  clock.Advance(4999ms);
  EXPECT_EQ(updater_->Status().State, "downloading");
  clock.Advance(1ms);
  canceller.join();
  EXPECT_EQ(got.State, "cancelled");
  release.Fire();
  // The released task now finishes for real, and its late end must not turn "cancelled" into a
  // network error.
  EXPECT_EQ(updater_->Wait(), (Status{"cancelled", "2.0.1", 0, 1000, "cancelled"}));
  EXPECT_TRUE(files().empty());
}

// A new record of the same version replaces a download in the middle of its body: the old
// task must not delete, truncate or overwrite what the new one writes, nor count its bytes.
TEST_F(UpdaterTest, ReplacedTaskTouchesNothingOfItsSuccessor) {
  const std::string oldBody = patterned(300000, 'f');
  // Both records have the same version and so the same final name, while the sizes differ: a total
  // of 300,000 or a mixed count would betray the old task.
  const std::string newBody = patterned(260000, 'g');
  base::Signal oldGate = serveHeld(oldBody, 120000, "/old.exe");
  base::Signal newGate = serveHeld(newBody, 100000, "/new.exe");

  ASSERT_FALSE(updater().Start(record(oldBody, "/old.exe"), "2.0.1").second);
  ASSERT_TRUE(eventually([&] { return updater().Status().ReceivedBytes == 120000; }));
  auto [st, err] = updater().Start(record(newBody, "/new.exe"), "2.0.1");
  ASSERT_FALSE(err);
  EXPECT_EQ(st, (Status{"downloading", "2.0.1", 0, 260000, ""}));
  ASSERT_TRUE(eventually([&] { return updater().Status().ReceivedBytes == 100000; }));
  oldGate.Fire();
  // The new download is held at 100,000, so a different count here could only come from the old
  // task.
  EXPECT_EQ(updater().Status().ReceivedBytes, 100000);
  newGate.Fire();
  // Wait covers the current task alone; the replaced one may still be running, which is why the
  // folder is looked at after the reset.
  Status end = updater().Wait();
  EXPECT_EQ(end, (Status{"ready", "2.0.1", 260000, 260000, ""}));
  updater_.reset();  // every task has ended
  EXPECT_EQ(files(), std::vector<std::string>{InstallerFileName("2.0.1")});
  EXPECT_EQ(*base::ReadFile(finalPath()), newBody);
}

// A host that stops sending fails the download as a network error once too little has moved
// for the stall limit (on the updater's clock), whether it never got going or stopped after a
// good start; a new start then downloads it whole.
TEST_F(UpdaterTest, AStalledTransferFailsAsANetworkErrorAndARestartCompletes) {
  const std::string body = patterned(262144, 'm');
  struct Case {
    const char* name;
    size_t hold;
    base::Duration stillRunningAt, failedBy;
  };
  // The floor for a 60 s window is 60 x 1,024 = 61,440 bytes. 1,000 bytes fall short of it at 60
  // s. 200,000 clear it at 60 s, but the window from 1 s to 61 s holds none of them, so that
  // download ends at 61 s.
  const Case cases[] = {
      {"1,000 bytes then nothing", 1000, 59s, 60s},
      // 200,000 bytes are well over the floor of the first minute: the minute after the last
      // byte ends it.
      {"a good start then nothing", 200000, 60s, 61s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    UpdaterOptions o = options();
    o.clock = &clock;
    updater_ = New(dir_, std::move(o));
    base::Signal gate = serveHeld(body, c.hold);
    ASSERT_FALSE(updater_->Start(record(body), "2.0.1").second);
    // The bytes must be counted before the clock moves, so that they belong to time 0 and the
    // windows above come out as reckoned.
    ASSERT_TRUE(eventually([&] { return updater_->Status().ReceivedBytes == static_cast<int64_t>(c.hold); }));
    clock.Advance(c.stillRunningAt);
    EXPECT_EQ(updater_->Status().State, "downloading");
    clock.Advance(c.failedBy - c.stillRunningAt);
    Status st = updater_->Wait();
    EXPECT_EQ(st, (Status{"failed", "2.0.1", static_cast<int64_t>(c.hold), 262144, "network"}));
    EXPECT_TRUE(files().empty()) << base::Join(files(), ",");

    gate.Fire();
    // Another path with a fresh reply, as the held stream would go on from its own position
    // instead of sending the body whole.
    fb_.On("GET", "/win/again.exe", Reply::Json(200, body));
    ASSERT_FALSE(updater_->Start(record(body, "/win/again.exe"), "2.0.1").second);
    EXPECT_EQ(updater_->Wait(), (Status{"ready", "2.0.1", 262144, 262144, ""}));
    // Ended inside the round because the updater holds a pointer to this round's clock, which is
    // destroyed with the loop body.
    updater_.reset();
    base::RemoveAll(dir_);
  }
}

// The same on the real clock, with the limit shortened.
TEST_F(UpdaterTest, AStalledTransferEndsOnTheRealClock) {
  UpdaterOptions o = options();
  // The byte rate stays at 1,024 a second, so the floor shrinks to about 307 bytes. The 1,000
  // bytes sent clear it in the window they arrive in; the silence after them is what fails the
  // download.
  o.stallLimit = 300ms;
  updater_ = New(dir_, std::move(o));
  const std::string body = patterned(262144, 'n');
  base::Signal gate = serveHeld(body, 1000);
  const base::Time t0 = base::RealClock().Now();
  ASSERT_FALSE(updater_->Start(record(body), "2.0.1").second);
  Status st = updater_->Wait();
  const base::Duration took = base::RealClock().Now().Sub(t0);
  EXPECT_EQ(st, (Status{"failed", "2.0.1", 1000, 262144, "network"}));
  EXPECT_GE(took, 300ms);
  // Ended by the limit given, not by the built-in one.
  EXPECT_LT(took, kStallLimit);
  gate.Fire();
}

// A run killed in the middle of a body leaves its partial file behind; the next download
// removes it (and every other left-over partial installer), keeps what is not one, and ends
// with no partial file at all.
TEST_F(UpdaterTest, ADownloadRemovesThePartialFilesOfKilledRuns) {
  ASSERT_FALSE(base::MkdirAll(dir_));
  const std::string outside = root_ + "/outside.exe";
  ASSERT_FALSE(base::WriteFileAtomic(outside, "outside", 0644));
  // One left-over of the version about to be downloaded and one of another version: the clean-up
  // goes by the form of the name, not by the version.
  for (const char* stale : {"KoraviVPN-Setup-2.0.1.exe.0123456789abcdef.part", "KoraviVPN-Setup-1.9.exe.aa.part"}) {
    ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/" + stale, patterned(5000, 'o')));
  }
  // A link with a partial file's name: it must go, but the file it points to outside the folder
  // must not be touched.
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/KoraviVPN-Setup-1.8.exe.bb.part").c_str()), 0);
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/KoraviVPN-Setup-1.9.exe", "an earlier installer"));
  // Has the suffix but not the installer prefix, so it must survive.
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/notes.part", "not ours"));

  const std::string body = patterned(100000, 'p');
  base::Signal gate = serveHeld(body, 5000);
  ASSERT_FALSE(updater().Start(record(body), "2.0.1").second);
  // Held in mid-body so that the folder is seen while a download runs: the left-overs must be gone
  // by then and the task's own partial file still there.
  ASSERT_TRUE(eventually([&] { return updater().Status().ReceivedBytes == 5000; }));
  std::vector<std::string> parts;
  for (const auto& f : files()) {
    if (f.starts_with("KoraviVPN-Setup-") && f.ends_with(".part")) parts.push_back(f);
  }
  ASSERT_EQ(parts.size(), 1u) << base::Join(files(), ",");
  EXPECT_TRUE(parts[0].starts_with(InstallerFileName("2.0.1") + ".")) << parts[0];
  EXPECT_NE(parts[0], "KoraviVPN-Setup-2.0.1.exe.0123456789abcdef.part");
  gate.Fire();
  EXPECT_EQ(updater().Wait().State, "ready");
  EXPECT_EQ(files(), (std::vector<std::string>{"KoraviVPN-Setup-1.9.exe", InstallerFileName("2.0.1"), "notes.part"}));
  EXPECT_EQ(base::ReadFile(outside).value_or(""), "outside") << "removed through the link";
}

// Two Install calls at once: one check and one start; the other finds the state left "ready".
TEST_F(UpdaterTest, TwoInstallsAtOnceStartTheInstallerOnce) {
  const std::string body = patterned(100000, 'q');
  fb_.On("GET", "/win/KoraviVPN-Setup.exe", Reply::Json(200, body));
  std::atomic<int> starts{0};
  base::Signal launching, release;
  UpdaterOptions o = options();
  // Holds the first Install inside the launch, after the state has become "installing", so that
  // the second call meets a known state.
  o.launch = [&](const InstallerFile&) -> base::Error {
    starts++;
    launching.Fire();
    release.Wait();
    return {};
  };
  updater_ = New(dir_, std::move(o));
  ASSERT_FALSE(updater_->Start(record(body), "2.0.1").second);
  ASSERT_EQ(updater_->Wait().State, "ready");
  base::Error first;
  std::thread t([&] { first = updater_->Install(); });
  launching.Wait();
  // Made on the test's own thread while the first is held: if it waited for the first, the test
  // would hang, since release fires after it.
  base::Error second = updater_->Install();
  release.Fire();
  t.join();
  EXPECT_FALSE(first) << first;
  EXPECT_EQ(second.Message(), "not_ready: state installing");
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(updater_->Status().State, "installing");

  // Racing from the start, with no hold: still one start.
  updater_.reset();
  base::RemoveAll(dir_);
  starts = 0;
  release.Fire();
  o = options();
  o.launch = [&](const InstallerFile&) -> base::Error {
    starts++;
    return {};
  };
  updater_ = New(dir_, std::move(o));
  ASSERT_FALSE(updater_->Start(record(body), "2.0.1").second);
  ASSERT_EQ(updater_->Wait().State, "ready");
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // Counts successes, an empty error adding 1. With four callers exactly one may add to it.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { ok += updater_->Install() ? 0 : 1; });
  for (auto& c : callers) c.join();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(ok.load(), 1);
}

// A newer download started while the installer is being started owns the status: the older
// install's failure or success leaves it alone.
TEST_F(UpdaterTest, ADownloadStartedDuringAnInstallKeepsItsStatus) {
  // One byte apart in length, so the final status shows by its counts which download it belongs
  // to.
  const std::string body = patterned(100000, 'n'), newer = patterned(100001, 'm');
  fb_.On("GET", "/win/KoraviVPN-Setup.exe", Reply::Json(200, body));
  fb_.On("GET", "/win/KoraviVPN-Setup-2.0.2.exe", Reply::Json(200, newer));
  for (bool launchFails : {true, false}) {
    SCOPED_TRACE(launchFails ? "the launch fails" : "the launch succeeds");
    updater_.reset();
    base::RemoveAll(dir_);
    base::Signal launching, release;
    UpdaterOptions o = options();
    o.launch = [&](const InstallerFile&) -> base::Error {
      launching.Fire();
      release.Wait();
      return launchFails ? base::errors::New("the shell refused") : base::Error{};
    };
    updater_ = New(dir_, std::move(o));
    ASSERT_FALSE(updater_->Start(record(body), "2.0.1").second);
    ASSERT_EQ(updater_->Wait().State, "ready");
    base::Error installed;
    std::thread t([&] { installed = updater_->Install(); });
    launching.Wait();
    // Accepted although the state is "installing", because the record differs; from here the
    // status belongs to 2.0.2 while the launch of 2.0.1 is still held.
    ASSERT_FALSE(updater_->Start(record(newer, "/win/KoraviVPN-Setup-2.0.2.exe", "2.0.2"), "2.0.2").second);
    ASSERT_EQ(updater_->Wait().State, "ready");
    release.Fire();
    t.join();
    // The caller of Install still gets the outcome of its own launch; just the shared status is
    // left alone.
    EXPECT_EQ(CodeOf(installed), launchFails ? "launch_failed" : "");
    EXPECT_EQ(updater_->Status(), (Status{"ready", "2.0.2", 100001, 100001, ""}));
  }
}

TEST_F(UpdaterTest, InstallChecksTheFileAgainAndStartsIt) {
  const std::string body = patterned(100000, 'h');
  fb_.On("GET", "/win/KoraviVPN-Setup.exe", Reply::Json(200, body));
  struct Case {
    std::string name;
    // Changes the file between "ready" and Install; null leaves it as downloaded.
    std::function<void(const std::string& path)> tamper;
    base::Error launchErr;
    std::string code, state;
    bool kept, launched;
  };
  const std::vector<Case> cases = {
      {"untouched", nullptr, {}, "", "installing", true, true},
      {"changed after ready",
       [&](const std::string& p) {
         std::string b = body;
         b[10] ^= 1;
         ASSERT_FALSE(base::WriteFileInPlace(p, b));
       },
       {}, "hash_mismatch", "failed", false, false},
      {"truncated after ready", [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 99999), 0); }, {},
       "size_mismatch", "failed", false, false},
      {"grown after ready", [&](const std::string& p) { ASSERT_FALSE(base::WriteFileInPlace(p, body + "x")); }, {},
       "size_mismatch", "failed", false, false},
      // A link to a good copy is not followed.
      {"swapped for a link",
       [&](const std::string& p) {
         // The copy has the right size and digest, so opening the path without following links is
         // the one thing that can refuse it, hence "storage" and not a mismatch.
         std::string copy = root_ + "/copy.exe";
         ASSERT_FALSE(base::WriteFileInPlace(copy, body));
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink(copy.c_str(), p.c_str()), 0);
       },
       {}, "storage", "failed", false, false},
      {"launcher fails", nullptr, base::errors::New("the shell refused"), "launch_failed", "failed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater_.reset();
    base::RemoveAll(dir_);
    // The cases share one fixture, so the launches recorded and the error to return are set anew
    // for each.
    launched_.clear();
    launchErr_ = c.launchErr;
    ASSERT_FALSE(updater().Start(record(body), "2.0.1").second);
    ASSERT_EQ(updater().Wait().State, "ready");
    if (c.tamper) c.tamper(finalPath());
    base::Error err = updater().Install();
    EXPECT_EQ(CodeOf(err), c.code) << err;
    if (c.code == "launch_failed") {
      EXPECT_EQ(err.Message(), "launch_failed: the shell refused");
    }
    // The byte counts stay those of the finished download even when the check from disk found
    // another size, such as 99,999.
    EXPECT_EQ(updater().Status(), (Status{c.state, "2.0.1", 100000, 100000, c.code}));
    // Asks about the name itself. A plain exists would follow a link and answer for its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(finalPath())), c.kept);
    EXPECT_EQ(launched_.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      EXPECT_EQ(launched_[0], finalPath());
      EXPECT_TRUE(launchedRegular_);
    }
  }
}

TEST_F(UpdaterTest, InstallOutsideReadyIsNotReady) {
  EXPECT_EQ(updater().Install().Message(), "not_ready: state idle");
  const std::string body = patterned(100000, 'i');
  base::Signal gate = serveHeld(body, 1000);
  ASSERT_FALSE(updater().Start(record(body), "2.0.1").second);
  ASSERT_TRUE(eventually([&] { return updater().Status().ReceivedBytes == 1000; }));
  base::Error err = updater().Install();
  EXPECT_EQ(err.Message(), "not_ready: state downloading");
  EXPECT_EQ(updater().Status(), (Status{"downloading", "2.0.1", 1000, 100000, ""}));
  gate.Fire();
  updater().Wait();
  // Checked after the download has ended: a refused Install is not remembered and carried out once
  // the installer is ready.
  EXPECT_TRUE(launched_.empty());
}

// The Linux launcher starts the checked file itself: the test installer runs with no
// arguments in the updates folder, even when its path was swapped after the check.
TEST_F(UpdaterTest, LinuxLauncherStartsTheCheckedFile) {
  auto bin = base::ReadFile(TEST_INSTALLER_BIN);
  ASSERT_TRUE(bin) << bin.error().Message();
  fb_.On("GET", "/win/KoraviVPN-Setup.exe", Reply::Json(200, *bin));
  UpdaterOptions o = options();
  std::string impostor = root_ + "/impostor";
  // Writes to the same record file as the test installer, but a line that is not JSON, so if the
  // swapped program ran, the parse below would fail.
  ASSERT_FALSE(base::WriteFileInPlace(impostor, "#!/bin/sh\necho swapped > installer-record.jsonl\n", 0700));
  // The rename puts the impostor under the checked path, while the descriptor still refers to the
  // file that was checked; the launcher must go by the descriptor.
  o.launch = [&](const InstallerFile& f) {
    // Another process puts its own program in place between the check and the start.
    EXPECT_EQ(::rename(impostor.c_str(), f.path.c_str()), 0);
    return LaunchInstaller(f);
  };
  updater_ = New(dir_, std::move(o));
  ASSERT_FALSE(updater_->Start(record(*bin), "2.0.1").second);
  ASSERT_EQ(updater_->Wait().State, "ready");
  ASSERT_FALSE(updater_->Install());
  EXPECT_EQ(updater_->Status().State, "installing");
  const std::string rec = dir_ + "/installer-record.jsonl";
  // The installer is a process of its own and writes its record when it gets to it, so the file is
  // polled for.
  ASSERT_TRUE(eventually([&] { return fs::exists(rec) && fs::file_size(rec) > 0; }));
  auto line = base::ReadFile(rec);
  ASSERT_TRUE(line);
  auto j = base::Parse(*line);
  ASSERT_TRUE(j) << *line;
  EXPECT_EQ((*j)["argv0"], finalPath());
  EXPECT_EQ((*j)["args"], base::Json::array());
  // A process reads its working folder with links resolved, so the expected path is resolved too,
  // in case the temporary folder lies behind a link.
  EXPECT_EQ((*j)["cwd"], fs::canonical(dir_).string());

  // A start that cannot happen is the launcher's error.
  int fd = ::open(impostor.c_str(), O_RDONLY | O_CLOEXEC | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  base::Error err = LaunchInstaller(InstallerFile{impostor, fd});
  ::close(fd);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace ormel::selfupdate
