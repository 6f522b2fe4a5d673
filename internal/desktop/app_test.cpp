/*
 * Tests how the desktop App picks its data folder, reads its settings, is constructed and writes
 * its support log. The construction tests take two routes: NewApp over real environment variables
 * and a running service child, and testing::NewAppForTests with folders and hooks handed in. The
 * support-log tests share a fixture whose fake clock makes the written timestamps exact and whose
 * seam collects the messages handed over for classification. Settings travel through a JSON file
 * on disk, so a test changes the App's behaviour by rewriting that file between calls.
 */
#include "internal/desktop/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/data_dir.h"
#include "internal/desktop/settings.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "internal/logging/redact.h"

namespace ormel::desktop {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change of the environment. An unset variable is kept as nullopt, so that
    // it stays distinct from one set to an empty text.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives the nine permission bits without the file type. A failing stat gives 0, so a missing file
// cannot pass for one with mode 0700 or 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(AppDataDirTest, Table) {
  struct Row {
    std::optional<std::string> env;
    std::string user, channel, want;
  };
  // The override wins once its outer blanks are cut; inner blanks and a trailing slash stay. A
  // blank override counts as unset. The "dev" channel shares the release folder name while "test"
  // has its own, and with neither override nor user folder the third argument, /tmp/x, is the
  // base.
  const Row rows[] = {
      {"  /srv/Koravi Data \t", "/home/u/.config", "release", "/srv/Koravi Data"},
      {"/srv/data/", "/home/u/.config", "test", "/srv/data/"},
      {" \t\n", "/home/u/.config", "release", "/home/u/.config/Koravi VPN"},
      {std::nullopt, "/home/u/.config", "release", "/home/u/.config/Koravi VPN"},
      {std::nullopt, "/home/u/.config", "dev", "/home/u/.config/Koravi VPN"},
      {std::nullopt, "/home/u/.config", "test", "/home/u/.config/Koravi VPN Test"},
      {"", "", "test", "/tmp/x/Koravi VPN Test"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(dataDirFrom(r.env, r.user, "/tmp/x", r.channel), r.want) << (r.env ? *r.env : "(unset)") << r.channel;
  }
  // The second half takes the same rules through the process environment instead of through
  // arguments.
  ScopedEnv env;
  env.set("ORMEL_DATA_DIR", " /srv/env-data ");
  EXPECT_EQ(appDataDir("test"), "/srv/env-data");
  // The override has to go first, or it would win over XDG_CONFIG_HOME and the next check would
  // still see /srv/env-data.
  env.set("ORMEL_DATA_DIR", nullptr);
  env.set("XDG_CONFIG_HOME", "/srv/cfg");
  EXPECT_EQ(appDataDir("test"), "/srv/cfg/Koravi VPN Test");
}

TEST(DesktopSettingsTest, MissingPartialAndBroken) {
  auth::testing::TempDir dir;
  // The file helpers return an error that tests true on failure, so ASSERT_FALSE here means that
  // the step worked.
  ASSERT_FALSE(base::MkdirAll(dir.data()));
  const std::string path = dir.file("desktop-settings.json");
  // A file that does not exist is no error: it gives the defaults, with LAN access and
  // notifications on.
  auto none = loadDesktopSettings(path);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->AllowLANEnabled);
  EXPECT_TRUE(none->NotificationsEnabled);
  EXPECT_FALSE(none->DiagnosticLogsEnabled);
  EXPECT_EQ(none->Language, "en");

  // Missing keys read as off before normalisation; a byte-order mark is skipped.
  ASSERT_FALSE(base::WriteFileAtomic(path, "\xEF\xBB\xBF{\"killSwitchEnabled\":true,\"language\":\"zh\"}"));
  auto partial = loadDesktopSettings(path);
  ASSERT_TRUE(partial.has_value()) << partial.error();
  EXPECT_FALSE(partial->AllowLANEnabled);  // follows the kill switch
  EXPECT_TRUE(partial->KeepConnectedEnabled);
  // Off here but on in the missing-file case above: a file that exists and lacks the key is not
  // the same as no file.
  EXPECT_FALSE(partial->NotificationsEnabled);
  EXPECT_EQ(partial->Language, "zh");
  EXPECT_EQ(partial->DNSOption, "default");

  // A text where a flag belongs fails the whole load; it is not replaced by a default.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"diagnosticLogsEnabled":"yes"})"));
  EXPECT_FALSE(loadDesktopSettings(path).has_value());
}

