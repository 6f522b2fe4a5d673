/*
 * Shows a tray icon with a menu through an AppIndicator and tells a listener how its registration
 * with the desktop goes. Setters post their GTK work to the interface thread; what both sides need
 * lies behind a mutex. The first menu creates the indicator, so an icon or title set earlier waits
 * for it, and later changes in the menu tree build a whole new GTK menu. The connection signal and
 * a watch on the bus name feed the registration reports. Remove takes everything down, and the
 * destructor covers a tray that was never removed.
 */
#include "internal/platform/gtk/gtk_tray.h"

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"

namespace ormel::platform {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Writes data to path with owner-only rights, replaced whole and never through a link
// planted in its place; the error number, or 0.
int writeFile(const std::string& path, const std::string& data) {
  // Mode 0600 keeps the image readable by its owner only. An error that carries no system error
  // number is reported as EIO, so a failure is never mistaken for 0.
  base::Error e = base::WriteStateFile(path, data, 0600);
  if (!e) return 0;
  const auto* os = base::errors::As<base::OSError>(e);
  return os != nullptr ? os->Errno() : EIO;
}

// The tray over an AppIndicator: the StatusNotifier item the desktop's panel shows. Every GTK
// call runs on the shell's interface thread.
class GtkTray final : public Tray, public std::enable_shared_from_this<GtkTray> {
 public:
  explicit GtkTray(Shell& shell) : shell_(shell) {}
  // Normally Remove ran in the shutdown sequence; a shell that never got there leaves the
  // indicator, whose handlers must not outlive this.
  ~GtkTray() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
    dropMenu();
    cleanFiles();
  }

  // The posted task holds a shared pointer to the tray, so the tray stays alive until the task has
  // run.
  void SetIcon(std::string image) override {
    shell_.RunOnUIThread([self = shared_from_this(), image = std::move(image)] { self->applyIcon(image); });
  }
  void SetTooltip(std::string text) override {
    // A StatusNotifier item shows no tooltip through the indicator; its title carries it.
    shell_.RunOnUIThread([self = shared_from_this(), text = std::move(text)] {
      std::lock_guard lk(self->mu_);
      self->title_ = text;
      if (self->indicator_ != nullptr) app_indicator_set_title(self->indicator_, text.c_str());
    });
  }
  void SetMenu(std::shared_ptr<TrayMenu> menu) override {
    // The callback is handed to the menu, which this tray owns; a strong pointer in it would close
    // a cycle and neither object would be freed.
    std::weak_ptr<GtkTray> weak = shared_from_this();
    menu->OnChange([weak] {
      if (auto self = weak.lock()) self->scheduleRebuild();
    });
    {
      std::lock_guard lk(mu_);
      menu_ = std::move(menu);
    }
    shell_.RunOnUIThread([self = shared_from_this()] {
      // The indicator has to exist first: rebuild does nothing without one.
      self->ensureIndicator();
      self->rebuild();
    });
  }
  void OnClick(std::function<void()> fn) override {
    // The indicator has no click of its own (the panel opens the menu).
    std::lock_guard lk(mu_);
    click_ = std::move(fn);
  }
  bool Register() override {
    TrayRegistration r;
    {
      // This makes no new attempt to connect; it reads the state last seen by onConnection and
      // onWatcher and counts the call as an attempt. A tray that is not connected answers ENOENT.
      std::lock_guard lk(mu_);
      r.added = connected_;
      r.source = "retry";
      r.attempt = ++attempts_;
      r.errorNumber = connected_ ? 0 : ENOENT;
      r.shellTrayWindow = watcherPresent_;
    }
    // Sent after the lock is gone, because report takes mu_ itself and the mutex is not recursive.
    report(r);
    return r.added;
  }
  void OnRegistration(std::function<void(const TrayRegistration&)> fn) override {
    std::lock_guard lk(mu_);
    onReg_ = std::move(fn);
  }
  base::Result<bool> LightTheme() override { return ReadDesktopLightTheme(); }
  int SmallIconWidth() override { return 0; }
  void Remove() override {
    shell_.InvokeOnUIThread([self = shared_from_this()] {
      if (self->watch_ != 0) g_bus_unwatch_name(self->watch_);
      // Zeroed so that the destructor does not unwatch the same identifier again.
      self->watch_ = 0;
      if (self->indicator_ != nullptr) {
        // Passive status hides the item in the panel before our reference to the indicator goes.
        app_indicator_set_status(self->indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(self->indicator_);
        self->indicator_ = nullptr;
      }
      self->dropMenu();
    });
    cleanFiles();
  }

 private:
  void report(const TrayRegistration& r) {
    std::function<void(const TrayRegistration&)> fn;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock and called without it, so the listener may call back into the tray,
      // for example Register, without a deadlock.
      fn = onReg_;
    }
    if (fn) fn(r);
  }

