#pragma once
// Where the client keeps the base URL that worked, across runs.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ormel::api {

class BaseURLStore {
 public:
  virtual ~BaseURLStore() = default;
  // The stored base URL text, "" when there is none.
  virtual std::string LoadBaseURL() = 0;
  // Stores the text; a failure to store is the store's own business.
  virtual void SaveBaseURL(const std::string& url) = 0;
};

inline constexpr std::string_view kBaseURLStoreFile = "api-base-url.txt";

// The store over a text file ("api-base-url.txt" in the desktop data folder): reading gives
// the file's text without surrounding white space ("" when missing or unreadable); writing
// creates the folder (owner-only) when needed and writes the URL and a line break; a failure
// reaches no caller, only log (which may be empty).
class FileBaseURLStore : public BaseURLStore {
 public:
  explicit FileBaseURLStore(std::filesystem::path file, std::function<void(std::string_view)> log = {})
      : file_(std::move(file)), log_(std::move(log)) {}
  std::string LoadBaseURL() override;
  void SaveBaseURL(const std::string& url) override;

 private:
  std::filesystem::path file_;
  std::function<void(std::string_view)> log_;
};

}  // namespace ormel::api
