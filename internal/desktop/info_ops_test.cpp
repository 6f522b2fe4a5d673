// Information, settings, debug and deep-link operations. The service is the pipe's test server
// on a socket of the test (the service program's pipe mode can take its place unchanged).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/sync.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/info_output.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/pipe_test_server.h"

namespace ormel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives an App against a scripted service on a socket in a temporary folder, with a fake clock
// and a fake login item in place of real ones. A test picks the service's answers through status_,
// recovering_ and stall_, and reads back the policies it received. Time limits run on the fake
// clock: a call is started on another thread, waitStalled confirms that the service holds it, and
// only then is the clock advanced. Further down, table tests check the free functions for states,
// DNS options, deep links and log cleaning without an App.
class InfoOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = dir_.root() + "/ormeld.sock";
    loginItem_ = std::make_shared<platform::FakeLoginItem>();
  }
  void TearDown() override {
    // Frees any handler still held by stall_ before the server is closed, so that closing does not
    // meet a call that is still waiting.
    release_.Fire();
    if (server_) server_->Close();
  }

  // A service that answers GetStatus with the status word and records the tunnel policies it
  // is sent; while stall_ is set it holds every call.
  void startService() {
    auto s = ipc::testing::PipeTestServer::Start(sock_, [this](const base::Context& ctx, const ipc::Request& req) {
      ipc::Response r;
      r.id = req.id;
      r.ok = true;
      if (stall_) {
        // Counted before the wait, so once waitStalled sees the number the call has reached the
        // service.
        ++stalled_;
        // A held call ends when the test tears down or when its own context is done, whichever
        // comes first.
        base::Signal::WaitAny({release_, ctx.Done()});
      }
      if (req.method == "GetStatus") {
        r.result = ipc::JSON{{"status", status_}};
        // The key is added only when set, so the ordinary reply has no recovering field at all.
        if (recovering_) (*r.result)["recovering"] = true;
      } else if (req.method == "UpdateTunnelPolicy") {
        std::lock_guard lk(mu_);
        // The parameters are kept as dumped text, which lets a test compare the exact JSON sent
        // and the order of the calls.
        policies_.push_back(req.params ? req.params->dump() : "");
        r.result = ipc::JSON{{"status", status_}};
      } else if (req.method == "GetProxyCoreVersion") {
        r.result = ipc::JSON{{"version", "1.9.3"}};
      } else {
        r.result = ipc::JSON{{"status", status_}};
      }
      return base::Result<ipc::Response>(r);
    });
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }
  // Separate from SetUp because some tests build an App with other options, and one sets the
  // service's status first.
  void startApp() {
    app_ = testing::NewAppForTests({.dataDir = dir_.data(),
                                    .clock = &clock_,
                                    .transport = std::make_shared<ipc::NamedPipeTransport>(sock_),
                                    .keyDir = dir_.root() + "/keys",
                                    .loginItem = loginItem_});
  }
  std::vector<std::string> policies() {
    std::lock_guard lk(mu_);
    return policies_;
  }
  std::string settingsFile() {
    auto t = base::ReadFile(app_->SettingsPath());
    // The marker stands for a missing or unreadable file, so a failed search in the text prints
    // something readable.
    return t ? *t : std::string("(none)");
  }

  auth::testing::TempDir dir_;
  std::string sock_;
  // Stands still until a test advances it, so no limit runs out by itself on a slow machine.
  base::FakeClock clock_;
  std::shared_ptr<platform::FakeLoginItem> loginItem_;
  std::unique_ptr<ipc::testing::PipeTestServer> server_;
  std::shared_ptr<App> app_;
  // Atomic because a test changes it while the server's handler may be reading it.
  std::atomic<bool> stall_{false};
  std::string status_ = "connected";
  // Waits until n calls are held by the stalling service.
  bool waitStalled(int n) {
    // Polls in real time, as the fake clock does not move by itself: 1000 rounds of 10 ms give up
    // after about 10 s.
    for (int i = 0; i < 1000 && stalled_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return stalled_.load() >= n;
  }

  // Counts held calls for the whole test and is not reset, so a second wait asks for 2 and a third
  // for 3.
  std::atomic<int> stalled_{0};
  std::atomic<bool> recovering_{false};
  base::Signal release_;
  std::mutex mu_;
  std::vector<std::string> policies_;
};