  void ensureIndicator() {
    // Later menus come through here too; the indicator is made once and kept until Remove.
    if (indicator_ != nullptr) return;
    if (dir_.empty()) {
      std::string tmpl = (std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
      tmpl += "/koravi-tray-XXXXXX";
      // mkdtemp replaces the six X characters in place and makes the folder with owner-only
      // rights. If it fails, dir_ stays empty and applyIcon then reports ENOENT instead of
      // writing.
      if (char* d = ::mkdtemp(tmpl.data()); d != nullptr) dir_ = d;
    }
    indicator_ = app_indicator_new("koravi-vpn", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!dir_.empty()) app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
    {
      std::lock_guard lk(mu_);
      if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
    }
    // Connected before the status turns active, so the first connection change cannot be missed.
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer p) {
                       static_cast<GtkTray*>(p)->onConnection(connected != FALSE);
                     }),
                     this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // An icon that arrived before the first menu was parked by applyIcon; now that the indicator
    // exists it can be applied.
    if (!pendingIcon_.empty()) {
      std::string image = std::move(pendingIcon_);
      pendingIcon_.clear();
      applyIcon(image);
    }
    // The watch calls back once with the current state, present or not, and then on each change.
    // That first call is how a missing watcher is noticed at all.
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<GtkTray*>(p)->onWatcher(true); },
        +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<GtkTray*>(p)->onWatcher(false); }, this, nullptr);
  }

  // The watcher's name came or went (interface thread). A watcher missing at the first
  // attempt is the failed initial registration; a coming watcher is answered by the
  // indicator's own registration (onConnection).
  void onWatcher(bool present) {
    TrayRegistration r;
    {
      std::lock_guard lk(mu_);
      watcherPresent_ = present;
      // A watcher that is present needs no report here, and only the first absence counts as the
      // failed initial registration; later absences just update the flag.
      if (present || reportedInitial_) return;
      reportedInitial_ = true;
      r = {false, "initial", ++attempts_, ENOENT, false};
    }
    report(r);
  }

  void onConnection(bool connected) {
    TrayRegistration r;
    {
      std::lock_guard lk(mu_);
      const bool was = connected_;
      connected_ = connected;
      // Only the change from disconnected to connected is reported. With a watcher from the start,
      // the first connection is "initial", attempt 1. If the watcher was missing, that failure
      // took attempt 1, and the connection that follows is "taskbar_created", attempt 2.
      if (!connected || was) return;
      r = {true, reportedInitial_ ? "taskbar_created" : "initial", ++attempts_, 0, true};
      reportedInitial_ = true;
    }
    report(r);
  }

  void applyIcon(const std::string& image) {
    if (indicator_ == nullptr) {
      // Only the latest image is kept; an earlier one still waiting is overwritten.
      pendingIcon_ = image;
      return;
    }
    // Without a folder the write is skipped and the update fails with ENOENT.
    int err = dir_.empty() ? ENOENT : 0;
    std::string name = fmt::format("icon-{}", ++iconSerial_);
    if (err == 0) err = writeFile(dir_ + "/" + name + ".png", image);
    // On failure the indicator keeps its former icon, and iconName_ still names that file, so the
    // next successful update removes it.
    if (err != 0) {
      TrayRegistration r;
      {
        std::lock_guard lk(mu_);
        r = {false, "modify_failed", ++attempts_, err, watcherPresent_};
      }
      report(r);
      return;
    }
    // A new name each time: the panel reloads an icon only when its name changes.
    app_indicator_set_icon_full(indicator_, name.c_str(), "Koravi VPN");
    // The old file goes only after the indicator points at the new one, so the panel is not left
    // with the name of a deleted file.
    if (!iconName_.empty()) ::unlink((dir_ + "/" + iconName_ + ".png").c_str());
    iconName_ = name;
  }

  void scheduleRebuild() {
    // Several changes in a row share one rebuild: while one is queued, further calls return here.
    if (rebuildQueued_.exchange(true)) return;
    shell_.RunOnUIThread([self = shared_from_this()] {
      // Cleared before the rebuild, not after it, so a change made while the tree is being read
      // queues another rebuild and is not lost.
      self->rebuildQueued_ = false;
      self->rebuild();
    });
  }

  // Turns one level of the tree into GTK items and calls itself for submenus. Only text and
  // checkbox items get a click handler; separators and submenus have nothing to report.
  void addItems(GtkWidget* menu, const std::vector<TrayItemView>& items) {
    for (const auto& it : items) {
      GtkWidget* w = nullptr;
      switch (it.kind) {
        case TrayItemKind::Separator:
          w = gtk_separator_menu_item_new();
          break;
        case TrayItemKind::Submenu: {
          w = gtk_menu_item_new_with_label(it.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          addItems(sub, it.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
          break;
        }
        case TrayItemKind::Checkbox:
          w = gtk_check_menu_item_new_with_label(it.label.c_str());
          // Set before the handler below is connected, since changing the active state emits
          // "activate" as a click would.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
          break;
        case TrayItemKind::Text:
          w = gtk_menu_item_new_with_label(it.label.c_str());
          break;
      }
      gtk_widget_set_sensitive(w, !it.disabled);
      if (it.kind == TrayItemKind::Text || it.kind == TrayItemKind::Checkbox) {
        // The identifier itself is stored in the pointer, so there is nothing to allocate or free
        // with the item.
        g_object_set_data(G_OBJECT(w), "koravi-id", reinterpret_cast<gpointer>(static_cast<uintptr_t>(it.id)));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                           auto* self = static_cast<GtkTray*>(p);
                           // An activation raised while the menu is under construction is not a
                           // user's click.
                           if (self->building_) return;
                           auto id = reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(mi), "koravi-id"));
                           std::shared_ptr<TrayMenu> m;
                           {
                             // The menu is copied out under the lock and clicked without it, since
                             // the click may lead back into SetMenu.
                             std::lock_guard lk(self->mu_);
                             m = self->menu_;
                           }
                           if (m) m->Click(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      // Hidden items are still appended, in their place, but are never shown.
      if (!it.hidden) gtk_widget_show(w);
    }
  }

  // The whole menu anew from the tree: what the user sees the next time it opens.
  void rebuild() {
    std::shared_ptr<TrayMenu> m;
    {
      std::lock_guard lk(mu_);
      m = menu_;
    }
    if (!m || indicator_ == nullptr) return;
    building_ = true;
    GtkWidget* menu = gtk_menu_new();
    // Our own reference: the indicator drops its reference to the menu it replaces.
    g_object_ref_sink(menu);
    addItems(menu, m->Snapshot());
    building_ = false;
    // The new menu is installed before the old one is destroyed, so the indicator never refers to
    // a destroyed widget.
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    dropMenu();
    gtkMenu_ = menu;
  }

  void dropMenu() {
    if (gtkMenu_ == nullptr) return;
    // Destroying takes the widget and its items apart; the unref then gives back the reference
    // taken in rebuild.
    gtk_widget_destroy(gtkMenu_);
    g_object_unref(gtkMenu_);
    gtkMenu_ = nullptr;
  }

  void cleanFiles() {
    std::lock_guard lk(filesMu_);
    // Makes a second call harmless: both Remove and the destructor come here, and the first clears
    // dir_.
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  Shell& shell_;
  std::mutex mu_;  // guards the members up to onReg_
  std::shared_ptr<TrayMenu> menu_;
  std::function<void()> click_;
  std::function<void(const TrayRegistration&)> onReg_;
  // The title, the connection flags and the attempt count are also used only with mu_ held.
  std::string title_;
  bool connected_ = false, watcherPresent_ = false, reportedInitial_ = false;
  int attempts_ = 0;

  // Interface thread only.
  AppIndicator* indicator_ = nullptr;
  GtkWidget* gtkMenu_ = nullptr;
  guint watch_ = 0;
  std::string pendingIcon_, iconName_;
  uint64_t iconSerial_ = 0;
  bool building_ = false;
  std::atomic<bool> rebuildQueued_{false};

  std::mutex filesMu_;
  std::string dir_;
};

}  // namespace

base::Result<bool> ReadDesktopLightTheme() {
  // The schema and the key are checked first because GSettings ends the whole program when asked
  // for a schema or key that is not installed.
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  if (src == nullptr) return base::Fail(base::errors::New("no settings schemas"));
  GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return base::Fail(base::errors::New("no desktop interface settings"));
  const bool hasKey = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!hasKey) return base::Fail(base::errors::New("no colour scheme setting"));
  GSettings* s = g_settings_new("org.gnome.desktop.interface");
  gchar* v = g_settings_get_string(s, "color-scheme");
  const std::string scheme = v != nullptr ? v : "";
  g_free(v);
  g_object_unref(s);
  // "default" is the desktop's light appearance.
  return scheme != "prefer-dark";
}

// The tray must be owned by a shared_ptr, because its methods call shared_from_this. It keeps a
// plain reference to the shell, which must outlive it.
std::shared_ptr<Tray> NewGtkTray(Shell& shell) { return std::make_shared<GtkTray>(shell); }

}  // namespace ormel::platform
