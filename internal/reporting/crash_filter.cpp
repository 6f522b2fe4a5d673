// The crash reporter's free steps: scrubbing, sampling, fingerprints, tail redaction, the
// budget day and the replay parser of a crash output.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/logging/redact.h"
#include "internal/reporting/crash_reporter.h"

namespace ormel::reporting {

namespace {

// In bytes. redactCrashTail applies it to the input, keeping the end, and again to the result,
// keeping the start.
constexpr size_t kTailLimit = 32'768;
constexpr std::string_view kFallbackHeadline = "fatal runtime crash (no failure line in the crash output)";

// What may follow a scheme or a home folder: anything but white space, quotes and angle
// brackets.
bool runChar(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v':
    case '"':
    case '\'':
    case '<':
    case '>':
      return false;
    default:
      return true;
  }
}

// Counts run characters from the given place on; a start at the end of the text gives 0.
size_t runLength(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && runChar(s[i])) ++i;
  return i - from;
}

// Only the text is folded, and only for ASCII, so the prefix must be given in lower case. The
// start must not lie past the end of the text, or the unsigned subtraction wraps round.
bool prefixFold(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// "http://" or "https://" in any letter case, then at least one run character.
size_t urlAt(std::string_view s, size_t i) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (prefixFold(s, i, scheme)) {
      size_t n = runLength(s, i + scheme.size());
      if (n > 0) return scheme.size() + n;
    }
  }
  return 0;
}

// "/home/", "/Users/", "/root/" or "/tmp/" (as written), then at least one run character.
size_t homePathAt(std::string_view s, size_t i) {
  for (std::string_view folder : {"/home/", "/Users/", "/root/", "/tmp/"}) {
    if (s.substr(i, folder.size()) == folder) {
      size_t n = runLength(s, i + folder.size());
      if (n > 0) return folder.size() + n;
    }
  }
  return 0;
}

