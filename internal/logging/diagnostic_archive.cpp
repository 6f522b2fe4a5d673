/*
 * Builds an in-memory zip from diagnostics files and a metadata object. Lines from the files are
 * merged and sorted by time, while the metadata is cut down to an allow list and redacted. The
 * archive is then built with every line, and if that is too large a binary search finds how many
 * of the oldest lines to leave out. Each trial is a complete zip, because the compressed size is
 * known only after compression.
 */
#include "internal/logging/diagnostic_archive.h"

#include <zip.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string_view>

#include "internal/base/json.h"
#include "internal/logging/redact.h"

namespace ormel::logging {

const base::Error ErrDiagnosticMetadataTooLarge = base::errors::New("diagnostic metadata exceeds archive limit");

namespace {

// An allow list: a metadata key not named here is dropped without an error, so a new field has to
// be added here to reach the archive.
constexpr std::array<std::string_view, 11> kMetadataKeys = {
    "product", "platform", "channel", "version", "build", "os_version",
    "device_model", "language", "timezone", "connection_state", "switches"};

constexpr std::array<std::string_view, 10> kSwitchNames = {
    "kill_switch", "allow_lan", "keep_connected", "auto_select", "auto_connect",
    "start_on_boot", "start_minimized", "diagnostics_upload_enabled", "usage_analytics_enabled",
    "crash_reports_enabled"};

base::Error zipError(std::string_view what, zip_error_t* ze) {
  return base::errors::Errorf("build diagnostic archive: {}: {}", what, zip_error_strerror(ze));
}

base::Error zipError(std::string_view what, zip_t* za) { return zipError(what, zip_get_error(za)); }

// The DOS epoch, 1980-01-01 00:00: the archive records no modification time, and zero is
// not a date libzip can keep.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;

// Adds one Deflate member without a modification time of its own.
base::Error addMember(zip_t* za, const char* name, const std::string& data) {
  // The source refers to data without copying it (the last argument is 0), and libzip reads it
  // only in zip_close, so the string must outlive that call.
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (!src) return zipError(name, za);
  zip_int64_t idx = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // libzip takes over the source only when the add succeeds; after a failure it still belongs to
    // this function.
    zip_source_free(src);
    return zipError(name, za);
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0) return zipError(name, za);
  if (zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0) return zipError(name, za);
  return {};
}

}  // namespace

namespace detail {

nlohmann::json diagnosticSwitches(const nlohmann::json& value) {
  nlohmann::json out = nlohmann::json::object();
  if (!value.is_object()) return out;
  for (auto name : kSwitchNames) {
    auto it = value.find(std::string(name));
    if (it != value.end() && it->is_boolean()) out[std::string(name)] = *it;
  }
  return out;
}

base::Result<std::string> diagnosticMetadataLine(const nlohmann::json& metadata) {
  nlohmann::json filtered = nlohmann::json::object();
  if (metadata.is_object()) {
    for (auto key : kMetadataKeys) {
      auto it = metadata.find(std::string(key));
      if (it == metadata.end()) continue;
      filtered[std::string(key)] = key == "switches" ? diagnosticSwitches(*it) : *it;
    }
  }
  // Redaction runs on the dumped text after filtering, so values under allowed keys pass through
  // it too.
  return RedactJSONLine(base::Dump(filtered));
}

base::Result<std::string> buildDiagnosticZip(const std::vector<DiagnosticLine>& lines, size_t skip,
                                             const std::string& meta) {
  std::string logs;
  size_t total = 0;
  // The extra byte is the newline: lines of 3 and 5 bytes reserve 10.
  for (size_t i = skip; i < lines.size(); ++i) total += lines[i].line.size() + 1;
  logs.reserve(total);
  for (size_t i = skip; i < lines.size(); ++i) logs.append(lines[i].line).push_back('\n');

  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!out) {
    auto err = zipError("create buffer", &ze);
    zip_error_fini(&ze);
    return base::Fail(err);
  }
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (!za) {
    auto err = zipError("open", &ze);
    zip_error_fini(&ze);
    // A failed open leaves the source with the caller, and outGuard does not exist yet.
    zip_source_free(out);
    return base::Fail(err);
  }
  zip_error_fini(&ze);
  // The buffer source outlives the archive so that its bytes can be read after the close.
  zip_source_keep(out);
  // Releases the extra reference taken above on every return from here; the archive's own
  // reference goes with zip_close or zip_discard.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> outGuard(out, zip_source_free);