TEST_F(InfoOpsTest, SettingsTable) {
  // No service is started, because reading the settings needs the file alone.
  startApp();
  auto none = app_->GetDesktopSettings(base::Background());
  ASSERT_TRUE(none.has_value()) << none.error();
  // With no file yet the defaults apply. The dump fixes their values and also the names and order
  // of the keys that reach the front end.
  base::OrderedJson j = *none;
  EXPECT_EQ(base::Dump(j),
            R"({"allowLANEnabled":true,"allowLANExplicit":false,"keepConnectedEnabled":true,"keepConnectedExplicit":false,)"
            R"("killSwitchEnabled":false,"autoReconnectEnabled":true,"launchAtLoginEnabled":false,"notificationsEnabled":true,)"
            R"("diagnosticLogsEnabled":false,"dnsOption":"default","preferredProtocol":"auto","language":"en"})");

  struct Row {
    const char* name;
    const char* file;
    bool lan, keep;
  };
  // The explicit flags tell a choice from an old default. With the kill switch on, LAN access that
  // was not explicit reads as off, and keep-connected that is off without being explicit reads as
  // on. The last row shows that a file starting with a byte-order mark can still be read.
  const Row rows[] = {
      {"kill switch, LAN not explicit", R"({"killSwitchEnabled":true,"allowLANEnabled":true})", false, true},
      {"kill switch, LAN explicit", R"({"killSwitchEnabled":true,"allowLANEnabled":true,"allowLANExplicit":true})", true,
       true},
      {"keep-connected off, not explicit", R"({"keepConnectedEnabled":false})", true, true},
      {"keep-connected off, explicit", R"({"keepConnectedEnabled":false,"keepConnectedExplicit":true})", true, false},
      {"byte-order mark", "\xEF\xBB\xBF{}", true, true},
  };
  for (const Row& r : rows) {
    ASSERT_FALSE(base::MkdirAll(app_->DataDir()));
    ASSERT_FALSE(base::WriteFileAtomic(app_->SettingsPath(), r.file));
    auto s = app_->GetDesktopSettings(base::Background());
    ASSERT_TRUE(s.has_value()) << r.name << ": " << s.error();
    EXPECT_EQ(s->AllowLANEnabled, r.lan) << r.name;
    EXPECT_EQ(s->KeepConnectedEnabled, r.keep) << r.name;
    EXPECT_FALSE(s->NotificationsEnabled) << r.name;  // a missing key is off
  }
}

