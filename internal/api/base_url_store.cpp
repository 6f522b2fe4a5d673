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
  if (file_.has_parent_path() && base::MkdirAll(file_.parent_path(), 0700)) return;
  (void)base::WriteStateFile(file_, url + "\n", 0600);
}

}  // namespace ormel::api
