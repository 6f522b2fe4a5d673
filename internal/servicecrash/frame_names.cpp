#include "internal/servicecrash/frame_names.h"

#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <map>
#include <vector>

#include "internal/base/text.h"
#include "internal/servicecrash/crash_run.h"

namespace ormel::servicecrash {

namespace {

char* g_debuginfoPath = nullptr;

// Whether the file at fd is a debug file of the build the id names.
bool debugFileOf(int fd, const unsigned char* id, int idBytes) {
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (elf == nullptr) return false;
  const void* got = nullptr;
  const ssize_t n = dwelf_elf_gnu_build_id(elf, &got);
  const bool same = n == idBytes && std::memcmp(got, id, static_cast<size_t>(n)) == 0;
  elf_end(elf);
  return same;
}

// The module's separate debug file, from this machine only: by its build id under the debug
// folder, else by the name its debug link gives, beside it, in its .debug folder or under the
// debug folder, and only when that file is of the same build. libdw's standard search would
// also ask the debug servers DEBUGINFOD_URLS names: the build ids of what ran would leave the
// machine, and the reader (a start's replay among them) would wait for their answers.
int findLocalDebuginfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base, const char* file,
                       const char* debuglink, GElf_Word crc, char** debugFile) {
  int fd = dwfl_build_id_find_debuginfo(mod, userdata, modname, base, file, debuglink, crc, debugFile);
  if (fd >= 0 || debuglink == nullptr || file == nullptr) return fd;
  const unsigned char* id = nullptr;
  GElf_Addr noteAt = 0;
  const int idBytes = dwfl_module_build_id(mod, &id, &noteAt);
  if (idBytes <= 0) return -1;  // nothing to tell a debug file of this build from another's
  const std::string path = file;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return -1;
  const std::string dir = path.substr(0, slash);
  for (const std::string& candidate : {dir + "/" + debuglink, dir + "/.debug/" + debuglink, "/usr/lib/debug" + dir + "/" + debuglink}) {
    if (candidate == path) continue;
    fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && debugFileOf(fd, id, idBytes)) {
      *debugFile = ::strdup(candidate.c_str());
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// Offline: the modules are read from their files, at their own addresses.
const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_build_id_find_elf,
    .find_debuginfo = findLocalDebuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = &g_debuginfoPath,
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A raw location line "\t<module>:0 +0x<hex>[ (faulting instruction)]".
struct rawPlace {
  std::string module;
  uint64_t offset = 0;
  bool exact = false;
  std::string offsetText;  // "+0x..." as written
};

std::optional<rawPlace> parseRawPlace(std::string_view line) {
  if (line.empty() || (line[0] != '\t' && line[0] != ' ')) return std::nullopt;
  std::string loc = base::TrimSpace(line);
  rawPlace p;
  std::string_view rest = loc;
  if (rest.ends_with(kFaultingSuffix)) {
    p.exact = true;
    rest.remove_suffix(kFaultingSuffix.size());
  }
  size_t plus = rest.rfind(" +0x");
  if (plus == std::string_view::npos) return std::nullopt;
  std::string_view hex = rest.substr(plus + 4);
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), p.offset, 16);
  if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  std::string_view where = rest.substr(0, plus);
  if (!where.ends_with(":0")) return std::nullopt;  // already named with a line
  where.remove_suffix(2);
  if (where.empty() || where[0] != '/') return std::nullopt;
  p.module = std::string(where);
  p.offsetText = std::string(rest.substr(plus + 1));
  return p;
}

// The compiler moves the rarely run part of a function (a throw, an abort) into a symbol of
// its own, "<name>.cold" or "<name>.cold.<n>"; it is still that function.
std::string functionOf(std::string_view symbol) {
  size_t cold = symbol.find(".cold");
  if (cold != std::string_view::npos && cold > 0) {
    std::string_view rest = symbol.substr(cold + 5);
    if (rest.empty() || (rest[0] == '.' && rest.size() > 1 && rest.find_first_not_of("0123456789", 1) == std::string_view::npos)) {
      return std::string(symbol.substr(0, cold));
    }
  }
  return std::string(symbol);
}

}  // namespace

struct ModuleNames::module {
  Dwfl* dwfl = nullptr;
  Dwfl_Module* mod = nullptr;
  // The module's address of the start of its mapping: offsets count from there.
  GElf_Addr mapStart = 0;
  GElf_Addr bias = 0;
  std::string buildID;  // lower-case hex; empty when the file has none
};

struct ModuleNames::impl {
  std::map<std::string, module> modules;  // a module that could not be read has no dwfl
};

ModuleNames::ModuleNames() : impl_(std::make_unique<impl>()) {}