// An undecodable file fails the read as "internal"/A1; saving over it works.
TEST_F(InfoOpsTest, UndecodableFileThenASaveOverIt) {
  startService();
  startApp();
  ASSERT_FALSE(base::MkdirAll(app_->DataDir()));
  ASSERT_FALSE(base::WriteFileAtomic(app_->SettingsPath(), "{not json"));
  // Goes through Dispatch as the front end does, where an error arrives as JSON text in its
  // message; ParseAppError turns that back into fields.
  auto r = Dispatch(*app_, base::Background(), BindingID("GetDesktopSettings"), "");
  ASSERT_FALSE(r.has_value());
  auto e = ParseAppError(r.error().Message());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Kind, "internal");
  EXPECT_EQ(e->NetworkCode, "A1");

  // The arguments are a JSON array in the order of the method's parameters, here the one settings
  // record.
  auto saved = Dispatch(*app_, base::Background(), BindingID("SaveDesktopSettings"),
                        R"([{"language":"de","launchAtLoginEnabled":true,"notificationsEnabled":true}])");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  auto back = app_->GetDesktopSettings(base::Background());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->Language, "de");
  EXPECT_TRUE(back->LaunchAtLoginEnabled);
  // The login item was registered with the executable path that the test App is given.
  EXPECT_EQ(loginItem_->Registered(), "/opt/Koravi VPN/KoraviVPN");
  // The unreadable previous record counts as all off, so LAN (on: not explicit, kill switch off)
  // reads as a change that the service is told.
  EXPECT_EQ(policies(), std::vector<std::string>{R"({"allowLAN":true,"killSwitch":false})"});
  // The file is indented by two spaces, with each setting on a line of its own.
  EXPECT_NE(settingsFile().find("\n  \"language\": \"de\""), std::string::npos) << settingsFile();
  // Checks for mode 0600: the owner can read and write and no one else has access.
  EXPECT_EQ(fs::status(app_->SettingsPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The kill switch on without a service: the service's error, the file and the login item as
// they were.
TEST_F(InfoOpsTest, KillSwitchWithoutTheServiceChangesNothing) {
  startApp();
  DesktopSettingsOutput s;
  // Switching it on is a policy change, which has to reach the service. The login item is enabled
  // before that call, so the test also covers its removal.
  s.KillSwitchEnabled = true;
  s.LaunchAtLoginEnabled = true;
  auto r = app_->SaveDesktopSettings(base::Background(), s);
  ASSERT_FALSE(r.has_value());
  AppError e = translate(r.error());
  EXPECT_EQ(e.Kind, "service_unavailable");
  EXPECT_EQ(e.Code, "LOCAL_SERVICE_UNAVAILABLE");
  // No file existed before, so leaving things unchanged means that none appears.
  EXPECT_FALSE(fs::exists(app_->SettingsPath()));
  EXPECT_FALSE(loginItem_->Registered().has_value());
}

// A setting's text past the bound is refused before anything is applied or written; the file
// saved before stays readable.
TEST_F(InfoOpsTest, AnOverlongSettingTextIsRefusedAndTheFileStaysReadable) {
  startApp();
  DesktopSettingsOutput ok;
  ok.Language = "de";
  // Saving works without a service here because the policy stays the same, and the result of the
  // keep-connected call is ignored.
  ASSERT_TRUE(app_->SaveDesktopSettings(base::Background(), ok).has_value());
  // The plus sign turns each lambda into a function pointer, which gives the list a single type.
  // The first text is 9 MiB, the others are one byte past the bound.
  for (auto set : {+[](DesktopSettingsOutput& s) { s.Language = std::string(9 << 20, 'x'); },
                   +[](DesktopSettingsOutput& s) { s.DNSOption = std::string(kMaxSettingTextBytes + 1, 'x'); },
                   +[](DesktopSettingsOutput& s) { s.PreferredProtocol = std::string(kMaxSettingTextBytes + 1, 'x'); }}) {
    DesktopSettingsOutput s;
    s.LaunchAtLoginEnabled = true;
    set(s);
    auto r = app_->SaveDesktopSettings(base::Background(), s);
    ASSERT_FALSE(r.has_value());
    AppError e = translate(r.error());
    EXPECT_EQ(e.Kind, "validation");
    EXPECT_NE(e.MessageText.find("is too long"), std::string::npos) << e.MessageText;
    // The record asked for a login item too; its absence shows that the texts are checked before
    // anything is applied.
    EXPECT_FALSE(loginItem_->Registered().has_value());
    auto back = app_->GetDesktopSettings(base::Background());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->Language, "de");
  }
  DesktopSettingsOutput longest;
  // A text of exactly the bound passes, so the limit is inclusive.
  longest.Language = std::string(kMaxSettingTextBytes, 'x');
  EXPECT_TRUE(app_->SaveDesktopSettings(base::Background(), longest).has_value());
}

// The write fails after the policy and the login item were applied: both are put back and the
// write's error is returned.
TEST_F(InfoOpsTest, AFailedWritePutsBackWhatWasApplied) {
  startService();
  startApp();
  // The folder makes both the read and the write fail. The previous settings therefore count as
  // all off, which is why the policy sent to undo the change has both values false.
  ASSERT_FALSE(base::MkdirAll(app_->SettingsPath()));  // a folder where the file goes
  DesktopSettingsOutput s;
  s.KillSwitchEnabled = true;
  s.LaunchAtLoginEnabled = true;
  auto r = app_->SaveDesktopSettings(base::Background(), s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(translate(r.error()).Kind, "internal") << r.error();
  EXPECT_FALSE(loginItem_->Registered().has_value());
  // LAN access is false in the first policy too: the record does not mark it as explicit, so the
  // kill switch turns it off.
  EXPECT_EQ(policies(), (std::vector<std::string>{R"({"allowLAN":false,"killSwitch":true})",
                                                  R"({"allowLAN":false,"killSwitch":false})"}));

  // A login item that cannot be written stops the save before anything else.
  fs::remove_all(app_->SettingsPath());
  loginItem_->Fail(base::errors::New("registry refused"));
  EXPECT_FALSE(app_->SaveDesktopSettings(base::Background(), s).has_value());
  // The two entries are those of the first save; the second one ended before reaching the service.
  EXPECT_EQ(policies().size(), 2u);
  EXPECT_FALSE(fs::exists(app_->SettingsPath()));
}

// The cache answers only when the App's own 4 s ran out and the caller still waits.
TEST_F(InfoOpsTest, ConnectionStateCacheOnlyOnItsOwnTimeout) {
  startService();
  startApp();
  // A successful call fills the cache, which the next part relies on.
  auto first = app_->GetConnectionState(base::Background());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, "connected");

  stall_ = true;
  // Runs on a thread of its own, since the call blocks until the clock is moved from here.
  auto cached = std::async(std::launch::async, [&] { return app_->GetConnectionState(base::Background()); });
  ASSERT_TRUE(waitStalled(1));
  // Exactly the App's limit, so the held call ends by that limit while the caller's context is
  // still live.
  clock_.Advance(4s);
  auto c = cached.get();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, "connected");

  // The caller gives up first: its error, not the cache.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto given = std::async(std::launch::async, [&, c = ctx] { return app_->GetConnectionState(c); });
  // The total includes the call held earlier, so 2 means this one has arrived.
  ASSERT_TRUE(waitStalled(2));
  cancel();
  EXPECT_FALSE(given.get().has_value());

  // The context is cancelled before the call, so the service is not heard and the cache is not
  // used either. The state stays empty, and with no settings file the kill switch reads as
  // disabled.
  DebugInfoOutput d = app_->GetDebugInfo([&] {
    auto [dctx, dcancel] = base::WithCancel(base::Background());
    dcancel();
    return dctx;
  }());
  EXPECT_EQ(d.ConnectionState, "");
  EXPECT_EQ(d.KillSwitchState, "disabled");
}