// The desktop program's constructor over $ORMEL_DATA_DIR and the service program's pipe test
// mode on a private socket.
TEST(NewAppTest, DataFolderPathsAndPipe) {
  auth::testing::TempDir root;
  const std::string data = root.root() + "/Koravi Data";
  ScopedEnv env;
  // The blanks around the path check that the constructor's route trims the override too, since
  // the paths below are compared with the bare folder.
  env.set("ORMEL_DATA_DIR", ("  " + data + " \t").c_str());
  // The keys get a folder beside the data folder, not in it, so they have no part in the later
  // check that the data folder does not exist.
  env.set("ORMEL_DATA_PROTECTION_KEY_DIR", (root.root() + "/keys").c_str());

  const std::string sock = root.root() + "/ormeld.sock";
  // The service has to be up before GetStatus below, which needs an answer over this socket.
  auto service = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, root.root() + "/programdata");
  ASSERT_TRUE(service.has_value()) << service.error();

  auto app = NewApp(std::make_shared<ipc::NamedPipeTransport>(sock));
  EXPECT_EQ(app->DataDir(), data);
  EXPECT_EQ(app->SessionPath(), data + "/session.json");
  EXPECT_EQ(app->RoutingPath(), data + "/routing-preferences.json");
  EXPECT_EQ(app->SettingsPath(), data + "/desktop-settings.json");
  EXPECT_EQ(app->DisconnectQueuePath(), data + "/pending-disconnects.json");
  EXPECT_EQ(app->ActiveConnectionPath(), data + "/active-connection.json");
  EXPECT_EQ(app->AppConfigPath(), data + "/app-config.json");
  EXPECT_EQ(app->BaseURLPath(), data + "/api-base-url.txt");
  EXPECT_EQ(app->TrafficPromptPath(), data + "/traffic-prompts.json");
  EXPECT_EQ(app->SupportLogPath(), data + "/logs/koravi-desktop.log");
  EXPECT_EQ(app->Diagnostics().Path(), data + "/logs/diagnostics.jsonl");
  EXPECT_EQ(app->UpdatesDir(), data + "/updates");
  EXPECT_EQ(app->Identity().Platform, "windows");
  EXPECT_EQ(app->Identity().Product, "ormel");
  EXPECT_FALSE(fs::exists(data)) << "the constructor creates no folder";
  // The coordinator and the API client must agree on the generation from the start; both stand at
  // 1 with nobody signed in yet.
  EXPECT_EQ(app->sessionGeneration(), 1u);
  EXPECT_EQ(app->APIClient()->Generation(), 1u);
  EXPECT_EQ(app->Session().State().phase, app::SessionPhase::LoginRequired);

  auto st = app->IPC().GetStatus(base::Background());
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(st->status, "disconnected");
}

TEST(NewAppTest, GenerationIsZeroUntilTheCoordinatorExists) {
  auth::testing::TempDir dir;
  // Both start empty, not at 0. If the hook never ran, the comparison with 0 would fail instead of
  // passing by accident.
  std::optional<uint64_t> before, clientBefore;
  auto app = testing::NewAppForTests({.dataDir = dir.data(), .keyDir = dir.root() + "/keys",
                                      .beforeSession = [&](const App& a) {
                                        before = a.sessionGeneration();
                                        clientBefore = a.APIClient()->Generation();
                                      }});
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(clientBefore, 0u);
  EXPECT_EQ(app->sessionGeneration(), 1u);
}

TEST(NewAppTest, CapabilitiesAndLanguageFromWhatIsStored) {
  auth::testing::TempDir dir;
  ASSERT_FALSE(base::MkdirAll(dir.data()));
  ASSERT_FALSE(base::WriteFileAtomic(dir.file("desktop-settings.json"), R"({"language":"zh"})"));
  auto app = testing::NewAppForTests({.dataDir = dir.data(), .channel = "test", .keyDir = dir.root() + "/keys"});
  // The "test" channel brings wireguard_v1 on top of five basic capabilities.
  EXPECT_EQ(app->APIClient()->Capabilities(),
            (std::vector<std::string>{"free_shared_nodes_v1", "auth_hardening_v1", "auto_select_v1",
                                      "shared_node_quality_v1", "shared_node_auto_connect_v1", "wireguard_v1"}));
  appconfig::FeatureFlags f;
  f.ConnectionOwnershipEnabled = true;
  f.DedicatedNodesEnabled = true;
  // With the two flags on, the release channel gives seven: the same five, no wireguard_v1, and
  // one for each flag. The product still matches despite its blanks and capital letter.
  EXPECT_EQ(capabilitiesFor(f, "release", " Ormel "),
            (std::vector<std::string>{"free_shared_nodes_v1", "auth_hardening_v1", "auto_select_v1",
                                      "shared_node_quality_v1", "shared_node_auto_connect_v1",
                                      "connection_ownership_v1", "dedicated_nodes_v1"}));
  // The same flags with another channel and product give six instead of seven.
  EXPECT_EQ(capabilitiesFor(f, "dev", "other").size(), 6u);
}

class SupportLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::NewAppForTests({.dataDir = dir_.data(),
                                    .clock = &clock_,
                                    .keyDir = dir_.root() + "/keys",
                                    .seams = {.recordSupportClassification = [this](const std::string& m) {
                                      // The tests read classified_ under the same lock.
                                      std::lock_guard lk(mu_);
                                      classified_.push_back(m);
                                    }}});
  }
  // A log that was not written yet reads as an empty text, the same as an empty file.
  std::string log() {
    auto t = base::ReadFile(app_->SupportLogPath());
    return t ? *t : std::string();
  }

  // The App is given the address of the clock and a callback that uses mu_ and classified_.
  // Declaring app_ last makes the fixture release its hold on the App before those members are
  // destroyed.
  auth::testing::TempDir dir_;
  // This is 2026-01-01T00:00:00.25Z, the stamp that the expected log lines carry until a test
  // advances the clock.
  base::FakeClock clock_{base::Time::FromUnix(1767225600, 250'000'000)};
  std::mutex mu_;
  std::vector<std::string> classified_;
  std::shared_ptr<App> app_;
};

TEST_F(SupportLogTest, LineFormRedactionAndRights) {
  const std::string msg = "signed in as ann@example.com with token Bearer abcdefghijklmnop";
  app_->writeSupportLog(msg);
  // 250 ms plus 750 ms is a full second, so the second stamp shows that a zero fraction is left
  // out: 00:00:01Z.
  clock_.Advance(std::chrono::milliseconds(750));
  app_->writeSupportLog("second");
  const std::string redacted = logging::Redact(msg);
  // The expected line is built with the same Redact, so this check is needed to prove that
  // redaction changed the message at all.
  EXPECT_NE(redacted, msg);
  EXPECT_EQ(log(), "2026-01-01T00:00:00.25Z " + redacted + "\n2026-01-01T00:00:01Z second\n");
  EXPECT_EQ(modeOf(app_->LogsDir()), 0700u);
  EXPECT_EQ(modeOf(app_->SupportLogPath()), 0600u);
  std::lock_guard lk(mu_);
  // Classification receives the message as it was passed in, before redaction.
  EXPECT_EQ(classified_, (std::vector<std::string>{msg, "second"}));
}

TEST_F(SupportLogTest, DiagnosticLogOnlyWhileTheUserSwitchedItOn) {
  app_->writeDiagnosticLog("probe line one");
  EXPECT_FALSE(fs::exists(app_->SupportLogPath()));
  app_->writeSupportLog("coordinator line");
  EXPECT_EQ(log(), "2026-01-01T00:00:00.25Z coordinator line\n");

  // The file is changed behind the running App, and the next diagnostic line obeys it without a
  // restart.
  ASSERT_FALSE(base::WriteFileAtomic(app_->SettingsPath(), R"({"diagnosticLogsEnabled":true})"));
  app_->writeDiagnosticLog("probe line two");
  EXPECT_EQ(log(), "2026-01-01T00:00:00.25Z coordinator line\n2026-01-01T00:00:00.25Z probe line two\n");

  ASSERT_FALSE(base::WriteFileAtomic(app_->SettingsPath(), "{broken"));
  app_->writeDiagnosticLog("probe line three");
  // Two lines that each end in a newline split into three parts, the last one empty. A count of 3
  // therefore means that the third probe was not written, so a broken settings file counts as
  // switched off.
  EXPECT_EQ(base::Split(log(), "\n").size(), 3u);
}

TEST_F(SupportLogTest, ALogPastItsCapStartsAnew) {
  app_->writeSupportLog("first");
  // Sparse: the size is what counts.
  ASSERT_EQ(::truncate(app_->SupportLogPath().c_str(), kSupportLogMaxBytes - 10), 0);
  // Ten bytes are left below the cap and this line needs 37 with its stamp and newline, so the old
  // content is dropped and the line opens a fresh file.
  app_->writeSupportLog("over the cap");
  EXPECT_EQ(log(), "2026-01-01T00:00:00.25Z over the cap\n");
  app_->writeSupportLog("after");
  EXPECT_EQ(log(), "2026-01-01T00:00:00.25Z over the cap\n2026-01-01T00:00:00.25Z after\n");
}

TEST_F(SupportLogTest, SessionEndReasonSlot) {
  // Taking the reason also empties the slot, and an empty slot reads as "user". A second take
  // after one set therefore gives "user" again.
  EXPECT_EQ(app_->takeSessionEndReason(), "user");
  app_->setSessionEndReason("session_expired");
  EXPECT_EQ(app_->takeSessionEndReason(), "session_expired");
  EXPECT_EQ(app_->takeSessionEndReason(), "user");
}

}  // namespace
}  // namespace ormel::desktop
