/*
 * Keeps one base URL in a text file between runs, treating a failed read or write as something the
 * caller can go on without.
 */
#include "internal/api/base_url_store.h"

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ormel::api {

std::string FileBaseURLStore::LoadBaseURL() {
  auto text = base::ReadStateFile(file_);
  if (!text) return {};
  return base::TrimSpace(*text);
}

void FileBaseURLStore::SaveBaseURL(const std::string& url) {
  base::Error e;
  if (file_.has_parent_path()) e = base::MkdirAll(file_.parent_path(), 0700);
  // Skipped after a folder error, so the log names the first failure.
  if (!e) e = base::WriteStateFile(file_, url + "\n", 0600);
  if (e && log_) log_("api base url save failed: " + e.Message());
}

}  // namespace ormel::api
