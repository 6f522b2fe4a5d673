#pragma once
// The core's console log: every general message (severity and text) and every access message
// (accepted or rejected connection) goes to one handler per instance, made by a process-wide
// creator. The service replaces the creator to classify what the core reports.

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace ormel::proxycore {

enum class Severity { kUnknown = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

struct GeneralMessage {
  Severity severity = Severity::kUnknown;
  std::string content;
  // "[Warning] content"
  std::string String() const;
};

struct AccessMessage {
  std::string from;    // "tcp:127.0.0.1:50000"
  std::string to;      // "tcp:example.com:443"
  std::string status;  // "accepted" or "rejected"
  std::string reason;
  std::string detour;  // "inbound-tag -> outbound-tag"
  std::string String() const;
};

using LogMessage = std::variant<GeneralMessage, AccessMessage>;

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // Called from the core's connection threads; must be cheap and thread-safe.
  virtual void Handle(const LogMessage& msg) = 0;
};

using LogHandlerCreator = std::function<std::shared_ptr<LogHandler>()>;

// Replaces the process-wide creator of the console log handler; instances made afterwards use
// it. An empty function restores the default, which writes to standard error.
void RegisterConsoleLogHandlerCreator(LogHandlerCreator creator);
std::shared_ptr<LogHandler> NewConsoleLogHandler();

const char* SeverityName(Severity s);

}  // namespace ormel::proxycore
