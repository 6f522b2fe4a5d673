#include "internal/servicecrash/liveness.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ormel::servicecrash::detail {
namespace {

// The wall-clock start of a process is known only to about a second (the boot time is
// whole seconds); a marker is written after its process started, never before.
constexpr base::Duration kStartSlack = base::seconds(2);

std::string bootID() {
  auto text = base::ReadFile("/proc/sys/kernel/random/boot_id");
  return text ? base::TrimSpace(*text) : std::string();
}

// Seconds since the Unix epoch of the boot, as the kernel reckons it now.
std::optional<int64_t> bootTime() {
  auto text = base::ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      int64_t v = 0;
      auto s = std::string_view(line).substr(6);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc()) return v;
    }
  }
  return std::nullopt;
}

enum class statResult { kOK, kGone, kUnknown };

statResult readStat(int64_t pid, procStat& out) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return base::IsNotExist(text.error()) ? statResult::kGone : statResult::kUnknown;
  auto parsed = parseProcStat(*text);
  if (!parsed) return statResult::kUnknown;
  out = *parsed;
  return statResult::kOK;
}

}  // namespace

std::optional<procStat> parseProcStat(const std::string& text) {
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so fields are
  // counted from the last ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  procStat st;
  for (int n = 3; in >> field; ++n) {
    if (n == 3) {
      if (field.size() != 1) return std::nullopt;
      st.state = field[0];
    } else if (n == 22) {
      auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), st.startTicks);
      if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
      return st;
    }
  }
  return std::nullopt;
}

ProcessIdentity selfIdentity() {
  ProcessIdentity id;
  id.pid = ::getpid();
  id.bootID = bootID();
  procStat st;
  if (readStat(id.pid, st) == statResult::kOK) id.startTicks = st.startTicks;
  return id;
}

bool processAlive(const ProcessIdentity& id) {
  if (id.pid <= 0) return true;  // not a usable marker: never reported, never pruned
  if (id.pid > INT32_MAX) return false;
  if (!id.bootID.empty()) {
    std::string now = bootID();
    if (!now.empty() && now != id.bootID) return false;  // written before the last boot
  }
  if (::kill(static_cast<pid_t>(id.pid), 0) != 0 && errno == ESRCH) return false;
  // Exists, or exists but is not ours to signal (counts as alive, like access denied).
  procStat st;
  switch (readStat(id.pid, st)) {
    case statResult::kGone:
      return false;
    case statResult::kUnknown:
      return true;
    case statResult::kOK:
      break;
  }
  if (st.state == 'Z' || st.state == 'X') return false;  // exited, not yet reaped
  if (id.startTicks) return *id.startTicks == st.startTicks;
  if (!id.started.IsZero()) {
    auto btime = bootTime();
    long hz = ::sysconf(_SC_CLK_TCK);
    if (btime && hz > 0) {
      auto ticks = static_cast<int64_t>(st.startTicks);
      base::Time procStart =
          base::Time::FromUnix(*btime + ticks / hz, (ticks % hz) * (1'000'000'000LL / hz));
      if (procStart.After(id.started.StripMonotonic().Add(kStartSlack))) return false;
    }
  }
  return true;
}

}  // namespace ormel::servicecrash::detail
