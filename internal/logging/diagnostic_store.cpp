/*
 * Takes records, checks and redacts them, and writes them to a log kept under a byte cap. Record
 * runs the whole path under one lock: drop, validate, encode, redact, check the size, then try
 * appendRecord and fall back to rewrite. The append relies on written_, the store's picture of the
 * file, which a rewrite sets and an append advances; when that picture is missing or doubtful, the
 * file is read and replaced as a whole.
 */
#include "internal/logging/diagnostic_store.h"

#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/logging/diagnostic_lines.h"
#include "internal/logging/redact.h"

namespace ormel::logging {

const base::Error ErrInvalidDiagnosticRecord = base::errors::New("invalid diagnostic level, category or event");
const base::Error ErrDiagnosticLineTooLarge = base::errors::New("diagnostic line exceeds the log size limit");

namespace {

// An append is trusted for at most an hour after a rewrite; then the file is read, trimmed
// to the window and rewritten.
constexpr base::Duration kRewriteEvery = base::hours(1);

bool oneOf(const std::string& s, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (s == o) return true;
  }
  return false;
}

base::Time truncateMillis(base::Time t) {
  // Whole milliseconds, as the encoded line has them: 123,456,789 ns becomes 123,000,000. The time
  // remembered in written_ thus equals the one read back from the file.
  return base::Time::FromUnix(t.Unix(), t.Nanosecond() / 1'000'000 * 1'000'000);
}

}  // namespace

namespace detail {

bool validDiagnosticRecord(const Record& rec) {
  if (!oneOf(rec.Level, {"debug", "info", "warn", "error"})) return false;
  if (!oneOf(rec.Cat, {"ui", "api", "app", "probe", "tunnel", "update", "billing", "connect", "recovery", "policy"})) {
    return false;
  }
  if (rec.Event.empty()) return false;
  for (char c : rec.Event) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

base::Result<std::string> encodeDiagnosticRecord(const Record& rec, base::Time ts) {
  try {
    nlohmann::json obj = nlohmann::json::object();
    obj["ts"] = base::FormatRFC3339Milli(ts.UTC());
    obj["level"] = rec.Level;
    obj["cat"] = rec.Cat;
    obj["event"] = rec.Event;
    if (!rec.ConnID.empty()) obj["conn_id"] = rec.ConnID;
    if (!rec.NodeID.empty()) obj["node_id"] = rec.NodeID;
    if (!rec.ReqID.empty()) obj["req_id"] = rec.ReqID;
    if (!rec.Fields.empty()) obj["fields"] = rec.Fields;
    return base::Dump(obj);
  } catch (const std::exception& e) {
    return base::Fail(base::errors::Errorf("encode diagnostic record: {}", e.what()));
  }
}

}  // namespace detail

DiagnosticStore::DiagnosticStore(Options opts)
    : path_(std::move(opts.path)),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      maxBytes_(opts.max_bytes),
      files_(opts.files ? std::move(opts.files) : RealDiagnosticFiles()) {}

// The clock is kept by reference and must outlive the store.
DiagnosticStore::DiagnosticStore(std::string path, const base::Clock& clock, int64_t maxBytes)
    : DiagnosticStore(Options{.path = std::move(path), .clock = &clock, .max_bytes = maxBytes, .files = nullptr}) {}

void DiagnosticStore::SetVerboseUntil(base::Time t) {
  std::lock_guard lock(mu_);
  verboseUntil_ = t;
}

void DiagnosticStore::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

base::Error DiagnosticStore::Record(const logging::Record& rec) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Wall time only: the window and the order of lines are about the times written.
  const base::Time now = clock_.Now().UTC().StripMonotonic();
  // Comes before validation, so a debug record outside the window is dropped whatever its category
  // or event. Until SetVerboseUntil is called the limit is the zero time and debug is off.
  if (rec.Level == "debug" && !now.Before(verboseUntil_)) return {};
  if (!detail::validDiagnosticRecord(rec)) return ErrInvalidDiagnosticRecord;

  const base::Time ts = truncateMillis(rec.Ts.IsZero() ? now : rec.Ts.UTC().StripMonotonic());
  auto encoded = detail::encodeDiagnosticRecord(rec, ts);
  if (!encoded) return encoded.error();
  // Redacted before the size is measured, because the redacted text is what counts towards the
  // cap.
  auto line = RedactJSONLine(*encoded);
  if (!line) return line.error();

