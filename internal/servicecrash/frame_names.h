#pragma once
// Names for the places a crash record or a live stack holds: the symbol as linked and the
// source file and line, read from the module's own symbol and line tables (or its separate
// debug file) with elfutils. This runs off the signal path: when a record is reported, or
// when a live stack is taken.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ormel::servicecrash {

struct FrameName {
  std::string Symbol;  // as linked (mangled); empty when the module has no symbol there
  std::string File;    // the source file as the build named it; empty when no line is known
  int64_t Line = 0;
};

// The modules opened so far stay open until the object goes. Not for use by two threads at
// once.
class ModuleNames {
 public:
  ModuleNames();
  ~ModuleNames();
  ModuleNames(const ModuleNames&) = delete;
  ModuleNames& operator=(const ModuleNames&) = delete;

  // The name of the place at offset (from the start of the module's mapping, as dladdr's
  // base gives it) in the module at path. exact: the address is the instruction itself;
  // otherwise it is a return address, and the call before it is named. buildID (lower-case
  // hex), when not empty, is the build id of the file that ran: a file at path with another
  // one (replaced since) names nothing. None when the module cannot be read or knows nothing
  // there.
  std::optional<FrameName> Lookup(const std::string& path, uint64_t offset, bool exact, std::string_view buildID = {});

 private:
  struct module;
  module* open(const std::string& path);
  struct impl;
  std::unique_ptr<impl> impl_;
};

// A crash record (crash_run.h) with every raw place whose module can be read named: its
// call line gets the symbol, its location line the source file and line when they are
// known. Everything else, records already named among them, stays as it was.
std::string NameFrames(std::string_view record);

}  // namespace ormel::servicecrash
