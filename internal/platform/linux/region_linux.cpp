/*
 * Derives a two-letter upper-case territory from the locale variables, or an empty string when
 * they name none.
 */
#include <cstdlib>

#include "internal/platform/region.h"

namespace ormel::platform {

std::string RegionOfLocale(std::string_view locale) {
  // "de_DE.UTF-8@euro" is cut to "de_DE" and gives "DE"; "C" has no '_' and gives nothing.
  size_t end = locale.find_first_of(".@");
  if (end != std::string_view::npos) locale = locale.substr(0, end);
  size_t sep = locale.find('_');
  if (sep == std::string_view::npos) return {};
  std::string_view territory = locale.substr(sep + 1);
  if (territory.size() != 2) return {};
  std::string out;
  for (char c : territory) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return {};
    out.push_back(c);
  }
  return out;
}

namespace {

class LocaleRegionSource final : public RegionSource {
 public:
  explicit LocaleRegionSource(EnvLookup env) : env_(std::move(env)) {}

  std::string UserRegion() const override {
    // The same precedence the C library gives these for the messages category.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = env_(name);
      // The first variable that is set and not empty decides, even when it names no territory:
      // LC_ALL=C hides LANG=de_DE.
      if (v != nullptr && *v != '\0') return RegionOfLocale(v);
    }
    return {};
  }

 private:
  EnvLookup env_;
};

}  // namespace

std::shared_ptr<RegionSource> SystemRegionSource() {
  // The environment is read at each UserRegion call, not here.
  return NewLocaleRegionSource([](const char* name) -> const char* { return std::getenv(name); });
}

std::shared_ptr<RegionSource> NewLocaleRegionSource(EnvLookup env) {
  return std::make_shared<LocaleRegionSource>(std::move(env));
}

}  // namespace ormel::platform
