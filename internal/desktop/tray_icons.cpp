/*
 * Maps a connection state and the taskbar's theme to an icon key, finds the built-in ICO file for
 * a key, and cuts one image out of such a file. The steps stay separate: refresh only hands the
 * key to its apply callback, and nothing here goes on from key to file to image by itself.
 */
#include "internal/desktop/tray_icons.h"

#include <cstdint>

namespace ormel::desktop {

std::optional<std::string_view> trayIconFile(std::string_view key) {
  std::string path = "/tray/" + std::string(key) + ".ico";
  for (const auto& f : trayicons::Files()) {
    if (f.path == path) return f.body;
  }
  return std::nullopt;
}

namespace {

// There is no bounds check here, so the caller must know that at + n lies inside b; n is at most
// 4. Bytes 0x16 0x01 give 0x0116.
uint32_t le(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

base::Result<std::string> trayIconImage(std::string_view ico, int width) {
  if (ico.size() < 6) return base::Fail(base::errors::New("icon file is truncated"));
  const size_t count = le(ico, 4, 2);
  if (count == 0) return base::Fail(base::errors::New("icon file has no images"));
  if (6 + 16 * count > ico.size()) return base::Fail(base::errors::New("icon directory is truncated"));
  struct Entry {
    int width;
    size_t offset, size;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 6 + 16 * i;
    Entry e{static_cast<uint8_t>(ico[at]), le(ico, at + 12, 4), le(ico, at + 8, 4)};
    if (e.width == 0) e.width = 256;
    // Every entry is checked, not only the chosen one: a lying directory means a damaged file.
    if (e.size == 0 || e.offset > ico.size() || e.size > ico.size() - e.offset) {
      return base::Fail(base::errors::Errorf("icon image {} lies outside the file", i));
    }
    entries.push_back(e);
  }
  const Entry* best = nullptr;
  for (const auto& e : entries) {
    if (e.width >= width && (best == nullptr || e.width < best->width)) best = &e;
  }
  // Asked for 40 with widths 16 to 32, the loop above finds nothing. The entries are not empty,
  // since count is not zero, so best is set after this.
  if (best == nullptr) {
    for (const auto& e : entries) {
      if (best == nullptr || e.width > best->width) best = &e;
    }
  }
  return std::string(ico.substr(best->offset, best->size));
}

TrayIconController::TrayIconController(std::function<base::Result<bool>()> readTheme,
                                       std::function<void(const std::string&)> apply)
    : readTheme_(std::move(readTheme)), apply_(std::move(apply)) {}

void TrayIconController::refresh(std::string_view state) {
  std::lock_guard lk(mu_);
  auto light = readTheme_ ? readTheme_() : base::Result<bool>(base::Fail(base::errors::New("no theme")));
  std::string s = (state == "connected" || state == "connecting") ? std::string(state) : "disconnected";
  std::string key = (light && *light ? "light-" : "dark-") + s;
  if (key == lastKey_) return;
  lastKey_ = key;
  // Runs with mu_ held, so apply must not call refresh or lastKey on this controller.
  if (apply_) apply_(key);
}

std::string TrayIconController::lastKey() const {
  std::lock_guard lk(mu_);
  return lastKey_;
}

}  // namespace ormel::desktop
