// ormeld as a child process: the switch table, the standard-input mode, the pipe mode with
// the pipe client, the end on an interrupt, the crash-run marker, and the kill-switch switches
// over the script host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/api/url.h"
#include "internal/base/files.h"
#include "internal/geoassets/geoassets.h"
#include "internal/geoassets/testing/asset_host.h"
#include "internal/geoassets/testing/geo_fixtures.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/ipc/client.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "internal/base/json.h"
#include "internal/platform/host.h"
#include "internal/service/firewall/scripts.h"
#include "internal/servicecrash/crash_run.h"
#include "internal/version/version.h"

// The process environment as a null-terminated array of NAME=value strings, which optionsWith
// copies for the children.
extern char** environ;

namespace ormel {
namespace {

namespace fs = std::filesystem;
using base::Background;

// The mock engine's counters grow by these on every read while connected.
constexpr uint64_t kSentPerRead = 24880;
constexpr uint64_t kRecvPerRead = 104240;

// ormeld --stdio as a transport: each request is a line written to its standard input (a
// FIFO the child reads), each response the next line of its standard output.
class StdioTransport : public ipc::Transport {
 public:
  // Called while another thread collects the child's output, hence the lock. The line is copied
  // because the view need not outlive the call.
  void OnLine(std::string_view line) {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // Hands over the descriptor: CloseInput closes it.
  void SetInput(int fd) { fd_ = fd; }
  // Closing gives the child the end of its input. The reset to -1 makes a second call do nothing.
  void CloseInput() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Answers are matched by order, not by id: the oldest queued line is taken as the reply.
  // Requests must therefore go one at a time. The context is not consulted; the fixed 10 second
  // wait bounds the call instead.
  base::Result<ipc::Response> RoundTrip(const base::Context&, const ipc::Request& req) override {
    auto line = ipc::EncodeRequestLine(req);
    if (!line) return base::Fail(line.error());
    // A short write counts as a failure too, since the child would be left with part of a line.
    if (::write(fd_, line->data(), line->size()) != static_cast<ssize_t>(line->size())) {
      return base::Fail(base::errors::New("write to ormeld --stdio failed"));
    }
    std::unique_lock l(mu_);
    // The predicate covers an answer that arrived before the wait began, as well as spurious
    // wake-ups.
    if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return !lines_.empty(); })) {
      return base::Fail(base::errors::New("ormeld --stdio did not answer"));
    }
    std::string resp = std::move(lines_.front());
    lines_.pop_front();
    return ipc::DecodeResponse(resp);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  int fd_ = -1;
};

// One tunnel's life as a client sees it, over either mode.
void runMockTunnel(ipc::Client& c) {
  // Gives every request a deadline of its own, so that the long polling below does not use up the
  // time of later calls.
  auto call = [](auto&& fn) {
    auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(10));
    auto r = fn(ctx);
    cancel();
    return r;
  };
  auto status = [&] { return call([&](const base::Context& ctx) { return c.GetStatus(ctx); }); };
  auto traffic = [&] { return call([&](const base::Context& ctx) { return c.GetTrafficStats(ctx); }); };
  ipc::StartTunnelParams p;
  p.configJson = R"({"outbounds":[]})";
  p.nodeId = "node-1";
  p.connectionId = "conn-1";
  // Captures p by reference, so the second start further down sends exactly the same node and
  // connection ids.
  auto start = [&] { return call([&](const base::Context& ctx) { return c.StartTunnel(ctx, p); }); };

  auto first = status();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "disconnected");
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "connecting");
  EXPECT_FALSE(started->attemptId.empty());
  bool connected = false;
  // The start is answered while the tunnel is still connecting, so the state has to be polled.
  // With 1000 rounds and a pause of 10 ms the loop gives up after about 10 seconds of sleeping,
  // plus the time of the calls.
  for (int i = 0; i < 1000 && !connected; ++i) {
    auto s = status();
    ASSERT_TRUE(s) << s.error();
    connected = s->status == "connected";
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connected);
  // Only the difference of two reads in a row is checked: it is one step of 24880 bytes sent and
  // 104240 received, whatever the first read returned.
  auto t1 = traffic();
  auto t2 = traffic();
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t2->bytesSent - t1->bytesSent, kSentPerRead);
  EXPECT_EQ(t2->bytesRecv - t1->bytesRecv, kRecvPerRead);
  // A second start while the first is connected must be refused without disturbing it; the stop
  // below proves this by returning the first attempt's id.
  auto busy = start();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "busy: previous tunnel attempt is still active");
  auto stopped = call([&](const base::Context& ctx) { return c.StopTunnel(ctx, {}); });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->attemptId, started->attemptId);
  EXPECT_EQ(stopped->status, "disconnected");
  auto last = status();
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->status, "disconnected");
}

class OrmeldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(fs::temp_directory_path(), "ormeld-test-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    // Computed with the same function and channel that the child uses, below the folder passed to
    // it as ORMEL_PROGRAMDATA_DIR, so that markers() looks where the child writes.
    crashDir_ = servicecrash::Directory(dir_ + "/programdata", version::AppChannel());
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  base::ProcessOptions options() {
    return optionsWith(dir_ + "/programdata");
  }
  // Builds the child's environment from this process's own, with both folder variables pointing
  // into the test's directory. The service folder stays under dir_ whatever programData is, so
  // separate runs of one test see the same service state.
  base::ProcessOptions optionsWith(const std::string& programData) {
    base::ProcessOptions o;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v = *e;
      // Inherited values are dropped before the new ones are added: with a name listed twice, it
      // would be unclear which entry the child reads.
      if (!v.starts_with("ORMEL_PROGRAMDATA_DIR=") && !v.starts_with("ORMEL_SERVICE_MANAGER_DIR=")) env.emplace_back(v);
    }
    env.push_back("ORMEL_PROGRAMDATA_DIR=" + programData);
    env.push_back("ORMEL_SERVICE_MANAGER_DIR=" + dir_ + "/services");
    o.env = std::move(env);
    return o;
  }

  // Runs ormeld to its end, within 20 seconds. If it cannot be run, the failure is recorded and a
  // default result returned, so the caller goes on to its own checks.
  base::ProcessResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), ORMELD_BIN);
    auto o = options();
    o.input = std::move(input);
    auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(20));
    auto r = base::Run(ctx, args, std::move(o));
    cancel();
    // The streamed part of an expectation is evaluated only when it fails, so error() is not
    // touched on a result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : base::ProcessResult{};
  }

  // Files of crash-run markers left in the crash folder.
  size_t markers() {
    size_t n = 0;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty range instead of an
    // exception, so the count is then 0.
    for (const auto& e : fs::directory_iterator(crashDir_, ec)) {
      if (e.path().string().ends_with(".run.json")) ++n;
    }
    return n;
  }

  // ormeld --pipe on a private socket, once it listens.
  std::unique_ptr<ipc::testing::OrmeldPipeChild> startPipe(const std::string& sock) {
    auto child = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, dir_ + "/programdata");
    EXPECT_TRUE(child.has_value()) << child.error();
    // Null after a failed start; callers must assert on the pointer before using it.
    return child ? std::move(*child) : nullptr;
  }

  std::string dir_;
  std::string crashDir_;
};

