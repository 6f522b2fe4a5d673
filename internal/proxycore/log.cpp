/*
 * Turns log messages into text and supplies the console handler, using the registered creator
 * first and a standard error writer when there is no creator or it returns null.
 */
#include "internal/proxycore/log.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace ormel::proxycore {

namespace {

class StderrHandler final : public LogHandler {
 public:
  void Handle(const LogMessage& msg) override {
    std::string line = std::visit([](const auto& m) { return m.String(); }, msg);
    line.push_back('\n');
    // The line goes out with its newline in a single call, so that lines from concurrent
    // connections do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::mutex g_mu;
LogHandlerCreator g_creator;

}  // namespace

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kError: return "Error";
    case Severity::kWarning: return "Warning";
    case Severity::kInfo: return "Info";
    case Severity::kDebug: return "Debug";
    default: return "Unknown";
  }
}

std::string GeneralMessage::String() const { return fmt::format("[{}] {}", SeverityName(severity), content); }

std::string AccessMessage::String() const {
  std::string s = fmt::format("from {} {} {}", from, status, to);
  if (!detour.empty()) s += fmt::format(" [{}]", detour);
  if (!reason.empty()) s += fmt::format(" {}", reason);
  return s;
}

void RegisterConsoleLogHandlerCreator(LogHandlerCreator creator) {
  std::lock_guard lk(g_mu);
  g_creator = std::move(creator);
}

std::shared_ptr<LogHandler> NewConsoleLogHandler() {
  LogHandlerCreator c;
  {
    // Copied under the lock but called after its release, so a creator may itself register another
    // without deadlocking.
    std::lock_guard lk(g_mu);
    c = g_creator;
  }
  if (c) {
    if (auto h = c()) return h;
  }
  return std::make_shared<StderrHandler>();
}

}  // namespace ormel::proxycore