// A service that holds every call: each pipe call of the App ends at its own limit, so the
// debug information comes back without the service's words.
TEST_F(InfoOpsTest, AStalledServiceHoldsNoCallBeyondItsLimit) {
  startService();
  startApp();
  stall_ = true;
  auto version = std::async(std::launch::async, [&] { return app_->GetProxyCoreVersion(base::Background()); });
  ASSERT_TRUE(waitStalled(1));
  // The version call has no limit in the method itself; the pipe client ends it after these 5 s.
  clock_.Advance(5s);
  auto v = version.get();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(translate(v.error()).Code, "LOCAL_SERVICE_UNAVAILABLE") << v.error();

  auto debug = std::async(std::launch::async, [&] { return app_->GetDebugInfo(base::Background()); });
  // GetDebugInfo asks for the state first and the version after it. The second held call is the
  // state, and the third can arrive only once the state has run out.
  ASSERT_TRUE(waitStalled(2));
  // No earlier call succeeded, so the cache is empty and the state comes back as a failure that
  // GetDebugInfo leaves blank.
  clock_.Advance(4s);  // the connection state's own limit
  ASSERT_TRUE(waitStalled(3));
  clock_.Advance(5s);
  DebugInfoOutput d = debug.get();
  EXPECT_EQ(d.ProxyCoreVersion, "");
}

