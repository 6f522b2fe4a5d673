#pragma once
// The user's geographic region as an ISO 3166-1 two-letter code.
//
// Windows: GetUserGeoID of the nation class (16); -1 is no region; otherwise GetGeoInfoW of that
// identifier for the two-letter ISO code (type 4) into a buffer of 8 UTF-16 units, language 0,
// a result of 0 being no region.
//
// Linux stand-in: the territory of the locale that messages are shown in: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty, read as language[_territory][.codeset][@modifier]
// ("de_DE.UTF-8" gives "DE"); no region for a locale without a two-letter territory ("C",
// "POSIX", "C.UTF-8", "en").
//
// Fake form (FakeRegionSource): answers what the test set.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ormel::platform {

class RegionSource {
 public:
  virtual ~RegionSource() = default;
  // The two-letter code in upper case, or "" when the system names none.
  virtual std::string UserRegion() const = 0;
};

// The territory of one locale name, upper-cased; "" when it has none of two ASCII letters.
std::string RegionOfLocale(std::string_view locale);

// Reads an environment variable: its value, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The system's region (Linux: from the process environment).
std::shared_ptr<RegionSource> SystemRegionSource();
// The Linux stand-in over another environment (tests).
std::shared_ptr<RegionSource> NewLocaleRegionSource(EnvLookup env);

class FakeRegionSource final : public RegionSource {
 public:
  explicit FakeRegionSource(std::string region = {}) : region_(std::move(region)) {}
  std::string UserRegion() const override;
  void Set(std::string region);
  // How often UserRegion was asked.
  int Calls() const;

 private:
  mutable std::mutex mu_;
  std::string region_;
  mutable int calls_ = 0;
};

}  // namespace ormel::platform
