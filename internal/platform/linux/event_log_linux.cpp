/*
 * Keeps an event log as plain files under one directory. A report becomes one JSON line appended
 * to eventlog.jsonl, and a registered source becomes a JSON file of its own in the eventsources
 * subdirectory. Both operations check the source name first and then create the directory they
 * need. Reporting does not ask whether the source was registered before.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/platform/event_log.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {

namespace fs = std::filesystem;

std::string_view EventTypeName(EventType t) {
  switch (t) {
    case EventType::kError: return "error";
    case EventType::kWarning: return "warning";
    case EventType::kInformation: return "information";
  }
  // A value that no case names is shown as information.
  return "information";
}

namespace {

// RegisterSource makes a file name out of the source, so a slash must not pass and a leading dot
// is refused: "App.1-x" is accepted, "../x" and ".x" are not.
bool validSource(std::string_view s) {
  if (s.empty() || s.size() > 256 || s.front() == '.') return false;
  for (char c : s) {
    // The cast is needed because isalnum is undefined for a negative char.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

class fileEventLog final : public EventLog {
 public:
  explicit fileEventLog(fs::path dir) : dir_(std::move(dir)) {}

  base::Error Report(std::string_view source, EventType type, uint32_t id, std::string_view message) override {
    if (!validSource(source)) return WinErrorOf(kErrorInvalidParameter);
    if (base::Error e = base::MkdirAll(dir_, 0755)) return e;
    const std::string line =
        base::Dump(base::Json{{"time", base::FormatRFC3339Nano(base::RealClock().Now().In(0))},
                              {"log", "Application"},
                              {"source", source},
                              {"type", EventTypeName(type)},
                              {"id", id},
                              {"message", message}}) +
        "\n";
    const fs::path path = dir_ / "eventlog.jsonl";
    auto opened = base::OpenAppendFile(path, {.mode = 0644});
    if (!opened) return opened.error();
    const int fd = *opened;
    // One write per line, so that two writers never interleave inside a line.
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved at once, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO; only n < 0 has a real code.
    if (n != static_cast<ssize_t>(line.size())) return base::MakeOSError("write", path.string(), n < 0 ? err : EIO);
    return {};
  }

  base::Error RegisterSource(std::string_view source, std::string_view message_file,
                             const std::vector<EventType>& types) override {
    if (!validSource(source)) return WinErrorOf(kErrorInvalidParameter);
    const fs::path dir = dir_ / "eventsources";
    if (base::Error e = base::MkdirAll(dir, 0755)) return e;
    base::Json names = base::Json::array();
    for (auto t : types) names.push_back(EventTypeName(t));
    const fs::path path = dir / (std::string(source) + ".json");
    // O_EXCL makes the existence check and the creation one step: of two registrations of the same
    // name, the second gets EEXIST and the first file keeps its content.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) return WinErrorOf(kErrorServiceExists);
      return base::MakeOSError("open", path.string(), errno);
    }
    const std::string body = base::Dump(base::Json{{"log", "Application"},
                                                   {"source", source},
                                                   {"message_file", message_file},
                                                   {"expandable", true},
                                                   {"types", names}});
    ssize_t n = ::write(fd, body.data(), body.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(body.size())) return base::MakeOSError("write", path.string(), EIO);
    return {};
  }

 private:
  fs::path dir_;
};

}  // namespace

std::shared_ptr<EventLog> NewFileEventLog(std::string dir) {
  // An empty directory selects the service manager's one.
  if (dir.empty()) dir = ServiceManagerDir();
  return std::make_shared<fileEventLog>(dir);
}

}  // namespace ormel::platform
