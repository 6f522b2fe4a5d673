// The main of every test program: GoogleTest's own, with two options for running a group of
// tests in one start of the program (the test command runs them so: a sanitized program's start
// and its leak check at exit cost more than most of its tests).
//
// `--ormel_test_timeout=<seconds>` bounds each test: one still running past it is named and the
// program aborts, as a test of its own would have been killed by CTest's limit.
// `--ormel_tally` appends, at the end, one line to the file `ORMEL_TEST_TALLY` names:
// "<program> passed P skipped S failed F". Only the flag's own process writes it (a test
// program a test starts inherits the environment, not the flag).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The running test's name, for the alarm handler: written before the alarm is armed.
char gRunning[512];
unsigned gTimeoutSeconds = 0;

void onTimeout(int) {
  const char head[] = "\n*** test did not end within its time limit: ";
  (void)!::write(STDERR_FILENO, head, sizeof head - 1);
  (void)!::write(STDERR_FILENO, gRunning, std::strlen(gRunning));
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

class TimeLimit : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::snprintf(gRunning, sizeof gRunning, "%s.%s", info.test_suite_name(), info.name());
    ::alarm(gTimeoutSeconds);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }
};

class Tally : public ::testing::EmptyTestEventListener {
 public:
  explicit Tally(std::string program) : program_(std::move(program)) {}

 private:
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    const char* path = std::getenv("ORMEL_TEST_TALLY");
    if (!path || !*path) return;
    std::string line = program_ + " passed " + std::to_string(unit.successful_test_count()) + " skipped " +
                       std::to_string(unit.skipped_test_count()) + " failed " +
                       std::to_string(unit.failed_test_count()) + "\n";
    // One short write with O_APPEND: groups ending side by side never interleave within a line.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  std::string program_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool tally = false;
  for (int i = 1; i < argc; ++i) {
    constexpr const char kTimeout[] = "--ormel_test_timeout=";
    if (std::strncmp(argv[i], kTimeout, sizeof kTimeout - 1) == 0)
      gTimeoutSeconds = static_cast<unsigned>(std::strtoul(argv[i] + sizeof kTimeout - 1, nullptr, 10));
    if (std::strcmp(argv[i], "--ormel_tally") == 0) tally = true;
  }
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  if (gTimeoutSeconds > 0) {
    std::signal(SIGALRM, onTimeout);
    listeners.Append(new TimeLimit);
  }
  if (tally) listeners.Append(new Tally(std::filesystem::path(argv[0]).filename().string()));
  return RUN_ALL_TESTS();
}
