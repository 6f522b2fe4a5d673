#pragma once
// The two redactors. Nothing that identifies the user, their account, their servers or
// their payments may reach a diagnostics file, an export, a crash report or an upload.
// Both are safe to call from any number of threads; the patterns are compiled once.

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace ormel::logging {

// The four ways a line can be refused.
extern const base::Error ErrLineNotUTF8;         // "diagnostic line is not UTF-8"
extern const base::Error ErrLineNotObject;       // "diagnostic line is not a JSON object"
extern const base::Error ErrLineTrailing;        // "diagnostic line contains trailing content"
extern const base::Error ErrLineTooDeep;         // "diagnostic nesting exceeds 16 levels"

// Checks and redacts one JSON object line: values under sensitive keys are dropped, and
// sensitive patterns in every remaining string are rewritten. The result is compact JSON
// with the members of every object in ascending byte order of their keys, numbers as they
// were written, and no line feed.
base::Result<std::string> RedactJSONLine(std::string_view line);

// Redacts plain text (the support log's lines).
std::string Redact(std::string_view text);

namespace detail {
// Exposed for tests of the key rules and the string steps.
bool sensitiveDiagnosticKey(std::string_view key);
std::string redactDiagnosticString(std::string_view text, std::string_view key);
// RedactJSONLine that also hands back the redacted line's top-level "ts" text ("" when it
// has none), so a reader need not decode the line twice.
base::Result<std::string> redactJSONLine(std::string_view line, std::string* ts);
}  // namespace detail

}  // namespace ormel::logging
