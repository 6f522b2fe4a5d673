/*
 * Hands a URL or a file path to an external program that opens it, without reporting that
 * program's exit status. Both entry points check or normalise their argument and then share one
 * launch step, which discards the program's output and sees to it that the exited process is
 * collected.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/process.h"
#include "internal/base/sync.h"
#include "internal/platform/opener.h"

namespace ormel::platform {

const base::Error ErrOptionLikeArgument = base::errors::New("refusing to pass an option-like argument to the opener");

namespace {

class ProgramOpener final : public Opener {
 public:
  explicit ProgramOpener(std::string program) : program_(std::move(program)) {}

  base::Error OpenURL(std::string_view url) override {
    // The program would read a leading '-' as an option, not as a target.
    if (url.empty() || url.front() == '-') return ErrOptionLikeArgument;
    return start(std::string(url));
  }

  base::Error RevealPath(std::string_view path) override {
    std::error_code ec;
    // An absolute path starts with '/', so a file named "-x" cannot be read as an option here.
    std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec || abs.empty()) return base::errors::Errorf("reveal {}: {}", std::string(path), ec.message());
    return start(abs.string());
  }

 private:
  base::Error start(std::string target) {
    base::ProcessOptions opts;
    opts.std_out = base::Output::Discard();
    opts.std_err = base::Output::Discard();
    auto p = base::Process::Start(base::Background(), {program_, std::move(target)}, std::move(opts));
    if (!p) return p.error();
    std::shared_ptr<base::Process> proc(std::move(*p));
    // Reaped here rather than dropped: dropping a Process that runs kills its group.
    if (!waits_.Go([proc] { (void)proc->Wait(); })) (void)proc->Wait();
    return {};
  }

  const std::string program_;
  base::TaskGroup waits_;  // last: joined before the program name goes
};

}  // namespace

std::shared_ptr<Opener> SystemOpener() {
  // Never deleted, so the task group is not joined at program exit, where an opener still running
  // would hold it up.
  static auto* opener = new std::shared_ptr<Opener>(std::make_shared<ProgramOpener>("xdg-open"));
  return *opener;
}

std::shared_ptr<Opener> NewProgramOpener(std::string program) { return std::make_shared<ProgramOpener>(std::move(program)); }

}  // namespace ormel::platform
