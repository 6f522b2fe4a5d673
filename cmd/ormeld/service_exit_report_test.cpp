// A real ormeld --pipe that dies of SIGSEGV, reported by the desktop program's crash reporter.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "internal/reporting/crash_event.h"
#include "internal/reporting/crash_relay.h"
#include "internal/reporting/crash_reporter.h"
#include "internal/servicecrash/crash_run.h"
#include "internal/version/version.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel {
namespace {

using namespace std::chrono_literals;

long threadCount(pid_t pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  const size_t at = status->find("\nThreads:");
  return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 9);
}

// Whether the count of pid's threads stays the same over 200 ms, within 10 s.
bool threadsSettled(pid_t pid) {
  long seen = threadCount(pid);
  for (int i = 0, same = 0; i < 200; ++i) {
    (void)base::RealClock().Sleep(base::Background(), 50ms);
    const long now = threadCount(pid);
    same = now == seen && now > 0 ? same + 1 : 0;
    seen = now;
    if (same == 4) return true;
  }
  return false;
}

TEST(ServiceExitReportTest, ASegfaultedServiceIsReportedOnceWithItsStack) {
  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "ormeld-exit-report-");
  ASSERT_TRUE(dir) << dir.error();
  struct Cleanup {
    std::string d;
    ~Cleanup() { (void)base::RemoveAll(d); }
  } cleanup{*dir};

  auto child = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, *dir + "/ormeld.sock", *dir + "/programdata");
  ASSERT_TRUE(child) << child.error();
  // The service listens before its loops' threads are all made. A signal that comes while one
  // is being made can find the sanitizer's thread registry locked, and the report of the signal
  // then waits for ever: the count of its threads must have settled first.
  ASSERT_TRUE(threadsSettled((*child)->process().Pid()));
  ASSERT_FALSE((*child)->process().SignalGroup(SIGSEGV));
  (void)(*child)->Wait();

  // The relay: loopback HTTPS signed by a test CA.
  auto ca = tools::TestCA::New();
  ASSERT_TRUE(ca) << ca.error();
  tools::CertOptions co;
  co.ip_addresses = {"127.0.0.1"};
  auto leaf = ca->Issue(co);
  ASSERT_TRUE(leaf) << leaf.error();
  tools::FakeBackend relay;
  tools::ListenerOptions lo;
  lo.cert_chain_pem = leaf->cert_pem;
  lo.key_pem = leaf->key_pem;
  auto base_url = relay.AddListener(lo);
  ASSERT_TRUE(base_url) << base_url.error();
  const std::string path(reporting::kCrashRelayPath);
  relay.On("POST", path, tools::Reply::Json(200, "{}"));

  reporting::Options o;
  o.Directory = *dir + "/data/reporting";
  o.Version = "1.2.3";
  o.Build = "77";
  o.Region = "US";
  o.BaseURL = [u = *base_url] { return u; };
  platform::HTTPClientOptions ho;
  ho.ca_pem = ca->CertPEM();
  o.HTTPClient = std::make_shared<platform::HTTPClient>(ho);
  auto m = reporting::Manager::New(o);
  ASSERT_TRUE(m) << m.error();
  reporting::Config c;
  c.Known = true;
  c.AnalyticsEnabled = true;
  c.CrashEnabled = true;
  c.ErrorSampleRate = 1;  // a non-fatal event: kept by the sample
  (*m)->ApplyConfig(c);
  auto reporter = reporting::CrashReporter::New(*m);

  const std::string crashes = servicecrash::Directory(*dir + "/programdata", version::AppChannel());
  EXPECT_FALSE(reporter->ConsumeServiceExit(crashes));
  EXPECT_TRUE(reporter->Flush(5s));
  EXPECT_FALSE(reporter->ConsumeServiceExit(crashes));  // claimed: never again
  EXPECT_TRUE(reporter->Flush(5s));
  reporter->Close();

  auto sent = relay.RequestsFor("POST", path);
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0].body;
  size_t item = body.find('\n') + 1;
  size_t event_start = body.find('\n', item) + 1;
  auto event = reporting::crashevent::DecodeEvent(body.substr(event_start, body.find('\n', event_start) - event_start));
  ASSERT_TRUE(event) << body;
  EXPECT_EQ(event->Message, "Service exited abnormally");
  EXPECT_EQ(event->Level, "error");
  EXPECT_EQ(event->Tags.at("category"), "tunnel_abnormal_exit");
  size_t tail = body.find("\"filename\":\"tunnel_tail.log\"");
  ASSERT_NE(tail, std::string::npos) << body;
  std::string payload = body.substr(body.find('\n', tail) + 1);
  EXPECT_NE(payload.find("fatal signal 11 (SIGSEGV)\nthread "), std::string::npos) << payload;
  // Whichever thread took the signal, its frames of our own code are named at the replay with
  // their file and line (a frame of a module without line tables keeps its raw place).
  bool named = false;
  for (std::string_view rest = payload; !rest.empty();) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.find(" +0x") != std::string_view::npos &&
        (line.find(".cpp:") != std::string_view::npos || line.find(".h:") != std::string_view::npos))
      named = true;
  }
  EXPECT_TRUE(named) << payload;

  // The analytics event waits in the queue with the run's reason.
  auto file = base::Parse(*base::ReadFile(o.Directory + "/reporting.json"));
  ASSERT_TRUE(file);
  int found = 0;
  for (const auto& e : (*file)["queue"]) {
    if (e["event"] != "tunnel_abnormal_exit") continue;
    ++found;
    EXPECT_EQ(e["properties"]["proc"], "service");
    EXPECT_EQ(e["properties"]["reason"], "crash");
  }
  EXPECT_EQ(found, 1);
  (*m)->Close();
  relay.Stop();
}

}  // namespace
}  // namespace ormel
