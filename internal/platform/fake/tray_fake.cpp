/*
 * Stands in for a tray icon by storing what it is given and letting a caller trigger clicks and
 * registrations. Setters and getters work on members guarded by mu_. Register, Report and
 * ClickIcon copy what they need under the lock and call the handlers after releasing it, so a
 * handler may use the tray or replace itself.
 */
#include "internal/platform/tray.h"

namespace ormel::platform {

// Appends, so Icons() returns the full history, while tooltip and menu keep just the latest value.
void FakeTray::SetIcon(std::string image) {
  std::lock_guard lk(mu_);
  icons_.push_back(std::move(image));
}
void FakeTray::SetTooltip(std::string text) {
  std::lock_guard lk(mu_);
  tooltip_ = std::move(text);
}
void FakeTray::SetMenu(std::shared_ptr<TrayMenu> menu) {
  std::lock_guard lk(mu_);
  menu_ = std::move(menu);
}
void FakeTray::OnClick(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  click_ = std::move(fn);
}
// Makes one registration attempt whose result was chosen with SetRegisterResult, and reports it to
// the handler whether it succeeded or not.
bool FakeTray::Register() {
  TrayRegistration r;
  {
    std::lock_guard lk(mu_);
    ++registers_;
    r.added = registerOk_;
    r.source = "retry";
    // The attempt number is the running total of Register calls, so the third call reports 3 even
    // if earlier ones succeeded.
    r.attempt = registers_;
    r.shellTrayWindow = true;
  }
  // Must stay outside the block above, because Report locks mu_ itself.
  Report(r);
  return r.added;
}
void FakeTray::OnRegistration(std::function<void(const TrayRegistration&)> fn) {
  std::lock_guard lk(mu_);
  onReg_ = std::move(fn);
}
base::Result<bool> FakeTray::LightTheme() {
  std::lock_guard lk(mu_);
  return light_;
}
int FakeTray::SmallIconWidth() {
  std::lock_guard lk(mu_);
  return width_;
}
// Only sets a flag; handlers stay in place and can still be triggered.
void FakeTray::Remove() {
  std::lock_guard lk(mu_);
  removed_ = true;
}

// Can also be called directly to deliver a registration of any content; the Register counter does
// not change then.
void FakeTray::Report(const TrayRegistration& r) {
  std::function<void(const TrayRegistration&)> fn;
  {
    std::lock_guard lk(mu_);
    fn = onReg_;
  }
  if (fn) fn(r);
}
void FakeTray::ClickIcon() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = click_;
  }
  if (fn) fn();
}
bool FakeTray::ClickLabel(const std::string& label) {
  // Menu() takes the lock, so this method must not hold it. The label is looked up in a snapshot
  // and the click goes to the menu by item id. No menu or no matching label gives false; otherwise
  // the result is that of Click.
  auto menu = Menu();
  if (!menu) return false;
  auto item = FindTrayItem(menu->Snapshot(), label);
  return item && menu->Click(item->id);
}
// Takes a result rather than a bool, so LightTheme can also be made to return an error.
void FakeTray::SetLightTheme(base::Result<bool> light) {
  std::lock_guard lk(mu_);
  light_ = std::move(light);
}
void FakeTray::SetSmallIconWidth(int width) {
  std::lock_guard lk(mu_);
  width_ = width;
}
void FakeTray::SetRegisterResult(bool ok) {
  std::lock_guard lk(mu_);
  registerOk_ = ok;
}
std::vector<std::string> FakeTray::Icons() const {
  std::lock_guard lk(mu_);
  return icons_;
}
std::string FakeTray::Tooltip() const {
  std::lock_guard lk(mu_);
  return tooltip_;
}
std::shared_ptr<TrayMenu> FakeTray::Menu() const {
  std::lock_guard lk(mu_);
  return menu_;
}
int FakeTray::Registers() const {
  std::lock_guard lk(mu_);
  return registers_;
}
bool FakeTray::Removed() const {
  std::lock_guard lk(mu_);
  return removed_;
}

}  // namespace ormel::platform