TEST_F(OrmeldTest, SwitchTable) {
  const std::string target = "linux/" + std::string(platform::kBuildTarget.arch);
  const std::string placeholder =
      "ormeld service placeholder (" + target + "). Use --stdio for mock IPC or --pipe on Windows.\n";
  // out is compared whole, except for -h. errPrefix needs to match only the start of standard
  // error, because the usage text follows it; an empty one accepts anything.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string errPrefix;
  };
  // Several rows fix which switch wins: an unknown flag beats --version, -version beats --stdio,
  // and install beats uninstall. A single dash works like two. Port 65536 is one above the highest
  // that fits in 16 bits, so it fails like a missing port.
  const std::vector<Case> cases = {
      {{"--version", "--stdio", "--bogus=1"}, 2, "", "flag provided but not defined: -bogus\nUsage of ormeld:\n"},
      {{"--stdio", "-version"}, 0, "ormeld " + version::AppVersion() + " (" + target + ")\n", ""},
      {{}, 0, placeholder, ""},
      {{"--install-service", "--uninstall-service"}, 0, "", ""},
      {{"-h"}, 0, "Usage of ormeld:\n", ""},
      // The asset host's switches belong to the pipe test mode, never to the service role.
      {{"--service", "--asset-dial=127.0.0.1:1"}, 1, "", "--asset-dial and --asset-ca are switches of --pipe only\n"},
      {{"--stdio", "--asset-ca=" + dir_ + "/ca.pem"}, 1, "", "--asset-dial and --asset-ca are switches of --pipe only\n"},
      {{"--pipe", "--pipe-name", dir_ + "/a.sock", "--asset-dial=127.0.0.1"}, 1, "",
       "--asset-dial: not HOST:PORT: 127.0.0.1\n"},
      {{"--pipe", "--pipe-name", dir_ + "/b.sock", "--asset-dial=127.0.0.1:65536"}, 1, "",
       "--asset-dial: not HOST:PORT: 127.0.0.1:65536\n"},
      {{"--pipe", "--pipe-name", dir_ + "/c.sock", "--asset-ca=" + dir_ + "/none.pem"}, 1, "",
       "--asset-ca: open " + dir_ + "/none.pem: no such file or directory\n"},
  };
  // All at once: each start of the sanitized program takes most of a second.
  std::vector<base::ProcessResult> results(cases.size());
  {
    std::vector<std::jthread> runs;
    // Each thread writes only its own element of a vector that already has its final size, so no
    // lock is needed. The index is captured by value because the loop moves on. The threads are
    // joined at the end of the block, before the results are read.
    for (size_t i = 0; i < cases.size(); ++i) runs.emplace_back([&, i] { results[i] = run(cases[i].args); });
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = results[i];
    EXPECT_EQ(r.exit_code, c.code) << r.std_err;
    // The list of flags follows the heading, so only the beginning is compared.
    if (c.args == std::vector<std::string>{"-h"}) {
      EXPECT_TRUE(r.std_out.starts_with(c.out)) << r.std_out;
    } else {
      EXPECT_EQ(r.std_out, c.out);
    }
    EXPECT_TRUE(r.std_err.starts_with(c.errPrefix)) << r.std_err;
  }
  // The rows with a bad asset address or file fail inside a crash record, so this also shows that
  // an action ending in an error removes its marker.
  EXPECT_EQ(markers(), 0u);
  // Installed, not uninstalled; the program itself, outside the manager, is refused.
  EXPECT_EQ(run({"--service-status"}).std_out, "stopped\n");
  auto svc = run({"--service"});
  EXPECT_EQ(svc.exit_code, 1);
  EXPECT_EQ(svc.std_err, "The service process could not connect to the service controller.\n");
}

TEST_F(OrmeldTest, StdioAnswersEachLineAndEndsWithItsInput) {
  // Four input lines: a valid request, text that is not JSON, a method name in the wrong case, and
  // a last request with no newline after it, which must still be answered.
  auto r = run({"--stdio"}, std::string(R"({"id":"1","method":"GetStatus"})") + "\nx\n" +
                                R"({"id":"2","method":"getstatus"})" "\n" R"({"id":"3","method":"StopTunnel"})");
  EXPECT_EQ(r.exit_code, 0) << r.std_err;
  auto lines = base::Split(r.std_out, "\n");
  // Four answers, each ended by a newline, split into five pieces, the last one empty.
  ASSERT_EQ(lines.size(), 5u) << r.std_out;
  EXPECT_TRUE(lines[0].starts_with(R"({"id":"1","ok":true,"result":{)")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"("status":"disconnected"}})")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"id":"","ok":false,"error":{"code":"bad_json",)")) << lines[1];
  // Method names are case-sensitive: "getstatus" is not taken for GetStatus.
  EXPECT_EQ(lines[2], R"({"id":"2","ok":false,"error":{"code":"unknown_method","message":"getstatus"}})");
  EXPECT_TRUE(lines[3].starts_with(R"({"id":"3","ok":true,"result":{)")) << lines[3];
  EXPECT_EQ(r.std_err, "");
  EXPECT_EQ(markers(), 0u);  // a normal end removes the marker

  // Without a crash folder the mode still serves.
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/file", "", 0600));
  // The program-data folder is a regular file here, so no crash folder can be made below it.
  // Unlike a folder without write permission, this also fails for root.
  auto o = optionsWith(dir_ + "/file");
  o.input = R"({"id":"3","method":"GetProxyCoreVersion"})" "\n";
  auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(20));
  auto nr = base::Run(ctx, {ORMELD_BIN, "-stdio"}, std::move(o));
  cancel();
  ASSERT_TRUE(nr.has_value()) << nr.error();
  EXPECT_EQ(nr->exit_code, 0);
  EXPECT_EQ(nr->std_err, "ormeld crash recording unavailable\n");
  EXPECT_EQ(nr->std_out, R"({"id":"3","ok":true,"result":{"version":"mock-proxycore"}})" "\n");
}