// The service's word, except that recovery and a running auto-select read as connecting.
TEST_F(InfoOpsTest, ConnectionStateWords) {
  status_ = "disconnected";
  startService();
  std::atomic<bool> autoRunning{false};
  // The hook has to be in place when the App is built, which is why startApp is not used here.
  AppSeams seams;
  seams.autoSelectRunning = [&] { return autoRunning.load(); };
  app_ = testing::NewAppForTests({.dataDir = dir_.data(),
                                  .clock = &clock_,
                                  .transport = std::make_shared<ipc::NamedPipeTransport>(sock_),
                                  .keyDir = dir_.root() + "/keys",
                                  .seams = seams});
  EXPECT_EQ(app_->GetConnectionState(base::Background()).value_or("?"), "disconnected");
  autoRunning = true;
  EXPECT_EQ(app_->GetConnectionState(base::Background()).value_or("?"), "connecting");
  autoRunning = false;
  // Auto-select is off again, so the word connecting can come from recovery alone.
  recovering_ = true;
  EXPECT_EQ(app_->GetConnectionState(base::Background()).value_or("?"), "connecting");
}

TEST_F(InfoOpsTest, InfoAndDebugInfo) {
  startService();
  startApp();
  AppInfoOutput info = app_->GetAppInfo();
  EXPECT_EQ(info.Name, "Koravi VPN");
  EXPECT_EQ(info.StorageScope, "koravi.dev");
  // The test App points at a loopback address, so the test needs no real backend.
  EXPECT_TRUE(info.APIBaseURL.starts_with("http://127.0.0.1:9/api/v1")) << info.APIBaseURL;
  auto v = app_->GetProxyCoreVersion(base::Background());
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v, "1.9.3");
  // The folder beside the log must not be counted, which leaves one file of 5 bytes.
  ASSERT_FALSE(base::MkdirAll(app_->LogsDir() + "/sub"));
  ASSERT_FALSE(base::WriteFileAtomic(app_->LogsDir() + "/a.log", "12345"));
  DebugInfoOutput d = app_->GetDebugInfo(base::Background());
  EXPECT_EQ(d.ConnectionState, "connected");
  EXPECT_EQ(d.ProxyCoreVersion, "1.9.3");
  EXPECT_EQ(d.LogFileCount, 1);
  EXPECT_EQ(d.LogTotalSizeBytes, 5);
  EXPECT_FALSE(d.TokenProtection.empty());
  // No hook supplies a connection, so the App's answer agrees with an empty record.
  EXPECT_EQ(CurrentConnectionOutput{}.AutoSelect, app_->GetCurrentConnection().AutoSelect);
}

TEST(KillSwitchStateTest, Table) {
  EXPECT_EQ(killSwitchState(false, "connected"), "disabled");
  EXPECT_EQ(killSwitchState(true, "connected"), "armed");
  EXPECT_EQ(killSwitchState(true, "connecting"), "armed");
  EXPECT_EQ(killSwitchState(true, "disconnected"), "armed-disconnected");
  // An empty state is what the debug information passes on when the service did not answer.
  EXPECT_EQ(killSwitchState(true, ""), "armed-disconnected");
}

