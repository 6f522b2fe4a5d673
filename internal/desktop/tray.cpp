/*
 * Runs the tray icon and its menu and decides how the application quits. install builds the menu
 * and starts a task that reads the backend's state again and again and rewrites icon, labels and
 * node list from it. Clicks that need the backend run as tasks, mostly ending in another refresh,
 * so the menu follows the backend's answers rather than the click. Quitting is a small state
 * machine under mu_: quit asks the page when a tunnel may be up, onQuitChoice takes the answer,
 * and finishQuit stops the tunnel if wanted and ends the application. Refreshes are serialised by
 * refreshMu_.
 */
#include "internal/desktop/tray.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/desktop/app_error.h"

namespace ormel::desktop {

using namespace std::chrono_literals;

namespace {

constexpr auto kPollInterval = 3s;
// The limits run on the controller's clock, so a test clock can expire them. The state read has a
// longer limit than the other reads, and the stops have the longest.
constexpr auto kStateLimit = 6s;
constexpr auto kReadLimit = 2s;
constexpr auto kQuitStopLimit = 10s;
constexpr auto kDisconnectLimit = 12s;

// Invalid UTF-8 in a value is replaced, where the default handler of dump would throw.
std::string jsonText(const base::Json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string jsonText(const base::OrderedJson& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A missing key and a value of another type both give "", so callers need no checks of their own.
// flagOf treats them as false in the same way.
std::string textOf(const base::OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flagOf(const base::OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Recovery hides the state, even "connected". An unlisted state is shown as it came: "error" gives
// "Status: error", while an empty one reads as Disconnected.
std::string trayStatusLabel(std::string_view state, bool recovering) {
  if (recovering) return "Status: 正在恢复连接…";
  std::string word(state);
  if (state == "connected") word = "Connected";
  if (state == "connecting") word = "Connecting";
  if (state == "disconnecting") word = "Disconnecting";
  if (state == "disconnected" || state.empty()) word = "Disconnected";
  return "Status: " + word;
}

// Blank parts leave no separator behind: name "n1" with city "Berlin" and no country gives "n1 -
// Berlin", and city and country without a name give "Berlin, Germany". The node id is used only
// when all three are blank.
std::string connectionRouteLabel(const CurrentConnectionOutput& c) {
  std::string name = base::TrimSpace(c.Name);
  std::string place;
  for (const auto& part : {c.City, c.Country}) {
    std::string p = base::TrimSpace(part);
    if (p.empty()) continue;
    if (!place.empty()) place += ", ";
    place += p;
  }
  if (!name.empty() && !place.empty()) return name + " - " + place;
  if (!name.empty()) return name;
  if (!place.empty()) return place;
  if (!base::TrimSpace(c.NodeID).empty()) return c.NodeID;
  return "Unknown";
}

// Tags add up in a fixed order: code "DE", name "n1", locked and connected gives "DE · n1 (Locked,
// Connected)". A shared entry shows its country code instead of its name.
std::string recentTrayLabel(const base::OrderedJson& r) {
  std::string label;
  const std::string code = textOf(r, "countryCode");
  const std::string name = textOf(r, "name");
  if (flagOf(r, "shared")) {
    label = "Free · " + code;
  } else if (!code.empty()) {
    label = code + " · " + name;
  } else {
    label = name;
  }
  std::vector<std::string> tags;
  if (flagOf(r, "locked")) tags.emplace_back("Locked");
  if (flagOf(r, "offline")) tags.emplace_back("Node offline");
  if (flagOf(r, "connected")) tags.emplace_back("Connected");
  if (tags.empty()) return label;
  std::string joined;
  for (const auto& t : tags) joined += (joined.empty() ? "" : ", ") + t;
  return label + " (" + joined + ")";
}

// The language must match exactly; all others get the English text, which is also the label the
// item has before the first refresh.
std::string diagnosticsItemLabel(std::string_view language) {
  if (language == "ar") return "رفع سجلات التشخيص";
  if (language == "fa") return "بارگذاری گزارش\u200cهای تشخیصی";
  if (language == "tr") return "Tanılama günlüklerini yükle";
  if (language == "zh-Hans") return "上传诊断日志";
  return "Upload diagnostic logs";
}

// The record carries the language as it was passed in, even when its texts fell back to English.
base::Json quitConfirmRecord(std::string_view language) {
  struct Texts {
    const char *message, *disconnect, *keep, *cancel;
  };
  Texts t{"Keep the VPN connected after quitting?", "Disconnect and quit", "Keep connected and quit", "Cancel"};
  if (language == "zh" || language == "zh-CN" || language == "zh-Hans") {
    t = {"退出后是否保持 VPN 连接？", "断开并退出", "保持连接并退出", "取消"};
  } else if (language == "tr") {
    t = {"Çıkarken VPN bağlantısı korunsun mu?", "Bağlantıyı kes ve çık", "Bağlantıyı koru ve çık", "İptal"};
  } else if (language == "ar") {
    t = {"هل تريد إبقاء اتصال VPN بعد الخروج؟", "قطع الاتصال والخروج", "إبقاء الاتصال والخروج", "إلغاء"};
  } else if (language == "fa") {
    t = {"پس از خروج، اتصال VPN حفظ شود؟", "قطع اتصال و خروج", "حفظ اتصال و خروج", "لغو"};
  }
  return base::Json{{"message", t.message},
                    {"disconnect", t.disconnect},
                    {"keep", t.keep},
                    {"cancel", t.cancel},
                    {"language", std::string(language)}};
}

TrayController::TrayController(TrayControllerDeps deps)
    : d_(std::move(deps)), clock_(d_.clock != nullptr ? d_.clock : &base::RealClock()) {}

TrayController::~TrayController() { Close(); }

// The poll context is cancelled first so that the loop's sleep ends and its task can finish. The
// adapter goes last because refresh tasks still set the icon through it. The destructor calls this
// too, so it can run twice.
void TrayController::Close() {
  if (pollCancel_) pollCancel_();
  tasks_.Close();
  if (adapter_) adapter_->Close();
}

void TrayController::Wait() { tasks_.Wait(); }

bool TrayController::Installed() const {
  std::lock_guard lk(mu_);
  return installed_;
}

bool TrayController::Quitting() const {
  std::lock_guard lk(mu_);
  return quitting_;
}

int TrayController::NodesBuilds() const { return nodesBuilds_.load(); }

std::string TrayController::IconKey() const { return icons_ ? icons_->lastKey() : std::string(); }

// The caller must call cancel once its reads are done. Calls made with the same context share one
// limit: after a first read of 1.5 s under kReadLimit, 0.5 s is left for the next.
base::Context TrayController::limited(std::chrono::nanoseconds d, base::CancelFunc& cancel) const {
  auto [ctx, c] = base::WithTimeout(base::Background(), d, clock_);
  cancel = c;
  return ctx;
}

// The result of Go is dropped here, so work that the task group refuses is lost silently.
// allowQuit and onQuitChoice have to know, and call tasks_.Go themselves.
void TrayController::go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

void TrayController::log(const std::string& line) const {
  if (d_.records != nullptr && d_.records->Log()) d_.records->Log()(line);
}

// Fails only when the tray cannot be created, before anything else is set up. The host is made
// before the adapter that refers to it, and the adapter before the icon controller that sets icons
// through it.
base::Error TrayController::install() {
  auto tray = d_.shell->CreateTray();
  if (!tray) return tray.error();
  tray_ = *tray;
  host_ = std::make_unique<WebShellTrayHost>(tray_, [this](const std::string& l) { log(l); });
  // Each tray event goes to the log as text and to the diagnostics as a record. fields must be a
  // JSON object, since get<object_t> throws on any other type.
  auto record = [this](const std::string& level, const std::string& event, const base::Json& fields) {
    log(fmt::format("tray {}: {}", event, jsonText(fields)));
    if (d_.records != nullptr) d_.records->diag(level, event, fields.get<nlohmann::json::object_t>());
  };
  // Tells the adapter whether the pause ran to its end: false means the application's context
  // ended, because Sleep returns an error then.
  auto sleep = [this](std::chrono::nanoseconds d) {
    return !clock_->Sleep(d_.shell->AppContext(), std::chrono::duration_cast<base::Duration>(d));
  };
  adapter_ = std::make_unique<TrayAdapter>(*host_, record, d_.retryDelays, sleep);
  tray_->OnRegistration([a = adapter_.get()](const platform::TrayRegistration& r) { a->OnRegistration(r); });

  icons_ = std::make_unique<TrayIconController>([t = tray_] { return t->LightTheme(); },
                                                [a = adapter_.get()](const std::string& key) { a->SetIcon(key); });
  // An icon is chosen before the adapter is primed; the true state comes with the first refresh.
  icons_->refresh("disconnected");
  adapter_->Prime();

  tray_->SetTooltip("Koravi VPN");
  tray_->OnClick([this] { showWindow(); });
  menu_ = std::make_shared<platform::TrayMenu>();
  using platform::TrayMenu;
  statusItem_ = menu_->AddText(TrayMenu::kRoot, "Status: Checking...");
  menu_->SetDisabled(statusItem_, true);
  routeItem_ = menu_->AddText(TrayMenu::kRoot, "Node: Not connected");
  menu_->SetDisabled(routeItem_, true);
  nodesMenu_ = menu_->AddSubmenu(TrayMenu::kRoot, "Nodes");
  menu_->AddSeparator(TrayMenu::kRoot);
  menu_->AddText(TrayMenu::kRoot, "Open Koravi VPN", [this] { showWindow(); });
  menu_->AddText(TrayMenu::kRoot, "Upgrade", [this] {
    showWindow();
    d_.shell->Emit(kEventTrayUpgrade);
  });
  diagnosticsItem_ = menu_->AddText(TrayMenu::kRoot, "Upload diagnostic logs", [this] {
    showWindow();
    d_.shell->Emit(kEventDiagnosticsOpen);
  });
  // Stays hidden until refreshDiagnosticsItem reads that diagnostics are enabled.
  menu_->SetHidden(diagnosticsItem_, true);
  // The action runs as a task because it waits for the backend, up to 12 s for a disconnect, which
  // would block the menu's thread.
  actionItem_ = menu_->AddText(TrayMenu::kRoot, "Connect...", [this] { go([this] { handleConnectionAction(); }); });
  menu_->AddSeparator(TrayMenu::kRoot);
  menu_->AddText(TrayMenu::kRoot, "Quit Koravi VPN", [this] { go([this] { quit(); }); });
  tray_->SetMenu(menu_);

  if (d_.window) {
    // Weak: the window keeps its handlers.
    d_.window->OnClosing([this, weak = std::weak_ptr<platform::Window>(d_.window)] {
      // Until a quit is decided, a close request only hides the window and answers true. Once
      // quitting_ is set it answers false and leaves the window alone.
      if (Quitting()) return false;
      if (auto w = weak.lock()) w->Hide();
      return true;
    });
  }
  {
    std::lock_guard lk(mu_);
    // Set only when tray and menu are complete: from here on allowQuit holds back a quit to ask
    // first.
    installed_ = true;
  }
  // The poll ends with the application's context or with Close, whichever comes first.
  auto [pollCtx, cancel] = base::WithCancel(d_.shell->AppContext());
  pollCancel_ = cancel;
  go([this, pollCtx] {
    // Refreshes at once, so that "Checking..." does not stand for the first poll interval.
    refreshStatus();
    pollStatus(pollCtx);
  });
  return {};
}

// The interval is counted from the end of a refresh: one that takes 2 s makes the next start 5 s
// after it began.
void TrayController::pollStatus(base::Context ctx) {
  for (;;) {
    if (clock_->Sleep(ctx, kPollInterval)) return;
    if (Quitting()) return;
    refreshStatus();
  }
}

void TrayController::showWindow() {
  if (d_.window) d_.window->Show();
  // The refresh reads the service: never on the thread of the click.
  go([this] { refreshStatus(); });
}

// Poll, clicks and finished actions may all refresh at the same time; the lock runs them one after
// another and also guards nodesSignature_. Without a menu, before install, there is nothing to
// update.
void TrayController::refreshStatus() {
  if (!menu_) return;
  std::lock_guard refreshing(refreshMu_);
  // Counts the refresh on every way out. It is declared after the lock guard and so destroyed
  // before it, which means the count rises while the lock is still held.
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{refreshes_};
  base::CancelFunc cancelState;
  auto stateCtx = limited(kStateLimit, cancelState);
  auto state = d_.backend->GetConnectionState(stateCtx);
  cancelState();
  refreshDiagnosticsItem();
  // With the state unknown the action reads "Disconnect", matching handleConnectionAction, which
  // stops the tunnel when it cannot read the state. The node list is left as it was.
  if (!state) {
    icons_->refresh("disconnected");
    menu_->SetLabel(statusItem_, "Status: Service unavailable");
    menu_->SetLabel(routeItem_, "Node: Unavailable");
    menu_->SetLabel(actionItem_, "Disconnect");
    menu_->SetDisabled(actionItem_, false);
    return;
  }
  // One 2 s limit covers the recovery, node list and route reads together, so a slow one leaves
  // less for those after it.
  base::CancelFunc cancel;
  auto ctx = limited(kReadLimit, cancel);
  bool recovering = false;
  if (d_.backend->HasRecoveryStatus()) {
    if (auto r = d_.backend->GetRecoveryStatus(ctx)) recovering = r->recovering;
  }
  // A recovery without a connection looks like connecting: state "disconnected" while recovering
  // gives the connecting icon and the "Disconnect" action. A "connected" state keeps its own icon.
  const std::string iconState = recovering && *state != "connected" ? "connecting" : *state;
  icons_->refresh(iconState);
  refreshNodes(ctx);
  menu_->SetLabel(statusItem_, trayStatusLabel(*state, recovering));
  if (recovering && *state != "connected") {
    menu_->SetLabel(routeItem_, "Node: Finding an available route…");
  } else {
    menu_->SetLabel(routeItem_, "Node: " + routeLabel(ctx, *state));
  }
  const bool active = iconState == "connected" || iconState == "connecting";
  menu_->SetLabel(actionItem_, active ? "Disconnect" : "Connect...");
  menu_->SetDisabled(actionItem_, false);
  cancel();
}

// While connecting, the running attempt decides whether automatic selection is shown, not the
// saved mode, which may differ. Auto mode while disconnected gives "Automatic selection"; once
// connected, the route itself is shown, and its "Automatic" prefix comes from the connection.
std::string TrayController::routeLabel(const base::Context& ctx, const std::string& state) {
  auto mode = d_.backend->GetConnectionMode(ctx);
  bool autoMode = mode && mode->mode == "auto" && mode->autoSelectAvailable;
  if (state == "connecting") {
    auto progress = d_.backend->GetConnectProgressAutoSelect(ctx);
    autoMode = progress && *progress;
  }
  if (autoMode) {
    if (state == "connecting") return "Choosing the best route…";
    if (state != "connected") return "Automatic selection";
  }
  if (state != "connected" && state != "connecting") return "Not connected";
  auto current = d_.backend->GetCurrentConnection(ctx);
  if (!current) return "Unknown";
  std::string label = connectionRouteLabel(*current);
  return current->AutoSelect ? "Automatic · " + label : label;
}

// Rebuilds the submenu only when its data changed. A failed read returns before the signature is
// stored, so the old items stay and the next refresh tries again.
void TrayController::refreshNodes(const base::Context& ctx) {
  if (nodesMenu_ == 0) return;
  auto list = d_.backend->GetCachedServers(ctx);
  if (!list) return;
  base::OrderedJson recent = base::OrderedJson::array();
  if (d_.backend->HasRecentServers()) {
    auto r = d_.backend->GetRecentServers(ctx);
    if (!r) return;
    recent = *r;
  }
  // The signature is the full text of both lists, so a changed flag or tick also causes a rebuild.
  // Without it each poll would remove and add all items.
  std::string signature = jsonText(base::OrderedJson::array({*list, recent}));
  if (signature == nodesSignature_) return;
  nodesSignature_ = signature;
  ++nodesBuilds_;
  menu_->RemoveChildren(nodesMenu_);

  const std::string mode = textOf(*list, "connectionMode");
  if (flagOf(*list, "autoSelectAvailable")) {
    menu_->AddCheckbox(nodesMenu_, "Automatic selection (recommended)", mode == "auto", [this] {
      go([this] {
        // Changes started from the menu have no time limit, as they run on the background context.
        if (auto err = d_.backend->SetConnectionMode(base::Background(), "auto", "")) {
          log(fmt::format("tray connection mode failed: {}", err.Message()));
        }
        refreshStatus();
      });
    });
    menu_->AddSeparator(nodesMenu_);
  }
  if (recent.is_array() && !recent.empty()) {
    auto heading = menu_->AddText(nodesMenu_, "Recently used");
    menu_->SetDisabled(heading, true);
    for (const auto& r : recent) {
      // The handler keeps its own copy of the entry, because the list is gone when the click
      // comes.
      menu_->AddCheckbox(nodesMenu_, recentTrayLabel(r), flagOf(r, "connected"), [this, r] {
        go([this, r] {
          if (auto err = connectTrayRecent(r)) log(fmt::format("tray recent connection failed: {}", err.Message()));
          refreshStatus();
        });
      });
    }
    menu_->AddText(nodesMenu_, "Clear recently used", [this] {
      go([this] {
        if (auto err = d_.backend->ClearRecentServers(base::Background())) {
          log(fmt::format("tray clear recent history failed: {}", err.Message()));
        }
        refreshStatus();
      });
    });
    menu_->AddSeparator(nodesMenu_);
  }
  const std::string selected = textOf(*list, "selectedNodeId");
  auto sections = list->find("sections");
  if (sections == list->end() || !sections->is_array()) return;
  for (const auto& section : *sections) {
    auto servers = section.find("servers");
    if (servers == section.end() || !servers->is_array()) continue;
    for (const auto& s : *servers) {
      const std::string id = textOf(s, "id");
      // The id must not be empty: a server without an id would otherwise match a list without a
      // selection, as both read as "".
      auto item = menu_->AddCheckbox(nodesMenu_, textOf(s, "name"), mode == "manual" && selected == id && !id.empty(),
                                     [this, id] {
                                       go([this, id] {
                                         if (auto err = d_.backend->SetConnectionMode(base::Background(), "manual", id)) {
                                           log(fmt::format("tray connection mode failed: {}", err.Message()));
                                         }
                                         refreshStatus();
                                       });
                                     });
      // A server counts as not allowed unless its access object says otherwise, so one without
      // that object is disabled.
      bool allowed = false;
      if (auto access = s.find("access"); access != s.end() && access->is_object()) allowed = flagOf(*access, "allowed");
      menu_->SetDisabled(item, flagOf(s, "locked") || !allowed);
    }
  }
}

// Called before refreshStatus looks at the state's error, so the item stays current when the
// service does not answer. A failed read leaves visibility and label as they were.
void TrayController::refreshDiagnosticsItem() {
  if (!d_.backend->HasDiagnosticsStatus()) return;
  base::CancelFunc cancel;
  auto ctx = limited(kReadLimit, cancel);
  auto enabled = d_.backend->GetDiagnosticsEnabled(ctx);
  if (enabled) {
    menu_->SetHidden(diagnosticsItem_, !*enabled);
    if (auto s = d_.backend->GetDesktopSettings(ctx)) menu_->SetLabel(diagnosticsItem_, diagnosticsItemLabel(s->Language));
  }
  cancel();
}

void TrayController::tellRecent(const std::string& key, const std::string& action) {
  showWindow();
  d_.shell->Emit(kEventTrayRecentServer, base::Json{{"key", key}, {"action", action}});
}

// An entry that is locked but not offline is not tried; the page is told and no error is returned.
// Otherwise the backend decides, and its refusal is passed to the page where it has a matching
// action. The error is still returned so that the caller logs it.
base::Error TrayController::connectTrayRecent(const base::OrderedJson& recent) {
  const std::string key = textOf(recent, "key");
  if (flagOf(recent, "locked") && !flagOf(recent, "offline")) {
    tellRecent(key, "locked");
    return {};
  }
  auto r = d_.backend->ConnectRecentServer(base::Background(), key);
  if (r) return {};
  if (auto e = base::errors::As<AppError>(r.error())) {
    if (e->Kind == "access_denied" || e->Kind == "upgrade_required") {
      tellRecent(key, "locked");
    } else if (e->Kind == "node_not_found" && flagOf(recent, "shared")) {
      tellRecent(key, "unavailable");
    }
  }
  return r.error();
}

// Reads the state anew, since the label may be some seconds old. Anything but a clear
// "disconnected" without recovery means stop, including a state that could not be read.
void TrayController::handleConnectionAction() {
  base::CancelFunc cancel;
  auto ctx = limited(kReadLimit, cancel);
  auto state = d_.backend->GetConnectionState(ctx);
  bool recovering = false;
  if (d_.backend->HasRecoveryStatus()) {
    if (auto r = d_.backend->GetRecoveryStatus(ctx)) recovering = r->recovering;
  }
  const bool active = !state || *state != "disconnected" || recovering;
  if (active) {
    // The stop gets a context of its own, since the reads may have used up most of theirs.
    cancel();
    base::CancelFunc stopCancel;
    auto stopCtx = limited(kDisconnectLimit, stopCancel);
    if (auto err = d_.backend->StopTunnel(stopCtx, "tray-disconnect")) {
      log(fmt::format("tray disconnect failed: {}", err.Message()));
    }
    stopCancel();
    refreshStatus();
    return;
  }
  auto mode = d_.backend->GetConnectionMode(ctx);
  cancel();
  if (mode && mode->mode == "auto" && mode->autoSelectAvailable) {
    if (auto err = d_.backend->ConnectAuto(base::Background(), "list")) {
      log(fmt::format("tray auto connect failed: {}", err.Message()));
      showWindow();
    }
    refreshStatus();
    return;
  }
  // Without automatic selection there is no node to choose here, so the user picks one in the
  // window.
  showWindow();
}

// A false answer holds the quit back while quit runs as a task. finishQuit sets quitting_ before
// it calls Quit, so the second request passes here. If the task cannot be started, the request is
// not held, or it could never complete.
bool TrayController::allowQuit(std::string_view quitStack) {
  bool hold = false;
  {
    std::lock_guard lk(mu_);
    hold = installed_ && !quitting_;
  }
  if (hold && tasks_.Go([this] { quit(); })) return false;
  if (d_.records != nullptr) return d_.records->shouldQuit(quitStack);
  return true;
}

// Only one quit is in progress at a time. quitPrompt_ without question_ means the checks still
// run, with question_ it waits for an answer, and quitHandling_ means an answer is being carried
// out.
void TrayController::quit() {
  base::Json again;
  {
    std::lock_guard lk(mu_);
    if (quitting_ || quitHandling_) return;
    if (quitPrompt_) {
      // Still checking: the question is on its way. Waiting: the page may have missed it.
      if (question_.is_null()) return;
      again = question_;
    } else {
      quitPrompt_ = true;
    }
  }
  if (!again.is_null()) {
    showWindow();
    d_.shell->Emit(kEventQuitConfirm, again);
    return;
  }
  base::CancelFunc cancelState;
  // The reads are made without mu_, since they can take seconds and other threads need the lock
  // meanwhile.
  auto stateCtx = limited(kStateLimit, cancelState);
  auto state = d_.backend->GetConnectionState(stateCtx);
  cancelState();
  bool blocking = false;
  if (d_.backend->HasRecoveryStatus()) {
    base::CancelFunc cancel;
    auto ctx = limited(kReadLimit, cancel);
    if (auto r = d_.backend->GetRecoveryStatus(ctx)) blocking = r->killSwitchBlocking;
    cancel();
  }
  // Quits without asking only when the tunnel is known to be down and the kill switch blocks
  // nothing. A state that could not be read leads to the question.
  if (state && *state == "disconnected" && !blocking) {
    finishQuit(false);
    return;
  }
  std::string language = "en";
  {
    base::CancelFunc cancel;
    auto ctx = limited(kReadLimit, cancel);
    if (auto s = d_.backend->GetDesktopSettings(ctx)) language = s->Language;
    cancel();
  }
  base::Json record = quitConfirmRecord(language);
  {
    std::lock_guard lk(mu_);
    if (!quitPrompt_ || quitting_) return;  // an update install decided meanwhile
    // Stored before the event is sent, as onQuitChoice ignores an answer while question_ is null.
    question_ = record;
  }
  showWindow();
  d_.shell->Emit(kEventQuitConfirm, record);
}

void TrayController::onQuitChoice(const base::Json& data) {
  if (!data.is_string()) return;
  const std::string answer = data.get<std::string>();
  if (answer != "cancel" && answer != "disconnect" && answer != "keep") return;
  {
    std::lock_guard lk(mu_);
    // Only a question that was sent can be answered; one still being decided has none.
    if (!quitPrompt_ || quitting_ || quitHandling_ || question_.is_null()) return;
    // Clearing the question makes a second answer, such as a double click, do nothing.
    question_ = nullptr;
    if (answer == "cancel") {
      // After a cancel the next quit starts over with fresh checks.
      quitPrompt_ = false;
      return;
    }
    quitHandling_ = true;
  }
  const bool disconnect = answer == "disconnect";
  if (!tasks_.Go([this, disconnect] { finishQuit(disconnect); })) {
    std::lock_guard lk(mu_);
    // The answer could not be carried out; without this reset every later quit would return early.
    quitHandling_ = quitPrompt_ = false;
  }
}

// "Keep" comes in as false and leaves the tunnel as it is. If a wanted disconnect fails, the quit
// is given up: the flags are reset, the window is shown and the user can try again.
void TrayController::finishQuit(bool disconnect) {
  if (disconnect) {
    base::CancelFunc cancel;
    auto ctx = limited(kQuitStopLimit, cancel);
    base::Error err = d_.backend->StopTunnel(ctx, "tray-quit");
    cancel();
    if (err) {
      log(fmt::format("tray quit disconnect failed: {}", err.Message()));
      {
        std::lock_guard lk(mu_);
        quitPrompt_ = quitHandling_ = false;
        question_ = nullptr;
      }
      showWindow();
      return;
    }
  }
  {
    std::lock_guard lk(mu_);
    // Must be set before Quit is called, since allowQuit and the window's close handler both look
    // at it.
    quitting_ = true;
    quitPrompt_ = quitHandling_ = false;
    question_ = nullptr;
  }
  if (d_.records != nullptr) d_.records->Tracker().mark("tray_quit", "tray");
  d_.shell->Quit();
}

// The event's data is ignored; the backend itself must report "installing". The quit then goes
// ahead without a question and without stopping the tunnel, and an open question is withdrawn.
void TrayController::onUpdateInstallQuit(const base::Json&) {
  base::CancelFunc cancel;
  auto ctx = limited(kReadLimit, cancel);
  const std::string state = d_.backend->DirectUpdateState(ctx);
  cancel();
  if (state != "installing") return;
  {
    std::lock_guard lk(mu_);
    quitting_ = true;
    quitPrompt_ = false;
    question_ = nullptr;
  }
  if (d_.records != nullptr) d_.records->Tracker().mark("update_install", "direct_update");
  d_.shell->Quit();
}

}  // namespace ormel::desktop
