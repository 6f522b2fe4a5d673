// crash_app <data-dir> <base-url> <ca-file> <version> <how> [off]: builds the analytics
// manager and the crash reporter over the relay at base-url (trusting the CA in ca-file), as
// the desktop program does, with crash reports allowed (or switched off by the user with
// "off"), then
//   start      waits up to 5 s for what the start sends (replayed crashes) and ends cleanly;
//   exception  throws from crashAppThrow, reported through UIRecover, which rethrows;
//   segv       dies of SIGSEGV in crashAppFault;
//   thread     dies of SIGSEGV in crashAppFault, called last by the entry of a thread;
//   overflow   overflows its stack in crashAppRecurse;
//   throw      throws from crashAppThrow, and nothing catches it;
//   name-fault dies of SIGSEGV in crashAppFault while it names a crashed run's record, as
//              reading a damaged module file might.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/files.h"
#include "internal/reporting/crash_reporter.h"
#include "internal/reporting/manager.h"

namespace {
volatile bool g_never = false;
}

// Global and not inlined, so the crash output names them; the program exports no symbols,
// as the shipped programs do not.
[[gnu::noinline]] void crashAppThrow() { throw std::runtime_error("main flow failed"); }
[[noreturn, gnu::noinline]] void crashAppFault() {
  // Raised, not provoked: the sanitizers would report a null store themselves.
  ::raise(SIGSEGV);
  std::abort();
}
// Its last instruction is the call that never returns.
[[gnu::noinline]] void crashAppThreadEntry() { crashAppFault(); }
[[gnu::noinline]] int crashAppRecurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (g_never) return pad[0];
  pad[1] = static_cast<char>(crashAppRecurse(depth + 1));
  return pad[1];
}

int main(int argc, char** argv) {
  using namespace ormel;
  if (argc < 6) {
    std::fprintf(stderr, "usage: crash_app <data-dir> <base-url> <ca-file> <version> start|exception|segv|thread|overflow|throw|name-fault [off]\n");
    return 2;
  }
  const std::string base = argv[2];
  const std::string how = argv[5];
  const bool off = argc > 6 && std::string(argv[6]) == "off";
  auto ca = base::ReadFile(argv[3]);
  if (!ca) {
    std::fprintf(stderr, "ca: %s\n", ca.error().Message().c_str());
    return 3;
  }
  reporting::Options o;
  o.Directory = std::string(argv[1]) + "/reporting";
  o.Version = argv[4];
  o.Build = "77";
  o.Channel = "release";
  o.Region = "US";
  o.BaseURL = [base] { return base; };
  platform::HTTPClientOptions ho;
  ho.ca_pem = *ca;
  o.HTTPClient = std::make_shared<platform::HTTPClient>(ho);
  auto m = reporting::Manager::New(o);
  if (!m) {
    std::fprintf(stderr, "manager: %s\n", m.error().Message().c_str());
    return 4;
  }
  reporting::Config c;
  c.Known = true;
  c.AnalyticsEnabled = true;
  c.CrashEnabled = true;
  (*m)->ApplyConfig(c);
  if (off) (void)(*m)->SetPreferences(true, false);
  reporting::CrashReporterOptions ro;
  if (how == "name-fault") ro.NameFrames = [](std::string_view) -> std::string { crashAppFault(); };
  auto reporter = reporting::CrashReporter::New(*m, std::move(ro));
  reporter->ObserveRequest("123e4567-e89b-42d3-a456-426614174000", "/api/v1/client/config/{id}", 200, base::RealClock().Now());

  if (how == "exception") {
    try {
      crashAppThrow();
    } catch (...) {
      reporter->UIRecover();
    }
  }
  if (how == "segv") crashAppFault();
  if (how == "thread") std::thread(crashAppThreadEntry).join();
  if (how == "overflow") return crashAppRecurse(0);
  if (how == "throw") crashAppThrow();
  bool flushed = reporter->Flush(std::chrono::seconds(5));
  reporter->Close();
  (*m)->Close();
  std::printf("flushed=%d\n", flushed ? 1 : 0);
  return 0;
}