// Drives the whole tunnel sequence over standard input and output. The FIFO keeps the child's
// input open between requests, where a fixed input string would end it.
TEST_F(OrmeldTest, StdioRunsAMockTunnel) {
  const std::string fifo = dir_ + "/stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto transport = std::make_shared<StdioTransport>();
  auto o = options();
  // The callback holds its own shared pointer, so the transport lives as long as the output may
  // still call it.
  o.std_out = base::Output::Lines([transport](std::string_view line) { transport->OnLine(line); });
  // The shell only points the child's standard input at the FIFO.
  auto p = base::Process::Start(Background(), {"/bin/sh", "-c", R"(exec "$0" --stdio < "$1")", ORMELD_BIN, fifo},
                                std::move(o));
  ASSERT_TRUE(p.has_value()) << p.error();
  // Read-write so that opening never blocks, even when the child never opens its end.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  transport->SetInput(fd);
  // Waiting is what collects the child's output.
  base::Result<base::ProcessResult> r = base::ProcessResult{};
  // Runs beside the client calls, since otherwise no answer would reach the transport. r belongs
  // to this thread until the join.
  std::thread waiter([&] { r = (*p)->Wait(); });
  ipc::Client c(transport);
  runMockTunnel(c);
  // This must come before the join: the child ends only when its input does, and the waiter only
  // when the child does. A failed assertion in runMockTunnel returns from that function alone, so
  // both steps still run.
  transport->CloseInput();
  waiter.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->std_err;
  EXPECT_EQ(markers(), 0u);
}

// A requested stop, by an interrupt or a termination request, is a clean end (exit code 0), as
// in the service role.
TEST_F(OrmeldTest, PipeServesTheClientAndEndsCleanlyOnInterruptOrTermination) {
  // Both rounds use the same socket path and crash folder, so the second also depends on the first
  // having removed its socket and marker.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string sock = dir_ + "/ormeld.sock";
    auto child = startPipe(sock);
    ASSERT_TRUE(child);
    EXPECT_EQ(markers(), 1u);  // the run is recorded while it serves

    ipc::Client c(std::make_shared<ipc::NamedPipeTransport>(sock));
    runMockTunnel(c);

    // An error value is true when it holds an error, hence ASSERT_FALSE for a call that must
    // succeed.
    ASSERT_FALSE(child->process().SignalGroup(sig));
    const auto& result = child->Wait();
    ASSERT_TRUE(result.has_value()) << result.error();
    // The process must return from main by itself; ending through the signal's default action
    // would set signaled instead.
    EXPECT_FALSE(result->signaled);
    EXPECT_EQ(result->exit_code, 0) << result->std_err;
    EXPECT_EQ(result->std_err.find("context canceled"), std::string::npos) << result->std_err;
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_EQ(markers(), 0u);
  }
}

// A killed process never gets back to runWithCrashRecord to stop its record, so the marker stays
// and is read later as one abnormal exit.
TEST_F(OrmeldTest, KilledPipeLeavesItsMarker) {
  const std::string sock = dir_ + "/ormeld.sock";
  auto child = startPipe(sock);
  ASSERT_TRUE(child);
  ASSERT_FALSE(child->process().Kill());
  const auto& result = child->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->signaled);
  EXPECT_EQ(markers(), 1u);
  EXPECT_TRUE(servicecrash::Consume(crashDir_, dir_ + "/claims").exits.size() == 1);
}