TEST(DNSOptionTest, Table) {
  // The capital letter and the trailing space show that the option is trimmed and lowered before
  // it is compared.
  EXPECT_EQ(dnsServersForOption("Google "), (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
  EXPECT_EQ(dnsServersForOption("cloudflare"), (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
  EXPECT_EQ(dnsServersForOption("default"), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
}

TEST(DeepLinkTest, ParseTable) {
  struct Row {
    const char* link;
    const char* kind;
    const char* result;
  };
  // Covers case, outer spaces, a trailing slash, results outside the known words and a repeated
  // result, where the last one counts. Links with one slash after the colon or with another scheme
  // give an empty kind; an unknown path under the right scheme opens the home screen.
  const Row rows[] = {
      {"KORAVI://CHECKOUT/RETURN?RESULT=SUCCESS", "checkout_return", "success"},
      {" koravi://checkout/return/?x=1&result=portal", "checkout_return", "portal"},
      {"koravi://checkout/return?result=paid", "checkout_return", "unknown"},
      {"koravi://checkout/return", "checkout_return", "unknown"},
      {"koravi://checkout/return?result=cancel&result=success", "checkout_return", "success"},
      {"koravi://", "open_home", ""},
      {"koravi:/", "", ""},
      {"koravi:///", "open_home", ""},
      {"koravi://growth/invite", "open_home", ""},
      {"koravi:/checkout/return", "", ""},
      {"https://koravi.example/", "", ""},
  };
  for (const Row& r : rows) {
    ParsedDeepLink p = parseDeepLink(r.link);
    EXPECT_EQ(p.Kind, r.kind) << r.link;
    EXPECT_EQ(p.Result, r.result) << r.link;
  }
}

TEST_F(InfoOpsTest, DeepLinksKeepTheLastTen) {
  startApp();
  std::vector<std::string> noted;
  // Eleven links, one more than is kept. The clock moves a second before each, so the stamp tells
  // which link it was.
  for (int i = 0; i < 11; ++i) {
    clock_.Advance(1s);
    auto r = app_->HandleDeepLink(i == 0 ? "koravi://checkout/return?result=portal" : "koravi://home/" + std::to_string(i));
    ASSERT_TRUE(r.has_value());
  }
  auto bad = Dispatch(*app_, base::Background(), BindingID("HandleDeepLink"), R"(["koravi:/x"])");
  ASSERT_FALSE(bad.has_value());
  // The exact text matters, as the front end parses it; fields without a value are not in it.
  EXPECT_EQ(bad.error().Message(), R"({"kind":"validation","message":"unsupported deep link"})");

  auto taken = Dispatch(*app_, base::Background(), BindingID("TakeDeepLinks"), "");
  ASSERT_TRUE(taken.has_value());
  auto list = base::Parse(*taken);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 10u);
  // The oldest entry left is the second link, stamped at 2 s, so the portal link from second 1 was
  // dropped. It has no result key because that value is empty.
  EXPECT_EQ((*list)[0], (base::Json{{"kind", "open_home"}, {"at", "2026-01-01T00:00:02Z"}}));
  // Taking the links empties the list, and an empty list is written as [] and not as null.
  EXPECT_EQ(*Dispatch(*app_, base::Background(), BindingID("TakeDeepLinks"), ""), "[]");
}

TEST(SafeDebugLogTest, ConfigurationsOmittedDeviceIDsRedacted) {
  EXPECT_EQ(safeDebugLog(R"({"outbounds":[{"server":"1.2.3.4"}]})" "\n"), "[node configuration omitted]\n");
  // This key counts even in plain text without quotes or braces.
  EXPECT_EQ(safeDebugLog("starting with node_config=abc\n"), "[node configuration omitted]\n");
  // Embedded as an escaped string of a JSON log line, once, twice, or with \u0022 quotes.
  for (const char* embedded : {
           R"({"level":"info","msg":"core config","config":"{\"outbounds\":[{\"settings\":{\"address\":\"node.example\",\"serverName\":\"sni.example\"}}]}"})",
           R"({"msg":"{\"config\":\"{\\\"inbounds\\\":[],\\\"serverName\\\":\\\"sni.example\\\"}\"}"})",
           R"({"msg":"{\u0022outbounds\u0022:[{\u0022address\u0022:\u0022node.example\u0022}]}"})",
       }) {
    // Each level of escaping adds backslashes, which the search ignores, so all three forms are
    // recognised.
    EXPECT_EQ(safeDebugLog(std::string(embedded) + "\n"), "[node configuration omitted]\n") << embedded;
  }
  // The word alone, outside a key, stays.
  EXPECT_EQ(safeDebugLog("outbounds ready\n"), "outbounds ready\n");
  std::string plain = safeDebugLog("connect device_id=abc-123 ok\n");
  EXPECT_EQ(plain.find("abc-123"), std::string::npos) << plain;
  // The key and the equals sign stay, so a reader can still see that an ID was logged there.
  EXPECT_NE(plain.find("device_id=[redacted]"), std::string::npos) << plain;
  // The key is matched whatever its case and separator, and at any level of the object. The input
  // has no final newline, yet the output line ends with one.
  std::string json = safeDebugLog(R"({"Device-ID":"abc","z":1,"a":{"deviceId":"x"}})");
  EXPECT_EQ(json.find("abc"), std::string::npos) << json;
  // Searched for with its quotes, because a bare x could also occur in other text.
  EXPECT_EQ(json.find("\"x\""), std::string::npos) << json;
  EXPECT_EQ(json.back(), '\n');
  // Nested JSON text inside a text is sanitised as well.
  std::string nested = safeDebugLog(R"({"message":"{\"device_id\":\"secret-dev\"}"})");
  EXPECT_EQ(nested.find("secret-dev"), std::string::npos) << nested;
  // A long value on a small stack (a thread of 1 MiB, as Windows gives): redacted, no overflow.
  struct Run {
    std::string line;
  } run;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 << 20 is 1,048,576 bytes. std::thread has no way to set a stack size, hence the direct use
  // of pthread.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t small;
  ASSERT_EQ(pthread_create(
                &small, &attr,
                [](void* p) -> void* {
                  auto* r = static_cast<Run*>(p);
                  // The value is 100,000 characters long, enough to overrun this stack if matching
                  // took a call for each character.
                  r->line = safeDebugLog("device_id=" + std::string(100000, 'd') + " end\n");
                  return nullptr;
                },
                &run),
            0);
  pthread_attr_destroy(&attr);
  // The thread writes into run, so it has to be finished before the result is read.
  pthread_join(small, nullptr);
  const std::string& longLine = run.line;
  EXPECT_EQ(longLine, "device_id=[redacted] end\n");
}

TEST(SafeDebugLogTest, APrettyPrintedConfigurationGoesAsAWhole) {
  // The document begins on the second line and closes on the eleventh. The secrets sit on lines
  // that hold no configuration key themselves, so checking line by line would let them through.
  const std::string config =
      "2026-03-01 proxy core config:\n"
      "{\n"
      "  \"log\": {\"level\": \"info\"},\n"
      "  \"outbounds\": [\n"
      "    {\n"
      "      \"protocol\": \"vless\",\n"
      "      \"settings\": {\"vnext\": [{\"users\": [{\"id\": \"6f1c0d4e-secret-uuid\"}]}]},\n"
      "      \"streamSettings\": {\"realitySettings\": {\"publicKey\": \"pk-secret\", \"shortId\": \"sid-secret\"}}\n"
      "    }\n"
      "  ]\n"
      "}\n"
      "core started device_id=dev-1\n";
  const std::string out = safeDebugLog(config);
  // The ten lines of the document become one marker, while the lines before and after are kept and
  // cleaned as usual.
  EXPECT_EQ(out, "2026-03-01 proxy core config:\n[node configuration omitted]\ncore started device_id=[redacted]\n");
  for (const char* secret : {"secret-uuid", "pk-secret", "sid-secret"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  // A document without such a key stays, line by line; brackets inside strings do not count.
  EXPECT_EQ(safeDebugLog("{\n  \"note\": \"[{\"\n}\nnext\n"), "{\n  \"note\": \"[{\"\n}\nnext\n");
  // One that never closes is dropped to the end once it holds a configuration key.
  EXPECT_EQ(safeDebugLog("ok\n{\n  \"inbounds\": [\n    {\"port\": 10808}\n"), "ok\n[node configuration omitted]\n");
}

// The export lists the log files in name order and leaves out what cannot be read; a clear
// removes the files, and a record written after it lands at diagnostics.jsonl again.
TEST_F(InfoOpsTest, ExportAndClear) {
  auto opener = std::make_shared<platform::FakeOpener>();
  // No transport to a test server is given, so the export has to work from the local files alone.
  // The fake opener records paths and opens no window.
  app_ = testing::NewAppForTests({.dataDir = dir_.data(),
                                  .clock = &clock_,
                                  .keyDir = dir_.root() + "/keys",
                                  .opener = opener,
                                  .loginItem = loginItem_});
  // Removes the folder so that clearing and exporting both start without one; the export creates
  // it again for the files below.
  fs::remove_all(app_->LogsDir());
  EXPECT_FALSE(app_->ClearDebugLogs());  // no folder: nothing to clear
  auto empty = app_->ExportDebugLogs(base::Background());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*base::ReadFile(*empty), "No diagnostic log files found.\n");

  const std::string logs = app_->LogsDir();
  // Written before a.log, so the order in the export has to come from the names and not from the
  // time of writing.
  ASSERT_FALSE(base::WriteFileAtomic(logs + "/b.log", "device_id=dev-42 up\n"));
  ASSERT_FALSE(base::WriteFileAtomic(logs + "/a.log", "first\n"));
  ASSERT_FALSE(base::WriteFileAtomic(logs + "/c.log", "hidden\n"));
  ASSERT_FALSE(base::Chmod(logs + "/c.log", 0));
  // A FIFO among the logs would hang a plain read for good: it is left out.
  ASSERT_EQ(::mkfifo((logs + "/d.log").c_str(), 0600), 0);
  // Root can read a file of mode 0, so the check on c.log is skipped for it.
  const bool root = ::geteuid() == 0;
  auto path = app_->ExportDebugLogs(base::Background());
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, app_->DataDir() + "/koravi-debug-logs.txt");
  std::string text = *base::ReadFile(*path);
  // The first newline ends the log line itself and the other two are added after each file.
  EXPECT_LT(text.find("===== a.log =====\nfirst\n\n\n"), text.find("===== b.log ====="));
  EXPECT_EQ(text.find("dev-42"), std::string::npos) << text;
  if (!root) {
    EXPECT_EQ(text.find("c.log"), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("d.log"), std::string::npos) << text;
  // Both exports were shown to the user, and the paths are equal because the second replaced the
  // first.
  EXPECT_EQ(opener->Paths(), (std::vector<std::string>{*path, *path}));

  // A folder among the logs must survive the clear, while the files, the FIFO and the unreadable
  // log are removed.
  ASSERT_FALSE(base::MkdirAll(logs + "/keep"));
  ASSERT_FALSE(app_->ClearDebugLogs());
  auto left = base::ListDir(logs);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "keep");

  logging::Record rec;
  rec.Level = "info";
  rec.Cat = "app";
  rec.Event = "after_clear";
  // The App was running when its log file was removed. This record must create the file again at
  // the same path and not go to the deleted one.
  ASSERT_FALSE(app_->Diagnostics().Record(rec));
  auto diag = base::ReadFile(logs + "/diagnostics.jsonl");
  ASSERT_TRUE(diag.has_value());
  EXPECT_NE(diag->find("after_clear"), std::string::npos);
}

}  // namespace
}  // namespace ormel::desktop
