// ormel-testinstaller: stands in for a downloaded installer in tests. It records how it was
// started and ends: one JSON line {"argv0", "args", "cwd"} appended to the file that
// ORMEL_TEST_INSTALLER_RECORD names, else to installer-record.jsonl in its working folder.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  nlohmann::ordered_json rec;
  rec["argv0"] = argc > 0 ? argv[0] : "";
  rec["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) rec["args"].push_back(argv[i]);
  char cwd[PATH_MAX];
  rec["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  const char* target = std::getenv("ORMEL_TEST_INSTALLER_RECORD");
  std::string path = target && *target ? target : "installer-record.jsonl";
  std::string line = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 1;
}
