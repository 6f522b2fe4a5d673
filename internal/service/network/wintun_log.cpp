/*
 * Locates the forwarder log, appends time-stamped lines to it and puts the state of a context into
 * words.
 */
#include "internal/service/network/wintun_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/platform/scripthost.h"

namespace ormel::service::network {

base::Result<std::string> wintunLogPath() {
  auto dir = platform::ExecutableDir();
  if (!dir) return dir;
  return (std::filesystem::path(*dir) / "logs" / "koravi-tun2socks.log").string();
}

void appendWintunLog(const Env& env, std::string_view text) {
  // An empty path turns logging off.
  if (env.log_path.empty()) return;
  const std::filesystem::path path(env.log_path);
  (void)base::MkdirAll(path.parent_path(), 0755);
  auto opened = base::OpenAppendFile(path, {.mode = 0644});
  if (!opened) return;
  const int fd = *opened;
  // The line is put together first and goes out in one write, leaving no gap between its parts for
  // another writer's text.
  std::string line = base::FormatRFC3339(base::InLocal(env.clock->Now()));
  line += ' ';
  line += text;
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string startupContextDiagnostic(const base::Context& ctx) {
  // The deadline is tested first, so a context cancelled earlier also reads as exceeded once its
  // deadline has passed.
  if (auto d = ctx.Deadline(); d && !ctx.GetClock().Now().Before(*d)) return "context deadline exceeded";
  if (ctx.Err()) return "context canceled";
  return "context active";
}

}  // namespace ormel::service::network