ModuleNames::~ModuleNames() {
  for (auto& [path, m] : impl_->modules) {
    if (m.dwfl != nullptr) dwfl_end(m.dwfl);
  }
}

ModuleNames::module* ModuleNames::open(const std::string& path) {
  auto [it, fresh] = impl_->modules.try_emplace(path);
  module& m = it->second;
  if (!fresh) return m.dwfl != nullptr ? &m : nullptr;
  // One session per module: each is reported at its own addresses, which would overlap.
  // The path comes from a record: only a regular file is read, and opening never waits.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  Dwfl* dwfl = dwfl_begin(&kCallbacks);
  if (dwfl == nullptr) {
    ::close(fd);
    return nullptr;
  }
  dwfl_report_begin(dwfl);
  Dwfl_Module* mod = dwfl_report_elf(dwfl, path.c_str(), path.c_str(), fd, 0, false);  // takes fd when it succeeds
  if (mod == nullptr) ::close(fd);
  dwfl_report_end(dwfl, nullptr, nullptr);
  GElf_Addr bias = 0;
  Elf* elf = mod != nullptr ? dwfl_module_getelf(mod, &bias) : nullptr;
  size_t phnum = 0;
  if (elf == nullptr || elf_getphdrnum(elf, &phnum) != 0) {
    dwfl_end(dwfl);
    return nullptr;
  }
  // The mapping starts at the page of the first loaded segment (the ELF header's).
  bool found = false;
  GElf_Addr first = 0;
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD) continue;
    if (!found || ph.p_vaddr < first) first = ph.p_vaddr;
    found = true;
  }
  if (!found) {
    dwfl_end(dwfl);
    return nullptr;
  }
  const unsigned char* bits = nullptr;
  GElf_Addr noteAt = 0;
  int idBytes = dwfl_module_build_id(mod, &bits, &noteAt);
  for (int i = 0; i < idBytes; ++i) {
    m.buildID += "0123456789abcdef"[bits[i] >> 4];
    m.buildID += "0123456789abcdef"[bits[i] & 0xf];
  }
  m.dwfl = dwfl;
  m.mod = mod;
  m.mapStart = first & ~GElf_Addr(0xfff);
  m.bias = bias;
  return &m;
}

std::optional<FrameName> ModuleNames::Lookup(const std::string& path, uint64_t offset, bool exact, std::string_view buildID) {
  module* m = open(path);
  if (m == nullptr) return std::nullopt;
  if (!buildID.empty() && buildID != m->buildID) return std::nullopt;
  if (!exact && offset == 0) return std::nullopt;
  // A return address may be the first byte after a function whose last instruction is a
  // call that never returns: the call itself is the byte before.
  const Dwarf_Addr addr = m->mapStart + offset - (exact ? 0 : 1) + m->bias;
  FrameName name;
  if (const char* sym = dwfl_module_addrname(m->mod, addr); sym != nullptr) name.Symbol = functionOf(sym);
  if (Dwfl_Line* line = dwfl_module_getsrc(m->mod, addr); line != nullptr) {
    int lineno = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr); file != nullptr && lineno > 0) {
      name.File = file;
      name.Line = lineno;
    }
  }
  if (name.Symbol.empty() && name.File.empty()) return std::nullopt;
  return name;
}

std::string NameFrames(std::string_view record) {
  ModuleNames names;
  std::vector<std::string> lines = base::Split(std::string(record), "\n");
  // "build-id <hex> <path>": the file that ran.
  std::map<std::string, std::string, std::less<>> buildIDs;
  for (const auto& line : lines) {
    if (!startsWith(line, kBuildIDPrefix)) continue;
    std::string_view rest = std::string_view(line).substr(kBuildIDPrefix.size());
    size_t space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    buildIDs[std::string(rest.substr(space + 1))] = std::string(rest.substr(0, space));
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    auto place = parseRawPlace(lines[i]);
    if (!place) continue;
    auto id = buildIDs.find(place->module);
    auto name = names.Lookup(place->module, place->offset, place->exact, id != buildIDs.end() ? id->second : std::string_view());
    if (!name) continue;
    std::string& call = lines[i - 1];
    size_t paren = call.rfind('(');
    if (!name->Symbol.empty() && paren != std::string::npos && !call.empty() && call[0] != '\t' && call[0] != ' ') {
      const bool started = startsWith(call, kStartedByPrefix);
      call = std::string(started ? kStartedByPrefix : "") + name->Symbol + "(...)";
    }
    if (!name->File.empty()) {
      lines[i] = "\t" + name->File + ":" + std::to_string(name->Line) + " " + place->offsetText +
                 (place->exact ? std::string(kFaultingSuffix) : std::string());
    }
  }
  std::string out;
  out.reserve(record.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace ormel::servicecrash
