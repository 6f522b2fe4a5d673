#pragma once
// Handing a web address to the user's browser and showing a folder in the file manager.
//
// Windows: "rundll32.exe" with "url.dll,FileProtocolHandler" and the address, and "explorer"
// with the path, each started without waiting for it.
//
// Linux stand-in: the desktop's opener, xdg-open, with the address or the path as its one
// argument, started from an argument vector (never through a shell) and not waited for; the
// child is reaped in the background. xdg-open takes any argument that begins with "-" as an
// option, so an address that does is refused and a path is made absolute first.
//
// Fake form (FakeOpener): records what it was asked to open, with a failure switch.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the opener for the address; the error of starting it, else nothing.
  virtual base::Error OpenURL(std::string_view url) = 0;
  // Starts the file manager on the path; the error of starting it, else nothing.
  virtual base::Error RevealPath(std::string_view path) = 0;
};

// "refusing to pass an option-like argument to the opener"
extern const base::Error ErrOptionLikeArgument;

// The desktop's opener. The instance is never destroyed, so the end of the program never waits
// for a browser that xdg-open became.
std::shared_ptr<Opener> SystemOpener();

// An opener over another program (tests: a stub that records its arguments). Destroying it
// waits for the children it started.
std::shared_ptr<Opener> NewProgramOpener(std::string program);

class FakeOpener final : public Opener {
 public:
  base::Error OpenURL(std::string_view url) override;
  base::Error RevealPath(std::string_view path) override;

  // Later calls fail with err (nothing to stop failing).
  void Fail(base::Error err);
  std::vector<std::string> URLs() const;
  std::vector<std::string> Paths() const;

 private:
  mutable std::mutex mu_;
  base::Error fail_;
  std::vector<std::string> urls_;
  std::vector<std::string> paths_;
};

}  // namespace ormel::platform
