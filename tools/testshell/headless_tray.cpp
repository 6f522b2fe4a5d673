/*
 * Implements the platform tray as a record in memory: the program's calls store their values, and
 * control endpoints on the test shell read them back or act as the user and the system.
 * Registration outcomes from the first menu, a retry or a control request go through one reporting
 * method, which numbers them, remembers the result and tells the listener. One mutex guards the
 * state; click handlers and the registration listener are called after it is released, so they may
 * call back into the tray.
 */
#include "tools/testshell/headless_tray.h"

#include <mutex>

#include "internal/base/json.h"
#include "tools/testshell/test_shell.h"

namespace ormel::testshell {

namespace {

const char* kindName(platform::TrayItemKind k) {
  switch (k) {
    case platform::TrayItemKind::Text:
      return "text";
    case platform::TrayItemKind::Checkbox:
      return "checkbox";
    case platform::TrayItemKind::Separator:
      return "separator";
    case platform::TrayItemKind::Submenu:
      return "submenu";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "text";
}

// Calls itself for submenus, so the JSON nests as the menu does; an item without children gets an
// empty array. Hidden and disabled items are listed too, told apart by their flags.
base::Json itemsJson(const std::vector<platform::TrayItemView>& items) {
  base::Json out = base::Json::array();
  for (const auto& it : items) {
    out.push_back({{"id", it.id},
                   {"kind", kindName(it.kind)},
                   {"label", it.label},
                   {"disabled", it.disabled},
                   {"hidden", it.hidden},
                   {"checked", it.checked},
                   {"children", itemsJson(it.children)}});
  }
  return out;
}

// The width of a PNG image (big-endian at byte 16); 0 for anything else.
int pngWidth(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return 0;
  // The casts keep bytes of 0x80 and above from turning negative where char is signed. Bytes 0, 0,
  // 1, 0 give 256.
  return (uint8_t(png[16]) << 24) | (uint8_t(png[17]) << 16) | (uint8_t(png[18]) << 8) | uint8_t(png[19]);
}

class HeadlessTray final : public platform::Tray {
 public:
  void SetIcon(std::string image) override {
    std::lock_guard lk(mu_);
    // Counts each call, even when the image is no PNG and the width becomes 0.
    ++icons_;
    iconWidth_ = pngWidth(image);
  }
  void SetTooltip(std::string text) override {
    std::lock_guard lk(mu_);
    tooltip_ = std::move(text);
  }
  void SetMenu(std::shared_ptr<platform::TrayMenu> menu) override {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = !menu_;
      menu_ = std::move(menu);
    }
    // Runs after the lock is released because report takes mu_ itself, and std::mutex cannot be
    // locked twice by one thread. A listener must be set before the first menu to receive this
    // report; replacing one menu with another sends none.
    if (first) report({true, "initial", 0, 0, true});
  }
  void OnClick(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    click_ = std::move(fn);
  }
  // A retry repeats the last outcome instead of changing it: false before any report, and after a
  // tray-register with "added" false until a later report adds the icon.
  bool Register() override {
    bool added = false;
    {
      std::lock_guard lk(mu_);
      added = registered_;
    }
    report({added, "retry", 0, added ? 0 : 2, true});
    return added;
  }
  void OnRegistration(std::function<void(const platform::TrayRegistration&)> fn) override {
    std::lock_guard lk(mu_);
    onReg_ = std::move(fn);
  }
  base::Result<bool> LightTheme() override {
    std::lock_guard lk(mu_);
    if (!light_) return base::Fail(base::errors::New("theme unreadable"));
    return *light_;
  }
  int SmallIconWidth() override {
    std::lock_guard lk(mu_);
    return width_;
  }
  void Remove() override {
    std::lock_guard lk(mu_);
    removed_ = true;
  }

  // Overwrites the caller's attempt with a running number starting at 1. The listener is copied
  // under the lock and called outside it.
  void report(platform::TrayRegistration r) {
    std::function<void(const platform::TrayRegistration&)> fn;
    {
      std::lock_guard lk(mu_);
      r.attempt = ++attempts_;
      registered_ = r.added;
      fn = onReg_;
    }
    if (fn) fn(r);
  }

  void addControls(TestShell& shell) {
    shell.AddControl("tray", [this](const base::Json&) -> base::Result<base::Json> {
      std::lock_guard lk(mu_);
      // Snapshot runs with mu_ held here, so it must not call back into this tray.
      return base::Json{{"registered", registered_}, {"removed", removed_},  {"tooltip", tooltip_},
                        {"icons", icons_},           {"iconWidth", iconWidth_}, {"menu", menu_ ? itemsJson(menu_->Snapshot()) : base::Json::array()}};
    });
    shell.AddControl("tray-click", [this](const base::Json& body) -> base::Result<base::Json> {
      std::shared_ptr<platform::TrayMenu> menu;
      {
        std::lock_guard lk(mu_);
        // The copy keeps the menu alive and lets Click run without mu_, even if its handler sets
        // another menu.
        menu = menu_;
      }
      if (!menu) return base::Fail(base::errors::New("the tray has no menu"));
      uint64_t id = 0;
      // A usable id wins over a label. An id that is negative or a string is passed over, and the
      // label is tried next.
      if (body.contains("id") && body["id"].is_number_unsigned()) {
        id = body["id"].get<uint64_t>();
      } else if (body.contains("label") && body["label"].is_string()) {
        auto item = platform::FindTrayItem(menu->Snapshot(), body["label"].get<std::string>());
        // An unknown label is an answer, not an error.
        if (!item) return base::Json{{"clicked", false}};
        id = item->id;
      } else {
        return base::Fail(base::errors::New("name an item by \"label\" or \"id\""));
      }
      return base::Json{{"clicked", menu->Click(id)}};
    });
    shell.AddControl("tray-icon-click", [this](const base::Json&) -> base::Result<base::Json> {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        fn = click_;
      }
      if (fn) fn();
      return base::Json::object();
    });
    shell.AddControl("tray-register", [this](const base::Json& body) -> base::Result<base::Json> {
      if (!body.is_object() || !body.contains("added") || !body["added"].is_boolean() || !body.contains("source") ||
          !body["source"].is_string()) {
        return base::Fail(base::errors::New("a registration needs \"added\" and \"source\""));
      }
      platform::TrayRegistration r;
      r.added = body["added"].get<bool>();
      r.source = body["source"].get<std::string>();
      r.errorNumber = body.value("errno", 0);
      r.shellTrayWindow = true;
      report(r);
      return base::Json::object();
    });
    shell.AddControl("tray-theme", [this](const base::Json& body) -> base::Result<base::Json> {
      std::lock_guard lk(mu_);
      // Leaving out "light" keeps the theme; null or another non-boolean makes it unreadable.
      if (body.contains("light")) {
        if (body["light"].is_boolean()) {
          light_ = body["light"].get<bool>();
        } else {
          light_.reset();
        }
      }
      if (body.contains("width") && body["width"].is_number_integer()) width_ = body["width"].get<int>();
      return base::Json::object();
    });
  }

 private:
  // Guards all the fields below.
  std::mutex mu_;
  std::shared_ptr<platform::TrayMenu> menu_;
  std::function<void()> click_;
  std::function<void(const platform::TrayRegistration&)> onReg_;
  std::string tooltip_;
  std::optional<bool> light_;
  int width_ = 0, icons_ = 0, iconWidth_ = 0, attempts_ = 0;
  bool registered_ = false, removed_ = false;
};

}  // namespace

// The control handlers hold a plain pointer to the tray, not a share in it, so the caller must
// keep the result alive for as long as the shell can run them.
std::shared_ptr<platform::Tray> NewHeadlessTray(TestShell& shell) {
  auto t = std::make_shared<HeadlessTray>();
  t->addControls(shell);
  return t;
}

}  // namespace ormel::testshell
