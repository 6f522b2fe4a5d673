// The desktop data folder's small state files, tried as a careless second process, a
// hostile neighbour and a full disk would: session.json, last-login-email.txt,
// routing-preferences.json, routing-templates.json, app-config.json and traffic-prompts.json,
// each through its own store.
//
// - A symbolic link in a file's place is replaced, never written through (nothing outside the
//   data folder is written, chmod-ed or created).
// - On a full disk (a small tmpfs this test mounts) a save fails and leaves the old file whole.
// - A second process loading while this one saves never sees half a file.
// - A FIFO or a huge file in a file's place is refused at once; a binary e-mail file is no
//   e-mail.
// - A save no caller is told of (the e-mail, the configuration cache, the prompts, the base
//   URL) leaves one line per failed write in the store's log, naming the file, never a secret.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/base_url_store.h"
#include "internal/app/preferences_store.h"
#include "internal/app/traffic_state.h"
#include "internal/appconfig/manager.h"
#include "internal/auth/session_store.h"
#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing/environment.h"
#include "internal/base/text.h"

namespace ormel::app {
namespace {

namespace fs = std::filesystem;
using base::Background;
using namespace std::chrono_literals;

std::string pad(size_t n) { return std::string(n, 'x'); }

// Saves one whole state of a store into a data folder: round tells the states apart; big
// makes it large (tens of KiB).
using Saver = std::function<void(int round, bool big)>;
// The store's own log, for the failures no caller is told of.
using Log = std::function<void(std::string_view)>;

struct StoreCase {
  std::string file;
  std::function<Saver(const std::string& dir, Log log)> saver;
  // Whether a load over the folder finds a whole stored state (not a default or an error).
  std::function<bool(const std::string& dir)> loads;
  // The writes of the file a small round makes when its failures are the store's to log; 0
  // when they reach the caller.
  int loggedWrites = 0;
};

class FixedFetcher : public appconfig::Fetcher {
 public:
  base::Result<appconfig::AppConfigResponse> FetchAppConfig(const base::Context&, std::string_view) override {
    std::lock_guard lock(mu_);
    return doc_;
  }
  void Set(appconfig::AppConfigResponse d) {
    std::lock_guard lock(mu_);
    doc_ = std::move(d);
  }

