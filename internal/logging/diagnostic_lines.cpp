/*
 * Turns a diagnostics file back into dated, redacted lines and orders them by time. The file is
 * read in chunks and cut at line feeds; a line split across chunks is gathered before it is
 * judged. Lines that are blank, fail redaction or carry no usable time are left out without an
 * error, so one damaged line does not cost the rest.
 */
#include "internal/logging/diagnostic_lines.h"

#include <algorithm>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/logging/redact.h"

namespace ormel::logging::detail {
namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

base::Result<std::vector<DiagnosticLine>> readDiagnosticLines(DiagnosticFiles& files, const std::string& path,
                                                              base::Time now) {
  std::vector<DiagnosticLine> out;
  if (path.empty()) return out;
  auto reader = files.OpenRead(path);
  if (!reader) {
    if (base::IsNotExist(reader.error())) return out;
    return base::Fail(reader.error());
  }

  const base::Time oldest = now.Add(-kRetention);
  const base::Time newest = now.Add(kFutureSlack);
  auto take = [&](std::string_view line) {
    if (line.empty() || blank(line)) return;
    std::string tsText;
    auto redacted = redactJSONLine(line, &tsText);
    if (!redacted) return;
    auto ts = base::ParseRFC3339(tsText);
    if (!ts) return;
    // Both ends are inclusive: a line exactly seven days old is kept.
    if (ts->Before(oldest) || ts->After(newest)) return;
    out.push_back(DiagnosticLine{ts->UTC(), std::move(*redacted)});
  };

  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  std::string line;
  bool skipping = false;  // inside a line that has grown past the limit
  for (;;) {
    auto n = (*reader)->Read(buf.get(), kReadBuffer);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.get(), *n);
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view piece = chunk.substr(0, lf);
      if (!skipping) {
        // The line feed counts towards the limit.
        size_t len = line.size() + piece.size() + (lf == std::string_view::npos ? 0 : 1);
        // With its line feed, a line of 4,999,999 bytes makes 5,000,000 and is kept; one byte more
        // is skipped. Checking each piece before appending bounds the memory a line can take.
        if (len > kMaxReadLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      // No line feed yet: what was gathered, or the skipping state, carries over to the next
      // chunk.
      if (lf == std::string_view::npos) break;
      if (!skipping) take(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!skipping) take(line);  // the last line may lack its line feed
  return out;
}

void sortDiagnosticLines(std::vector<DiagnosticLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const DiagnosticLine& a, const DiagnosticLine& b) { return a.ts.Before(b.ts); });
}

}  // namespace ormel::logging::detail
