// ormel-scripthost: the script host of this machine. It takes the argument vector PowerShell
// would get ("-NoProfile -ExecutionPolicy Bypass -File <script file>"), checks it, reads the
// file whole, checks the runner's wrapper around the script, records the script and answers
// from a plan. The desktop program's hidden scripts come as "-NoProfile -ExecutionPolicy
// Bypass -Command <script>" or "-NoProfile -NonInteractive -Command <script>", unwrapped.
//
// The plan is the JSON file that $ORMEL_SCRIPTHOST_PLAN names (none: every script succeeds
// silently):
//   {"record": "<file>",                 one JSON line {"script": ...} appended per run
//    "rules": [{"match": "<text>",       first rule whose text occurs in the script ("" any)
//               "stdout": "", "stderr": "", "exit": 0, "delay_ms": 0}]}
// Output is written first, then the delay passes, then the host exits with the code.
// A wrong argument vector exits 64, a script without the wrapper 65, an unreadable plan 66,
// an unreadable script file 67.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/service/network/powershell.h"

namespace {

int fail(int code, const std::string& why) {
  std::fprintf(stderr, "ormel-scripthost: %s\n", why.c_str());
  return code;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ormel;
  std::vector<std::string> args(argv, argv + argc);
  const std::vector<std::string> want = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};
  // The desktop program's hidden scripts come whole on the command line, unwrapped.
  const std::vector<std::string> hidden = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"};
  const std::vector<std::string> query = {"-NoProfile", "-NonInteractive", "-Command"};
  auto given = [&](const std::vector<std::string>& form) {
    return args.size() == form.size() + 2 && std::equal(form.begin(), form.end(), args.begin() + 1);
  };
  std::optional<std::string> script;
  if (given(hidden) || given(query)) {
    script = args.back();
  } else if (given(want)) {
    auto wrapped = base::ReadFile(args[5]);
    if (!wrapped) return fail(67, "read script: " + wrapped.error().Message());
    script = service::network::undiagnosedPowerShellScript(*wrapped);
    if (!script) return fail(65, "script is not wrapped by the runner");
  } else {
    return fail(64, "unexpected arguments");
  }
  const char* plan_path = std::getenv("ORMEL_SCRIPTHOST_PLAN");
  if (!plan_path || !*plan_path) return 0;
  auto text = base::ReadFile(plan_path);
  if (!text) return fail(66, "read plan: " + text.error().Message());
  auto plan = base::Parse(*text);
  if (!plan || !plan->is_object()) return fail(66, "plan is not a JSON object");
  if (auto rec = plan->find("record"); rec != plan->end() && rec->is_string()) {
    int fd = ::open(rec->get<std::string>().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(66, "open record");
    base::Json line = {{"script", *script}};
    writeAll(fd, base::Dump(line) + "\n");
    ::close(fd);
  }
  auto rules = plan->find("rules");
  if (rules == plan->end() || !rules->is_array()) return 0;
  for (const auto& r : *rules) {
    std::string match = r.value("match", "");
    if (!match.empty() && script->find(match) == std::string::npos) continue;
    writeAll(1, r.value("stdout", ""));
    writeAll(2, r.value("stderr", ""));
    if (int64_t ms = r.value("delay_ms", int64_t{0}); ms > 0) {
      (void)base::RealClock().Sleep(base::Background(), base::MillisDuration(ms));
    }
    return r.value("exit", 0);
  }
  return 0;
}
