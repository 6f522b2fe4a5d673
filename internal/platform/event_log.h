#pragma once
// The event log: events of a source in the Application log, and the registration of a source.
//
// Windows meaning: RegisterEventSource / ReportEvent / DeregisterEventSource with an event
// type and identifier and one message string; a source is registered under the Application
// log's registry key with its message file and the event types it supports.
//
// Linux form (linux/event_log_linux.cpp): one JSON line per event appended to
// "<ServiceManagerDir()>/eventlog.jsonl" ({"time","log","source","type","id","message"}),
// opened anew for each event without following a link; a source's registration is
// "<ServiceManagerDir()>/eventsources/<source>.json" (1073 when it exists). Fake form
// (FakeEventLog): in memory, with a failure switch.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::platform {

enum class EventType { kError, kWarning, kInformation };

// "error", "warning", "information".
std::string_view EventTypeName(EventType t);

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual base::Error Report(std::string_view source, EventType type, uint32_t id, std::string_view message) = 0;
  virtual base::Error RegisterSource(std::string_view source, std::string_view message_file,
                                     const std::vector<EventType>& types) = 0;
};

// The event log under dir (ServiceManagerDir() when empty).
std::shared_ptr<EventLog> NewFileEventLog(std::string dir = {});

class FakeEventLog final : public EventLog {
 public:
  struct Event {
    std::string source;
    EventType type;
    uint32_t id;
    std::string message;
  };
  base::Error Report(std::string_view source, EventType type, uint32_t id, std::string_view message) override;
  base::Error RegisterSource(std::string_view source, std::string_view message_file,
                             const std::vector<EventType>& types) override;
  std::vector<Event> Events() const;
  std::vector<std::string> Sources() const;
  // A non-nil error makes every Report fail with it.
  void Fail(base::Error err);

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> sources_;
  base::Error fail_;
};

}  // namespace ormel::platform