TEST_F(OrmeldTest, KillSwitchSwitchesRunThePolicyScripts) {
  // As installed: the script host beside the program.
  const std::string bin = dir_ + "/bin";
  ASSERT_FALSE(base::MkdirAll(bin, 0755));
  for (auto [from, to] : {std::pair{ORMELD_BIN, "ormeld"}, std::pair{ORMEL_SCRIPTHOST_BIN, "ormel-scripthost"}}) {
    std::error_code ec;
    // A hard link is quick but cannot cross file systems, so a copy is the fallback. The copy
    // overwrites ec, and the assertion therefore judges only the last attempt. Either way a real
    // file lies in bin, the folder the scripts are later expected to name.
    fs::create_hard_link(from, bin + "/" + to, ec);
    if (ec) fs::copy_file(from, bin + "/" + to, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  const std::string record = dir_ + "/record.jsonl";
  // The plan has the script host record what it is given and fail a script containing "$mode =
  // 'connected'" with a firewall error at the step profile_block.
  base::Json plan = {{"record", record},
                     {"rules",
                      {{{"match", "$mode = 'connected'"},
                        {"stderr", "ORMEL_PS_ERROR|System.InvalidOperationException|unknown|InvalidOperation|"
                                   "Set-NetFirewallProfile|profile_block\n"},
                        {"exit", 1}}}}};
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/plan.json", base::Dump(plan)));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // what standard error holds
  };
  // The disable row names connected as well, yet succeeds: its script sets no mode, so the failing
  // rule does not match. The last word tries to close the quoted string and add a command, and
  // must be refused before any script is run.
  const std::vector<Case> cases = {
      {{"--enable-kill-switch"}, 0, ""},
      {{"--disable-kill-switch", "--kill-switch-mode", "connected"}, 0, ""},
      {{"--enable-kill-switch", "--kill-switch-mode", "connected"}, 1, "firewall_step=profile_block"},
      {{"--enable-kill-switch", "--kill-switch-mode", "strict'; Remove-Item x; '"}, 1,
       "kill switch mode is not one of connected, connecting, disconnected, strict"},
  };
  std::vector<base::ProcessResult> results(cases.size());
  {
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
      runs.emplace_back([&, i] {
        std::vector<std::string> args = cases[i].args;
        args.insert(args.begin(), bin + "/ormeld");
        auto o = options();
        // options() returns a fresh object to each thread, so adding a variable here changes no
        // other run.
        o.env->push_back("ORMEL_SCRIPTHOST_PLAN=" + dir_ + "/plan.json");
        auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(30));
        auto r = base::Run(ctx, args, std::move(o));
        cancel();
        EXPECT_TRUE(r.has_value()) << r.error();
        if (r) results[i] = *r;
      });
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].exit_code, cases[i].code) << base::Join(cases[i].args, " ") << ": " << results[i].std_err;
    EXPECT_EQ(results[i].std_out, "");
    if (cases[i].err.empty()) {
      EXPECT_EQ(results[i].std_err, "");
    } else {
      EXPECT_NE(results[i].std_err.find(cases[i].err), std::string::npos) << results[i].std_err;
    }
  }
  // The runs were concurrent: the scripts are compared as a set. The refused word reached none.
  std::vector<std::string> scripts;
  auto text = base::ReadFile(record);
  ASSERT_TRUE(text) << text.error();
  // The record holds one JSON object per line; the empty piece after the last newline does not
  // parse and is skipped.
  for (const auto& line : base::Split(*text, "\n")) {
    if (auto j = base::Parse(line)) scripts.push_back((*j)["script"].get<std::string>());
  }
  // Four runs less the refused one.
  ASSERT_EQ(scripts.size(), 3u);
  auto count = [&](std::string_view part) {
    return std::count_if(scripts.begin(), scripts.end(), [&](const std::string& s) { return s.find(part) != s.npos; });
  };
  // The disable script takes no values, so its whole text can be compared; the enabling ones are
  // checked by their parts.
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(),
                       service::firewall::firewallPolicyScript(service::firewall::firewallDisableScript())),
            1);
  // The first row gives no mode, so this is the default at work; the next count is the run that
  // was made to fail.
  EXPECT_EQ(count("$mode = 'disconnected'"), 1);
  EXPECT_EQ(count("$mode = 'connected'"), 1);
  // One for each enabling script that ran; the disable script has no such line.
  EXPECT_EQ(count("$allowLAN = $false"), 2);
  EXPECT_EQ(count(bin + "/tun2socks.exe"), 2);
  EXPECT_EQ(count("Remove-Item"), 0);
  EXPECT_EQ(markers(), 0u);  // the switches keep no crash-run record
}