 private:
  std::mutex mu_;
  appconfig::AppConfigResponse doc_;
};

const std::vector<StoreCase>& storeCases() {
  static const std::vector<StoreCase> cases = {
      {"session.json",
       [](const std::string& dir, Log log) -> Saver {
         auto store = std::make_shared<auth::SessionStore>(dir + "/session.json", nullptr, log);
         return [store](int round, bool big) {
           api::LoginResponse r;
           r.Token = "tok";
           r.User = api::UserInfo{};
           r.User->ID = fmt::format("user-{}-{}", round, pad(big ? 40000 : 3900));
           r.User->IsGuest = true;
           (void)store->SaveLogin(Background(), r, "device", true);
         };
       },
       [](const std::string& dir) {
         auto s = auth::SessionStore(dir + "/session.json", nullptr).Load(Background());
         return s && s->UserID.starts_with("user-");
       }},
      {"last-login-email.txt",
       [](const std::string& dir, Log log) -> Saver {
         auto store = std::make_shared<auth::SessionStore>(dir + "/session.json", nullptr, log);
         return [store](int round, bool) {
           api::LoginResponse r;
           r.Token = "tok";
           r.User = api::UserInfo{};
           r.User->ID = "u";
           r.User->Email = fmt::format("ann{}@example.com", round % 2 ? "" : "-even");
           r.User->IsGuest = false;
           (void)store->SaveLogin(Background(), r, "device", false);
         };
       },
       [](const std::string& dir) {
         return auth::SessionStore(dir + "/session.json", nullptr).LastEmail().starts_with("ann");
       },
       1},
      {"routing-preferences.json",
       [](const std::string& dir, Log) -> Saver {
         FilePreferencesStore store;
         store.Path = dir + "/routing-preferences.json";
         return [store](int round, bool big) {
           routing::RoutingPreferences p;
           p.Mode = "rules";
           p.SelectedTemplateID = fmt::format("t-{}", round);
           for (int i = 0; i < (big ? 600 : 60); ++i) {
             p.UserRules.push_back({"field", {fmt::format("domain:r{}-{}.example", round, i)}, {}, "", "", "direct"});
           }
           (void)store.SaveRoutingPreferences(Background(), p);
         };
       },
       [](const std::string& dir) {
         FilePreferencesStore store;
         store.Path = dir + "/routing-preferences.json";
         auto p = store.LoadRoutingPreferences(Background());
         return p && p->SelectedTemplateID.starts_with("t-");
       }},
      {"routing-templates.json",
       [](const std::string& dir, Log) -> Saver {
         FilePreferencesStore store;
         store.Path = dir + "/routing-preferences.json";
         return [store](int round, bool big) {
           std::vector<routing::Template> ts;
           for (int i = 0; i < (big ? 300 : 30); ++i) {
             routing::Template t;
             t.ID = fmt::format("tpl-{}-{}", round, i);
             t.Name = "name";
             t.Description = pad(60);
             ts.push_back(std::move(t));
           }
           (void)store.SaveRoutingTemplates(Background(), ts);
         };
       },
       [](const std::string& dir) {
         FilePreferencesStore store;
         store.Path = dir + "/routing-preferences.json";
         auto ts = store.LoadRoutingTemplates(Background());
         return ts && !ts->empty() && (*ts)[0].ID.starts_with("tpl-");
       }},
      {"app-config.json",
       [](const std::string& dir, Log log) -> Saver {
         auto fetcher = std::make_shared<FixedFetcher>();
         auto m = appconfig::NewManager(fetcher, nullptr, dir + "/app-config.json", "ormel", "windows", "1.0.0", "1",
                                        base::RealClock(), log);
         return [fetcher, m](int round, bool big) {
           appconfig::AppConfigResponse doc;
           doc.MaintenanceMessage = fmt::format("round-{}-{}", round, pad(big ? 40000 : 3500));
           fetcher->Set(doc);
           (void)m->Refresh(Background());
         };
       },
       [](const std::string& dir) {
         auto m = appconfig::NewManager(nullptr, nullptr, dir + "/app-config.json", "ormel", "windows", "1.0.0", "1");
         auto s = m->Current();
         return s.FromCache && s.MaintenanceMessage.starts_with("round-");
       },
       1},
      {"traffic-prompts.json",
       [](const std::string& dir, Log log) -> Saver {
         auto m = std::make_shared<TrafficStateMerger>(dir + "/traffic-prompts.json", log);
         auto n = std::make_shared<int>(0);
         return [m, n](int round, bool big) {
           // Each prompt saves the whole memory; a few hundred accounts make it tens of KiB.
           for (int i = 0; i < (big ? 600 : 60); ++i) {
             m->SetAccount(fmt::format("account-{:04}-{}", i, big ? pad(40) : ""));
             (void)m->ShouldPromptUpgrade(++*n);
           }
           m->SetAccount("acct");
           (void)m->ShouldPromptUpgrade(round + 1 + *n);
         };
       },
       [](const std::string& dir) {
         TrafficStateMerger m(dir + "/traffic-prompts.json");
         m.SetAccount("acct");
         return m.PromptedVersion() > 0;
       },
       61},
      {"api-base-url.txt",
       [](const std::string& dir, Log log) -> Saver {
         auto store = std::make_shared<api::FileBaseURLStore>(dir + "/api-base-url.txt", log);
         return [store](int round, bool big) {
           store->SaveBaseURL(fmt::format("https://api-{}.example/{}", round, pad(big ? 40000 : 100)));
         };
       },
       [](const std::string& dir) {
         return api::FileBaseURLStore(dir + "/api-base-url.txt").LoadBaseURL().starts_with("https://api-");
       },
       1},
  };
  return cases;
}

class StateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(fs::temp_directory_path(), "state-files-");
    ASSERT_TRUE(d) << d.error();
    root_ = *d;
    data_ = root_ + "/data";
    ASSERT_FALSE(base::MkdirAll(data_));
  }
  void TearDown() override {
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    (void)base::RemoveAll(root_);
  }
  // Mounts a tmpfs of size bytes on the data folder.
  void mountSmallDisk(size_t size) {
    ORMEL_REQUIRE(::geteuid() == 0 ? std::string() : std::string("needs root to mount a tmpfs"));
    std::string opts = fmt::format("size={},mode=0700", size);
    if (::mount("tmpfs", data_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      ORMEL_REQUIRE("cannot mount a tmpfs: " + base::ErrnoText(errno));
    }
    mounted_ = true;
  }
  // Fills the disk of the data folder to the last byte.
  void fillDisk() {
    int fd = ::open((data_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
  }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (auto l = base::ListDir(dir)) {
      for (auto& e : *l) out.push_back(e.name);
    }
    return out;
  }

  std::string root_, data_;
  bool mounted_ = false;
};

TEST_F(StateFilesTest, ALinkInAFilesPlaceIsReplacedNotFollowed) {
  for (const auto& c : storeCases()) {
    SCOPED_TRACE(c.file);
    const std::string outside = root_ + "/outside-" + c.file;
    ASSERT_FALSE(base::MkdirAll(outside));
    ASSERT_FALSE(base::WriteFileAtomic(outside + "/target", "outside", 0644));
    const std::string p = data_ + "/" + c.file;
    ASSERT_EQ(::symlink((outside + "/target").c_str(), p.c_str()), 0);
    c.saver(data_, {})(0, false);
    EXPECT_EQ(base::ReadFile(outside + "/target").value_or("?"), "outside");
    struct stat st {};
    ASSERT_EQ(::stat((outside + "/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "chmod-ed through the link";
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "still a link";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(c.loads(data_));

    // A dangling link: its target is never created.
    ASSERT_FALSE(base::Remove(p));
    ASSERT_EQ(::symlink((outside + "/missing").c_str(), p.c_str()), 0);
    c.saver(data_, {})(1, false);
    EXPECT_FALSE(base::Exists(outside + "/missing"));
    EXPECT_TRUE(c.loads(data_));
    (void)base::RemoveAll(data_);
    ASSERT_FALSE(base::MkdirAll(data_));
  }
}

TEST_F(StateFilesTest, AFullDiskLeavesTheOldFileWholeAndLoading) {
  mountSmallDisk(512 * 1024);
  if (IsSkipped() || HasFatalFailure()) return;
  for (const auto& c : storeCases()) {
    SCOPED_TRACE(c.file);
    Saver save = c.saver(data_, {});
    save(0, false);
    ASSERT_TRUE(c.loads(data_));
    const std::string before = base::ReadFile(data_ + "/" + c.file).value_or("");
    fillDisk();
    save(1, true);
    EXPECT_EQ(base::ReadFile(data_ + "/" + c.file).value_or(""), before) << "the old content changed";
    EXPECT_TRUE(c.loads(data_)) << "the old file no longer loads";
    for (const auto& n : names(data_)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
    // Empty the disk for the next store.
    for (const auto& n : names(data_)) ASSERT_FALSE(base::Remove(data_ + "/" + n));
  }
}

// The lines a store logged.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  Log log() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

TEST_F(StateFilesTest, ASaveThatFailsIsLoggedOncePerWriteWithoutItsContent) {
  // Secrets and personal data the saves carry: none may reach the log.
  const std::vector<std::string> secrets = {"@example.com", ".example/", "round-"};
  auto check = [&](const StoreCase& c, const std::vector<std::string>& lines) {
    EXPECT_EQ(static_cast<int>(lines.size()), c.loggedWrites);
    for (const auto& l : lines) {
      EXPECT_NE(l.find(c.file), std::string::npos) << l;
      EXPECT_NE(l.find("save failed"), std::string::npos) << l;
      for (const auto& secret : secrets) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  };
  // A folder in the file's place: the rename over it fails, whoever runs the test.
  for (const auto& c : storeCases()) {
    if (c.loggedWrites == 0) continue;
    SCOPED_TRACE(c.file);
    LogLines got;
    Saver save = c.saver(data_, got.log());
    save(0, false);
    EXPECT_TRUE(got.take().empty()) << "a save that worked was logged";
    ASSERT_FALSE(base::Remove(data_ + "/" + c.file));
    ASSERT_FALSE(base::MkdirAll(data_ + "/" + c.file + "/inside"));
    save(1, false);
    check(c, got.take());
    ASSERT_FALSE(base::RemoveAll(data_ + "/" + c.file));
  }

  // A full disk.
  mountSmallDisk(512 * 1024);
  if (IsSkipped() || HasFatalFailure()) return;
  for (const auto& c : storeCases()) {
    // The e-mail's save follows the session file's, whose failure on a full disk comes first
    // and is the caller's.
    if (c.loggedWrites == 0 || c.file == auth::kLastEmailFileName) continue;
    SCOPED_TRACE(c.file);
    LogLines got;
    Saver save = c.saver(data_, got.log());
    save(0, false);
    fillDisk();
    save(1, false);
    check(c, got.take());
    for (const auto& n : names(data_)) ASSERT_FALSE(base::Remove(data_ + "/" + n));
  }
}

TEST_F(StateFilesTest, AFifoOrAHugeFileIsRefusedAtOnce) {
  for (const auto& c : storeCases()) {
    SCOPED_TRACE(c.file);
    const std::string p = data_ + "/" + c.file;

    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    auto done = std::async(std::launch::async, [&] { return c.loads(data_); });
    if (done.wait_for(3s) != std::future_status::ready) {
      // Unblock the reader so that the test ends; the load hung on the FIFO.
      int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "the load waited on a FIFO";
    }
    EXPECT_FALSE(done.get());
    ASSERT_FALSE(base::Remove(p));

    // 2 GiB, sparse: read whole it would take that much memory.
    ASSERT_EQ(::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
    ASSERT_EQ(::truncate(p.c_str(), int64_t(2) << 30), 0);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    base::Time t0 = base::RealClock().Now();
    EXPECT_FALSE(c.loads(data_));
    EXPECT_LT(base::RealClock().Now().Sub(t0), 1s);
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak memory";
    ASSERT_FALSE(base::Remove(p));
  }
}

TEST_F(StateFilesTest, ABinaryEmailFileIsNoEmail) {
  auth::SessionStore store(data_ + "/session.json", nullptr);
  const std::string p = data_ + "/last-login-email.txt";
  struct Case {
    std::string content, want;
  };
  const std::vector<Case> cases = {
      {"ann@example.com", "ann@example.com"},
      {"  ann@example.com\r\n", "ann@example.com"},
      {std::string("\x00\x01\xff\xfe binary", 11), ""},
      {std::string("ann@example.com\0", 16), ""},
      {"ann@example.com\nmallory@example.com", ""},
      {"not an address", ""},
      {"a@b@c", ""},
      {"@example.com", ""},
      {"ann@", ""},
      {"\xff\xfe@example.com", ""},
      {std::string(400, 'a') + "@example.com", ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(p, c.content));
    EXPECT_EQ(store.LastEmail(), c.want) << base::Quote(c.content);
  }
  // A large binary file is refused without being read whole.
  ASSERT_FALSE(base::WriteFileAtomic(p, std::string(1 << 20, '\x01')));
  EXPECT_EQ(store.LastEmail(), "");
}

// ---- two processes over one folder

constexpr const char* kChildEnv = "ORMEL_STATE_FILES_LOADER";

// The loading process: this test program started again by the test below with kChildEnv set
// to "<file>|<folder>". Run by itself it has nothing to do.
TEST(StateFilesSecondProcess, LoadsUntilTold) {
  const char* order = std::getenv(kChildEnv);
  if (!order) return;
  std::string s(order);
  const std::string file = s.substr(0, s.find('|'));
  const std::string dir = s.substr(s.find('|') + 1);
  const StoreCase* c = nullptr;
  for (const auto& sc : storeCases()) {
    if (sc.file == file) c = &sc;
  }
  ASSERT_NE(c, nullptr) << file;
  int loads = 0, failed = 0;
  base::Time t0 = base::RealClock().Now();
  while (!base::Exists(dir + "/../stop") && base::RealClock().Now().Sub(t0) < 60s) {
    if (!c->loads(dir)) ++failed;
    // Tells the saving process that loads are running (a sanitized start can be slow).
    if (++loads == 1) (void)base::WriteFileAtomic(dir + "/../ready", "");
  }
  fmt::print("loads={} failed={}\n", loads, failed);
  EXPECT_EQ(failed, 0) << "of " << loads;
  EXPECT_GE(loads, 10);
}

std::string selfPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

TEST_F(StateFilesTest, ALoaderInAnotherProcessNeverSeesHalfAFile) {
  if (std::getenv(kChildEnv)) return;
  for (const auto& c : storeCases()) {
    SCOPED_TRACE(c.file);
    (void)base::Remove(root_ + "/stop");
    (void)base::Remove(root_ + "/ready");
    Saver save = c.saver(data_, {});
    save(0, false);
    ASSERT_TRUE(c.loads(data_));

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(fmt::format("{}={}|{}", kChildEnv, c.file, data_));
    base::ProcessOptions po;
    po.env = env;
    auto [ctx, cancel] = base::WithTimeout(Background(), 60s);
    auto child = base::Process::Start(ctx, {selfPath(), "--gtest_filter=StateFilesSecondProcess.LoadsUntilTold"}, po);
    ASSERT_TRUE(child) << child.error();
    base::Time t0 = base::RealClock().Now();
    while (!base::Exists(root_ + "/ready") && base::RealClock().Now().Sub(t0) < 50s) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(base::Exists(root_ + "/ready")) << "the loading process did not start";
    t0 = base::RealClock().Now();
    for (int round = 1; round < 5000 && base::RealClock().Now().Sub(t0) < 1500ms; ++round) save(round, false);
    ASSERT_FALSE(base::WriteFileAtomic(root_ + "/stop", ""));
    auto r = (*child)->Wait();
    cancel();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->std_out << r->std_err;
    EXPECT_NE(r->std_out.find("failed=0"), std::string::npos) << r->std_out;
    (void)base::RemoveAll(data_);
    ASSERT_FALSE(base::MkdirAll(data_));
  }
}

}  // namespace
}  // namespace ormel::app
