#pragma once
// The desktop program's notification-area icon: its image, tooltip, menu and click handler, the
// reports of every attempt to add or update it, and the two desktop facts that choose its image
// (whether the taskbar is light, how wide a small icon is).
//
// Windows: Shell_NotifyIcon on the shell's hidden window, "TaskbarCreated" for an Explorer
// restart, SM_CXSMICON and the "SystemUsesLightTheme" value.
//
// Linux forms: the AppIndicator host of the GTK window (internal/platform/gtk) over the
// StatusNotifier watcher of the session bus; the headless tray of the test shell
// (tools/testshell), whose items a control endpoint clicks. Fake form: FakeTray below.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::platform {

// One attempt to add or update the icon.
struct TrayRegistration {
  bool added = false;
  // "initial", "taskbar_created" (the shell's tray came back), "retry" (after Register),
  // "modify_failed" (an icon update failed).
  std::string source;
  int attempt = 0;
  int errorNumber = 0;
  bool shellTrayWindow = false;  // whether the shell's taskbar exists
};

enum class TrayItemKind { Text, Checkbox, Separator, Submenu };

struct TrayItemView {
  uint64_t id = 0;
  TrayItemKind kind = TrayItemKind::Text;
  std::string label;
  bool disabled = false, hidden = false, checked = false;
  std::vector<TrayItemView> children;
};

// The menu: one tree shared by the program and the tray form, any thread. Every change is
// reported to the form (OnChange, outside the menu's lock), which shows the new content the
// next time the menu opens.
class TrayMenu {
 public:
  using ItemId = uint64_t;
  static constexpr ItemId kRoot = 0;

  ItemId AddText(ItemId parent, std::string label, std::function<void()> onClick = {});
  ItemId AddCheckbox(ItemId parent, std::string label, bool checked, std::function<void()> onClick);
  ItemId AddSeparator(ItemId parent);
  ItemId AddSubmenu(ItemId parent, std::string label);
  void SetLabel(ItemId id, std::string label);
  void SetDisabled(ItemId id, bool disabled);
  void SetHidden(ItemId id, bool hidden);
  void SetChecked(ItemId id, bool checked);
  // Removes every item below id (not id itself).
  void RemoveChildren(ItemId id);

  std::vector<TrayItemView> Snapshot() const;
  std::optional<TrayItemView> Find(ItemId id) const;
  // Runs the item's handler on the calling thread. False for an unknown, disabled or hidden
  // item, a separator or submenu, or one without a handler.
  bool Click(ItemId id);
  // Replaces the change listener.
  void OnChange(std::function<void()> fn);
  // Grows by one with every change.
  uint64_t Revision() const;

 private:
  struct Node {
    TrayItemView view;
    ItemId parent = kRoot;
    std::function<void()> onClick;
  };
  ItemId add(ItemId parent, TrayItemKind kind, std::string label, bool checked, std::function<void()> fn);
  void changed();
  void update(ItemId id, const std::function<void(TrayItemView&)>& fn);
  TrayItemView viewOf(ItemId id) const;  // mu_ held

  mutable std::mutex mu_;
  ItemId next_ = 1;
  std::vector<Node> nodes_;  // in order of creation; children found by parent
  uint64_t revision_ = 0;
  std::function<void()> onChange_;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The icon's image (a PNG file's bytes). Any thread.
  virtual void SetIcon(std::string image) = 0;
  virtual void SetTooltip(std::string text) = 0;
  // The menu; the form's first attempt to add the icon follows the first menu.
  virtual void SetMenu(std::shared_ptr<TrayMenu> menu) = 0;
  virtual void OnClick(std::function<void()> fn) = 0;
  // Asks the system to add the icon again; true when it says the icon is there. Reports a
  // registration with the source "retry".
  virtual bool Register() = 0;
  // Set before the menu; reports arrive on the form's threads.
  virtual void OnRegistration(std::function<void(const TrayRegistration&)> fn) = 0;
  // Whether the taskbar uses the light theme; an error when it cannot be read.
  virtual base::Result<bool> LightTheme() = 0;
  // The system's small-icon width in pixels; 0 when unknown.
  virtual int SmallIconWidth() = 0;
  // Takes the icon away (shutdown).
  virtual void Remove() = 0;
};

// In-memory form for tests: records what the program set; a test reports registrations,
// clicks items and the icon, and sets the theme, the icon width and Register's answer.
class FakeTray final : public Tray {
 public:
  void SetIcon(std::string image) override;
  void SetTooltip(std::string text) override;
  void SetMenu(std::shared_ptr<TrayMenu> menu) override;
  void OnClick(std::function<void()> fn) override;
  bool Register() override;
  void OnRegistration(std::function<void(const TrayRegistration&)> fn) override;
  base::Result<bool> LightTheme() override;
  int SmallIconWidth() override;
  void Remove() override;

  void Report(const TrayRegistration& r);
  void ClickIcon();
  // Clicks the first visible item with this label anywhere in the menu; false when none.
  bool ClickLabel(const std::string& label);
  void SetLightTheme(base::Result<bool> light);
  void SetSmallIconWidth(int width);
  // Register answers this (and reports it as a "retry" registration).
  void SetRegisterResult(bool ok);

  std::vector<std::string> Icons() const;
  std::string Tooltip() const;
  std::shared_ptr<TrayMenu> Menu() const;
  int Registers() const;
  bool Removed() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> icons_;
  std::string tooltip_;
  std::shared_ptr<TrayMenu> menu_;
  std::function<void()> click_;
  std::function<void(const TrayRegistration&)> onReg_;
  base::Result<bool> light_ = base::Fail(base::errors::New("theme unreadable"));
  int width_ = 0;
  bool registerOk_ = false;
  int registers_ = 0;
  bool removed_ = false;
};

// The first visible item with this label, depth first; empty when none.
std::optional<TrayItemView> FindTrayItem(const std::vector<TrayItemView>& items, const std::string& label);

}  // namespace ormel::platform