template <class Match>
std::string replaceAll(std::string_view s, Match match, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t n = match(s, i); n > 0) {
      out += with;
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Backslashes count as separators on every platform, since a path may come from a Windows build. A
// path that ends in a separator gives an empty name.
std::string lastPathElement(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool threadHeader(std::string_view line) {
  return startsWith(line, servicecrash::kThreadHeaderPrefix) && !line.empty() && line.back() == ':';
}

}  // namespace

// Compares exactly, letter case included; a new non-fatal category has to be added to this list to
// be recognised.
bool nonFatalCategory(std::string_view category) {
  for (std::string_view c : {"decode_error", "state_invariant", "storekit_error", "billing_error", "tunnel_abnormal_exit", "app_hang"}) {
    if (category == c) return true;
  }
  return false;
}

void scrubStack(crashevent::Stacktrace& st) {
  for (auto& f : st.Frames) {
    f.AbsPath.clear();
    f.Filename = lastPathElement(f.Filename);
    f.PreContext.clear();
    f.ContextLine.clear();
    f.PostContext.clear();
    f.Vars = nullptr;
  }
}

std::string scrubCrashText(std::string_view text) {
  std::string urls = replaceAll(text, urlAt, "[url]");
  return replaceAll(urls, homePathAt, "[path]");
}

// Works in place and goes down through arrays and objects. Object keys, numbers, booleans and null
// stay as they are.
void scrubCrashValue(base::Json& v) {
  if (v.is_string()) {
    v = scrubCrashText(v.get_ref<const std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) scrubCrashValue(item);
  }
}

bool crashSample(double rate, const RandomSource& random) { return sample(rate, random); }

// Hashes the category, the outermost exception's type and its innermost frame, for instance
// "decode_error|E|api.Decode". Message and line number stay out, so failures that differ only in
// those share a fingerprint.
std::string crashFingerprint(const crashevent::Event& e) {
  std::string text;
  if (auto it = e.Tags.find("category"); it != e.Tags.end()) text = it->second;
  if (!e.Exceptions.empty()) {
    const auto& x = e.Exceptions.back();
    text += "|" + x.Type;
    if (x.Stack && !x.Stack->Frames.empty()) {
      const auto& f = x.Stack->Frames.back();
      text += "|" + f.Module + "." + f.Function;
    }
  }
  return base::Sha256Hex(text);
}

// The redactor takes a JSON log line, so the text is wrapped as its "message" and read back
// afterwards. A failure on the way returns an empty string, never the unredacted text.
std::string redactCrashTail(std::string_view payload) {
  if (payload.size() > kTailLimit) payload = payload.substr(payload.size() - kTailLimit);
  // Must follow the cut, which can split a multi-byte character; the stray bytes are dropped.
  std::string text = base::ToValidUTF8(payload, "");
  auto line = logging::RedactJSONLine(base::Dump(base::Json{{"message", text}}));
  if (!line) return {};
  auto doc = base::Parse(*line);
  if (!doc || !doc->is_object() || !doc->contains("message") || !(*doc)["message"].is_string()) return {};
  std::string out = scrubCrashText((*doc)["message"].get_ref<const std::string&>());
  if (out.size() > kTailLimit) out = base::ToValidUTF8(std::string_view(out).substr(0, kTailLimit), "");
  return out;
}

// Zero padding makes the text order of the results the order of the days.
std::string crashLimitDay(base::Time t) {
  base::CivilTime c = base::ToCivil(t.In(8 * 3600));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Reads the tail twice: first for the headline, then for the first thread block that yields a
// frame. Within a block a function line waits in pending until an indented line gives its place.
crashevent::Event runtimeFatalEvent(std::string_view tail) {
  const std::string text = base::ToValidUTF8(tail, "");
  std::vector<std::string> lines = base::Split(text, "\n");

  std::string headline(kFallbackHeadline);
  for (const auto& l : lines) {
    if (startsWith(l, servicecrash::kUncaughtExceptionMarker) || startsWith(l, servicecrash::kFatalSignalMarker)) {
      headline = l;
      break;
    }
  }

  std::vector<crashevent::Frame> frames;
  std::optional<std::string> pending;
  bool open = false;
  for (const auto& raw : lines) {
    std::string_view line = raw;
    if (threadHeader(line)) {
      // A later header ends the scan only once frames exist; a block that gave none gives way to
      // the next.
      if (open && !frames.empty()) break;
      open = true;
      pending.reset();
      continue;
    }
    if (!open) continue;
    if (!line.empty() && (line[0] == '\t' || line[0] == ' ')) {
      std::string loc = base::TrimSpace(line);
      // The offset goes first, so that the last colon is the one before the line number.
      // "/src/g.cpp:7 +0x10" gives 7, and the drive colon of "C:\src\a.cpp:12" does no harm.
      if (size_t off = loc.rfind(" +0x"); off != std::string::npos) loc.resize(off);
      size_t colon = loc.rfind(':');
      if (colon == std::string::npos || !pending) continue;
      std::string_view num = std::string_view(loc).substr(colon + 1);
      int64_t lineno = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), lineno);
      if (num.empty() || ec != std::errc() || end != num.data() + num.size()) continue;
      crashevent::Frame f;
      f.Function = *pending;
      f.Filename = lastPathElement(loc.substr(0, colon));
      f.Lineno = lineno;
      f.InApp = true;
      frames.push_back(std::move(f));
      // One name takes one place, so a further indented line without a new name adds no frame.
      pending.reset();
      continue;
    }
    // The last parenthesis starts the argument list, so a name that contains parentheses itself
    // stays whole.
    size_t paren = line.rfind('(');
    if (paren == std::string_view::npos || paren == 0 || startsWith(line, servicecrash::kStartedByPrefix)) continue;
    // The crash output names symbols as linked.
    pending = crashevent::Demangle(std::string(line.substr(0, paren)));
  }
  // The output lists the innermost call first, while Stacktrace wants it last.
  std::reverse(frames.begin(), frames.end());

  crashevent::Event e;
  e.Level = "fatal";
  crashevent::Exception x;
  x.Type = "runtime_panic";
  x.Value = headline;
  x.Stack = crashevent::Stacktrace{std::move(frames)};
  e.Exceptions.push_back(std::move(x));
  // Holds the bytes as given, not the cleaned copy that was parsed.
  e.Attachments.push_back({"app_tail.log", "text/plain", std::string(tail)});
  return e;
}

}  // namespace ormel::reporting