  for (auto [name, data] : {std::pair<const char*, const std::string*>{"logs.jsonl", &logs}, {"meta.json", &meta}}) {
    if (auto err = addMember(za, name, *data)) {
      zip_discard(za);
      return base::Fail(err);
    }
  }
  if (zip_close(za) != 0) {
    // The message is read from za, so it is built before the discard. A failed zip_close leaves
    // the archive allocated, which is why the discard is needed.
    auto err = zipError("close", za);
    zip_discard(za);
    return base::Fail(err);
  }

  if (zip_source_open(out) != 0) return base::Fail(zipError("read", zip_source_error(out)));
  std::string bytes;
  // Seeking to the end gives the size, then the read starts over from the front. A failed step or
  // a short read leaves bytes empty, which is reported as an error below; a finished zip is never
  // empty.
  if (zip_source_seek(out, 0, SEEK_END) == 0) {
    zip_int64_t size = zip_source_tell(out);
    if (size > 0 && zip_source_seek(out, 0, SEEK_SET) == 0) {
      bytes.resize(static_cast<size_t>(size));
      zip_int64_t got = zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
      if (got != size) bytes.clear();
    }
  }
  zip_source_close(out);
  if (bytes.empty()) return base::Fail(zipError("read", zip_source_error(out)));
  return bytes;
}

base::Result<std::string> fitDiagnosticArchive(const std::vector<DiagnosticLine>& lines, const std::string& meta,
                                               size_t limit) {
  auto zip = buildDiagnosticZip(lines, 0, meta);
  if (!zip) return zip;
  if (zip->size() <= limit) return zip;

  // The smallest number of oldest lines whose absence brings the archive within the limit.
  size_t lo = 1;
  // Skipping no lines has just failed, so the search covers 1 up to all lines, and it relies on
  // the size falling as more are skipped. With 4 lines where at least 3 must go: mid 2 is too
  // large, lo becomes 3, mid 3 fits, hi becomes 3 and the loop ends.
  size_t hi = lines.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto trial = buildDiagnosticZip(lines, mid, meta);
    if (!trial) return trial;
    if (trial->size() > limit) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Without lines, the archive built first already held the metadata alone, so there is nothing
  // left to drop.
  if (lines.empty()) return base::Fail(ErrDiagnosticMetadataTooLarge);
  // The search keeps only the count, and lo can reach lines.size() without a trial there, so the
  // size is checked once more. If it is still over the limit, the metadata is what does not fit.
  zip = buildDiagnosticZip(lines, lo, meta);
  if (!zip) return zip;
  if (zip->size() <= limit) return zip;
  return base::Fail(ErrDiagnosticMetadataTooLarge);
}

}  // namespace detail

base::Result<std::string> BuildDiagnosticArchive(const std::vector<std::string>& paths,
                                                 const nlohmann::json& metadata, const base::Clock& clock) {
  // One clock reading serves all files, so line ages are judged against the same moment.
  const base::Time now = clock.Now().UTC().StripMonotonic();
  std::vector<detail::DiagnosticLine> lines;
  auto files = RealDiagnosticFiles();
  for (const auto& path : paths) {
    auto read = detail::readDiagnosticLines(*files, path, now);
    if (!read) return base::Fail(read.error());
    for (auto& l : *read) lines.push_back(std::move(l));
  }
  // Fitting drops lines from the front of the vector, so they must be oldest first by then.
  detail::sortDiagnosticLines(lines);
  auto meta = detail::diagnosticMetadataLine(metadata);
  if (!meta) return base::Fail(meta.error());
  return detail::fitDiagnosticArchive(lines, *meta, kDiagnosticArchiveMaxBytes);
}

}  // namespace ormel::logging