  // A line that alone passes the cap can never be kept; a rewrite would only empty the
  // log, so it is refused and the file stays as it is.
  if (static_cast<int64_t>(line->size()) + 1 > maxBytes_) {
    return base::errors::Errorf("{} ({} bytes, limit {})", ErrDiagnosticLineTooLarge, line->size() + 1, maxBytes_);
  }

  if (appendRecord(ts, *line, now)) return {};
  return rewrite(ts, std::move(*line), now);
}

bool DiagnosticStore::appendRecord(base::Time recTime, const std::string& line, base::Time now) {
  if (written_.size == 0) return false;
  // Equal times may be appended; an earlier one would break the file's time order.
  if (recTime.Before(written_.last)) return false;
  // A clock behind the last trim makes the elapsed time meaningless, and exactly one hour already
  // forces a rewrite.
  if (now.Before(written_.trimmedAt) || now.Sub(written_.trimmedAt) >= kRewriteEvery) return false;
  const int64_t add = static_cast<int64_t>(line.size()) + 1;
  if (written_.size + add > maxBytes_) return false;
  auto size = files_->Size(path_);
  if (!size || *size != written_.size) return false;  // someone else changed the file
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line).push_back('\n');
  // An error converts to true. The rewrite that follows reads back whatever the failed append left
  // in the file.
  if (files_->Append(path_, data)) return false;
  written_.size += add;
  written_.last = recTime;
  return true;
}

base::Error DiagnosticStore::rewrite(base::Time recTime, std::string line, base::Time now) {
  // Forgotten first, so each early return below leaves the state unknown and the next record
  // rewrites again.
  written_ = writeState{};
  auto read = detail::readDiagnosticLines(*files_, path_, now);
  if (!read) return read.error();
  std::vector<detail::DiagnosticLine> lines = std::move(*read);
  // A record older than the window is left out without an error. Pushed last, the new line stays
  // behind those of equal time in the stable sort.
  if (!recTime.Before(now.Add(-detail::kRetention))) lines.push_back({recTime, std::move(line)});
  detail::sortDiagnosticLines(lines);

  // The newest lines that fit, walking back from the newest. A line too long to fit on its
  // own is passed over rather than ending the walk, so one such line cannot empty the log.
  size_t first = lines.size();
  int64_t total = 0;
  std::vector<bool> keep(lines.size(), false);
  for (size_t i = lines.size(); i-- > 0;) {
    const int64_t len = static_cast<int64_t>(lines[i].line.size()) + 1;
    if (len > maxBytes_) continue;
    // Ending here keeps a run of the newest lines, broken only by oversized ones: with 50 bytes
    // left, a 93-byte line stops the walk even if an older 40-byte one would fit.
    if (total + len > maxBytes_) break;
    total += len;
    keep[i] = true;
    first = i;
  }

  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) {
    if (auto err = files_->MkdirAll(dir)) return err;
  }
  auto temp = files_->CreateTemp(dir);
  if (!temp) return temp.error();
  const std::string tempName = (*temp)->Name();
  // Runs on every way out from here. After a successful rename the temporary name is gone, and
  // removing a missing file counts as success.
  struct removeTemp {
    DiagnosticFiles& files;
    const std::string& name;
    ~removeTemp() { files.Remove(name); }
  } cleanup{*files_, tempName};

  std::string data;
  data.reserve(static_cast<size_t>(total));
  base::Time newest;
  bool any = false;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!keep[i]) continue;
    data.append(lines[i].line).push_back('\n');
    newest = lines[i].ts;
    any = true;
  }
  if (auto err = (*temp)->Write(data)) {
    (*temp)->Close();
    return err;
  }
  if (auto err = (*temp)->Close()) return err;
  if (auto err = files_->Replace(tempName, path_)) return err;

  // An empty file or a failed size query leaves written_ unknown, so the next record takes the
  // rewrite path.
  if (any) {
    if (auto size = files_->Size(path_)) written_ = writeState{*size, newest, now};
  }
  return {};
}

}  // namespace ormel::logging