// The pipe mode's asset host: the geo files come from the loopback host the switches name, at
// the build's own default addresses, into the program folder; without the host's authority its
// certificate is refused and nothing is replaced.
TEST_F(OrmeldTest, PipeModeFetchesGeoFilesFromTheAssetHostItNames) {
  namespace geo = geoassets::testing;
  std::map<std::string, std::string> served = {{"geoip.dat", geo::MinimumGeoIP("CN", geo::IPv4(198, 51, 100, 0), 24)},
                                               {"geosite.dat", geo::MinimumGeoSite("CN", "cn-site.test")}};
  std::string host;
  geo::AssetHost assets;
  for (const auto& a : geoassets::Assets()) {
    auto u = api::ParseURL(a.defaultURL);
    ASSERT_TRUE(u) << a.defaultURL;
    // Keeps the host of the last address, so the certificate and the Host check at the end expect
    // all assets to share one host name.
    host = u->Hostname();
    assets.backend.On("GET", u->Path, tools::Reply::Json(200, served[std::string(a.name)]));
  }
  // Start comes before the authority and the port are used below. The macro ends this test if an
  // assertion inside Start fails, which by itself would only leave that function.
  ASSERT_NO_FATAL_FAILURE(assets.Start({host}));
  const std::string ca = dir_ + "/asset-ca.pem";
  ASSERT_FALSE(base::WriteFileAtomic(ca, assets.caPEM, 0600));
  const std::string program = dir_ + "/program";
  ASSERT_FALSE(base::MkdirAll(program, 0755));
  // One file exists and the other does not, so the refused update can be checked both for leaving
  // old content alone and for adding nothing.
  ASSERT_FALSE(base::WriteFileAtomic(program + "/geoip.dat", "old", 0644));
  const std::string dial = "--asset-dial=127.0.0.1:" + std::to_string(assets.port);

  // Starts a new pipe child in the program folder for each call, with the given switches, and asks
  // it for one update. The child has to stay in scope until the answer is in.
  auto update = [&](const std::vector<std::string>& args) -> base::Result<ipc::GeoAssetStatusResult> {
    const std::string sock = dir_ + "/geo.sock";
    auto child = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, dir_ + "/programdata", args, program);
    if (!child) return base::Fail(child.error());
    ipc::Client c(std::make_shared<ipc::NamedPipeTransport>(sock));
    auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(30));
    auto r = c.UpdateGeoAssets(ctx, {});
    cancel();
    return r;
  };

  // Goes first, while the folder is still as prepared; after a successful update, unchanged files
  // would prove nothing.
  auto refused = update({dial});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("geoip.dat update failed"), std::string::npos) << refused.error();
  EXPECT_EQ(*base::ReadFile(program + "/geoip.dat"), "old");
  EXPECT_FALSE(fs::exists(program + "/geosite.dat"));

  auto r = update({dial, "--asset-ca=" + ca});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ready);
  EXPECT_EQ(r->directory, program);
  ASSERT_EQ(r->files.size(), 2u);
  for (const auto& f : r->files) {
    EXPECT_TRUE(f.ready) << f.name;
    EXPECT_EQ(f.path, program + "/" + f.name);
    EXPECT_EQ(*base::ReadFile(f.path), served[f.name]) << f.name;
  }
  // Nothing beside the two files: no candidate folder is left.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(program)) ++entries;
  EXPECT_EQ(entries, 2u);
  // Asked under the build's host name, whatever address was dialled; the refused start sent none.
  size_t fetched = 0;
  // Every request is checked for its Host header, but only GETs are counted, each adding 1 through
  // the comparison. A prefix is enough because the header may carry a port.
  for (const auto& req : assets.backend.Requests()) {
    fetched += req.method == "GET";
    auto h = req.headers.find("Host");
    ASSERT_NE(h, req.headers.end());
    EXPECT_TRUE(h->second.starts_with(host)) << h->second;
  }
  // One download for each file; a repeated one would raise the count.
  EXPECT_EQ(fetched, 2u);
}

}  // namespace
}  // namespace ormel
