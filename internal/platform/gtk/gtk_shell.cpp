/*
 * Runs the program's main window with GTK and WebKit: it serves the page's files under a private
 * scheme, injects a script that gives the page a bridge, and carries JSON both ways. A page
 * message enters through onScriptMessage, becomes an event or a call in the base Shell, and its
 * answer returns through deliver. GtkShell holds the widgets and the load state, while
 * GtkWindowImpl is the handle callers keep, which passes its GTK work to the interface thread.
 * Page generations keep one page's answers from reaching the next.
 */
#include "internal/platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/platform/gtk/gtk_tray.h"

namespace ormel::platform {

namespace {

// These names are spelled again as literals further down: the handler in the bridge script and the
// signal name, the origin in the script's allow list. A change here must be made there too.
constexpr const char* kScheme = "koravi-app";
constexpr const char* kOrigin = "koravi-app://app";
constexpr const char* kStartPrefix = "koravi-app://app/";
constexpr const char* kHandler = "koravi";

// Defines the bridge before the page's own scripts run. Constant text: nothing of the program's
// data is ever part of it.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__koraviBridge) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.koravi;
  if (!handler) return;
  const post = (m) => handler.postMessage(JSON.stringify(m));
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const request = (m) => new Promise((resolve, reject) => {
    const key = next++;
    pending.set(key, { resolve, reject });
    post(Object.assign({}, m, { key }));
  });
  const deliver = (text) => {
    const m = JSON.parse(text);
    if (m.t === 'result') {
      const p = pending.get(m.key);
      if (!p) return;
      pending.delete(m.key);
      if (m.ok) p.resolve(m.value); else p.reject(new Error(m.error));
    } else if (m.t === 'event') {
      for (const h of [...(listeners.get(m.name) || [])]) {
        try { h(m.data); } catch (e) { console.error(e); }
      }
    }
  };
  Object.defineProperty(window, '__koraviDeliver', { value: deliver });
  const bridge = {
    call: (id, args) => request({ t: 'call', id: Number(id), args: JSON.stringify(args ?? []) })
      .then((v) => JSON.parse(v)),
    on: (name, h) => {
      const n = String(name);
      if (!listeners.has(n)) listeners.set(n, new Set());
      listeners.get(n).add(h);
      return () => { listeners.get(n).delete(h); };
    },
    emit: (name, data) => post({ t: 'emit', name: String(name), data: data === undefined ? null : data }),
    openURL: (url) => request({ t: 'open', url: String(url) }).then(() => undefined),
  };
  Object.defineProperty(window, '__koraviBridge', { value: Object.freeze(bridge) });
})();)JS";

// Here m is the function's argument, filled by deliver. The message travels as data and is not
// pasted into script text, so quotes in it need no escaping.
constexpr const char* kDeliverBody = "window.__koraviDeliver(m);";

// A null address counts as foreign, which covers a view that has loaded nothing yet.
bool isOwnPage(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, kStartPrefix); }

}  // namespace

// The base Shell keeps the calls and events; this class supplies the loop, the widgets and the
// transport to the page. Signal handlers get a plain pointer to it, so it must outlive its
// widgets.
class GtkShell final : public Shell {
 public:
  class GtkWindowImpl;
  explicit GtkShell(ShellOptions opts) : Shell(std::move(opts)) {}
  ~GtkShell() override;

  base::Result<std::shared_ptr<Window>> CreateWindow(const WindowOptions& opts) override;

  // Interface thread.
  void deliver(const base::Json& message);
  void onScriptMessage(const std::string& text);
  void onLoadChanged(WebKitLoadEvent ev);
  void onLoadFailed();
  void onProcessTerminated();
  void loadStart();
  void serveScheme(WebKitURISchemeRequest* req);

 protected:
  void PostToLoop(std::function<void()> fn) override;
  void RunLoop() override;
  void StopLoop() override;
  void EmitToPage(const std::string& name, const base::Json& data) override;
  void CloseWindows() override;
  base::Result<std::shared_ptr<Tray>> NewTray() override { return NewGtkTray(*this); }

 private:
  void createFailed(uint32_t code);
  void cancelPageCalls();
  void setWindowIcon();

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // Null until CreateWindow has run, hence the tests in the signal handlers.
  std::shared_ptr<GtkWindowImpl> handle_;
  // Full address of the first page, used again by reloads and by retries after a failed load.
  std::string startURL_;
  GMainLoop* loop_ = nullptr;

  // Interface thread only.
  uint64_t page_ = 1;               // the page generation; its calls' keys carry it
  // An entry leaves when its call completes or when cancelPageCalls empties the list.
  std::vector<uint64_t> pageCalls_;  // keys of the current page's calls under way
  // Separates the two kinds of failure: before the first completed load they count as failed
  // creation and are retried, afterwards a lost web process goes to the window's handler.
  bool firstLoadDone_ = false;
  bool loadFailed_ = false;  // the page under way failed to load
  int createAttempts_ = 0;
  bool createGaveUp_ = false;
  // Set once by CloseWindows and not cleared; work that was queued earlier tests it before
  // touching a widget.
  bool closed_ = false;
};

// Handler lists are guarded by mu_ and copied before use, so a handler may register another one
// without a deadlock. The widgets themselves belong to the shell.
class GtkShell::GtkWindowImpl final : public Window {
 public:
  explicit GtkWindowImpl(GtkShell* s) : shell_(s) {}
  void Show() override {
    // The state is tested inside the posted function and not before posting, since the window may
    // close between the request and its turn.
    shell_->RunOnUIThread([s = shell_] {
      if (s->window_ == nullptr || s->closed_) return;
      gtk_widget_show_all(s->window_);
      gtk_window_present(GTK_WINDOW(s->window_));
    });
  }
  // Goes back to the start address, not to the page's current one. The load that follows ends the
  // old page's calls through onLoadChanged.
  void Reload() override {
    shell_->RunOnUIThread([s = shell_] {
      if (!s->closed_) s->loadStart();
    });
  }
  void Hide() override {
    shell_->RunOnUIThread([s = shell_] {
      if (s->window_ != nullptr && !s->closed_) gtk_widget_hide(s->window_);
    });
  }
  void OnClosing(std::function<bool()> fn) override {
    std::lock_guard lk(mu_);
    closing_.push_back(std::move(fn));
  }
  // The closing handlers (interface thread); true when one kept the window.
  bool closing() {
    std::vector<std::function<bool()>> fns;
    {
      std::lock_guard lk(mu_);
      fns = closing_;
    }
    bool kept = false;
    // The call stands left of the ||, so a handler is run even after an earlier one has kept the
    // window. With answers true and false the result is still true.
    for (auto& fn : fns) kept = fn() || kept;
    return kept;
  }
  std::pair<int, int> Size() const override {
    std::pair<int, int> out{0, 0};
    // Writing to a local by reference relies on InvokeOnUIThread returning only after the function
    // has run. A closed window gives 0 by 0.
    shell_->InvokeOnUIThread([&] {
      if (shell_->window_ != nullptr && !shell_->closed_) {
        gtk_window_get_size(GTK_WINDOW(shell_->window_), &out.first, &out.second);
      }
    });
    return out;
  }
  void OnFocus(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    focus_.push_back(std::move(fn));
  }
  void OnNavigationCompleted(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    navigation_.push_back(std::move(fn));
  }
  // Replaces the earlier handler instead of adding one. False means there is no web view whose
  // process could fail.
  bool SetProcessFailedHandler(std::function<void(std::optional<int>)> fn) override {
    if (shell_->view_ == nullptr) return false;
    std::lock_guard lk(mu_);
    processFailed_ = std::move(fn);
    return true;
  }
  // Takes the list as a pointer to member, so focus and navigation share this code; the list is
  // read under the lock, the handlers run outside it.
  void fire(std::vector<std::function<void()>> GtkWindowImpl::*which) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      fns = this->*which;
    }
    for (auto& fn : fns) shell_->RunOnUIThread(fn);
  }
  bool resizable() const {
    bool out = true;
    shell_->InvokeOnUIThread([&] {
      if (shell_->window_ != nullptr && !shell_->closed_) out = gtk_window_get_resizable(GTK_WINDOW(shell_->window_));
    });
    return out;
  }
  // Interface thread: done gets the result as JSON text, or the page's error.
  void evaluate(const std::string& script, std::function<void(base::Result<std::string>)> done) {
    // Without a page done is called at once, so a caller waiting for it is not left hanging.
    if (shell_->view_ == nullptr || shell_->closed_) {
      done(base::Fail(base::errors::New("the window has no page")));
      return;
    }
    using Done = std::function<void(base::Result<std::string>)>;
    webkit_web_view_call_async_javascript_function(
        shell_->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer p) {
          // The callback takes back the heap copy of done passed as user data, which frees it on
          // both the failure and the success path.
          std::unique_ptr<Done> done(static_cast<Done*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
          if (v == nullptr) {
            std::string msg = err != nullptr ? err->message : "unknown";
            if (err != nullptr) g_error_free(err);
            (*done)(base::Fail(base::errors::Errorf("page script: {}", msg)));
            return;
          }
          // undefined has no JSON form, so a script that returns nothing answers "null", and so
          // does a value that cannot be converted.
          std::string out = "null";
          if (!jsc_value_is_undefined(v)) {
            if (char* json = jsc_value_to_json(v, 0); json != nullptr) {
              out = json;
              g_free(json);
            }
          }
          g_object_unref(v);
          (*done)(std::move(out));
        },
        new Done(std::move(done)));
  }
  void processFailed(std::optional<int> kind) {
    std::function<void(std::optional<int>)> fn;
    {
      std::lock_guard lk(mu_);
      fn = processFailed_;
    }
    if (fn) fn(kind);
  }

  void runOnUIThread(std::function<void()> fn) { shell_->RunOnUIThread(std::move(fn)); }

  std::vector<std::function<void()>> focus_, navigation_;
  std::vector<std::function<bool()>> closing_;

 private:
  // Not owned: the shell must outlive any use of a handle that a caller still holds.
  GtkShell* shell_;
  std::mutex mu_;
  std::function<void(std::optional<int>)> processFailed_;
};

GtkShell::~GtkShell() {
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

// The function moves to the heap because it outlives this call. GLib runs the last lambda when the
// source is removed, which frees it, also if it never ran.
void GtkShell::PostToLoop(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // Always queued, also from the interface thread itself (callers may hold locks).
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkShell::RunLoop() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  // What the loop left queued (answers of the last calls) is dropped with the page.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void GtkShell::StopLoop() {
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

// Calls are cancelled while the page still exists. Destroying the window destroys the view inside
// it, so both pointers are cleared together and later deliveries find no view.
void GtkShell::CloseWindows() {
  closed_ = true;
  cancelPageCalls();
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
}

// Emptying the list here means that a cancelled call completing later has no key left to erase.
void GtkShell::cancelPageCalls() {
  for (uint64_t key : pageCalls_) CancelCall(key);
  pageCalls_.clear();
}

void GtkShell::deliver(const base::Json& message) {
  if (view_ == nullptr || closed_) return;
  // The replace handler turns invalid UTF-8 into replacement characters; the default would throw.
  // Control characters are escaped in the dump, so c_str carries the whole text.
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "m", g_variant_new_string(text.c_str()));
  // Nobody waits for the result. The dictionary's variant is floating, and the call takes it over,
  // so it is not released here.
  webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, g_variant_dict_end(&dict), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// The bridge hands data to the listeners registered under this name; without a listener the event
// is dropped in the page.
void GtkShell::EmitToPage(const std::string& name, const base::Json& data) {
  deliver({{"t", "event"}, {"name", name}, {"data", data}});
}

void GtkShell::onScriptMessage(const std::string& text) {
  // Only our own page may speak to the program.
  if (view_ == nullptr || !isOwnPage(webkit_web_view_get_uri(view_))) return;
  // Text that is not JSON, or not an object, is dropped silently: it holds no key that an answer
  // could be sent to.
  auto parsed = base::Parse(text);
  if (!parsed || !parsed->is_object()) return;
  const base::Json& m = *parsed;
  // value() would throw on a "t" that is not text, out of a GTK callback: such a message is
  // ignored like any other the program does not know.
  std::string t;
  if (auto tIt = m.find("t"); tIt != m.end() && tIt->is_string()) t = tIt->get<std::string>();
  if (t == "emit") {
    auto name = m.find("name");
    if (name == m.end() || !name->is_string()) return;
    // The contains test is needed: indexing a const JSON object with a missing key is undefined
    // behaviour. An event without data is dispatched with null.
    DispatchPageEvent(name->get<std::string>(), m.contains("data") ? m["data"] : base::Json());
    return;
  }
  auto keyIt = m.find("key");
  // Without a key no promise in the page could be settled, so there is nothing to answer. From
  // here on a bad message gets an error, so the page's promise is rejected instead of staying
  // pending.
  if (keyIt == m.end() || !keyIt->is_number_unsigned()) return;
  uint64_t pageKey = keyIt->get<uint64_t>();
  // Remembers the generation in which the request came. If the page has been loaded anew since,
  // the same key may belong to another request there, so the answer is dropped.
  auto answer = [this, page = page_, pageKey](base::Result<std::string> r) {
    // After the quit began the answer comes on the call's own thread, and the page is gone.
    if (Quitting() || page != page_) return;
    if (r) {
      // The value is JSON text inside the JSON message; the bridge's call function parses it a
      // second time.
      deliver({{"t", "result"}, {"key", pageKey}, {"ok", true}, {"value", *r}});
    } else {
      deliver({{"t", "result"}, {"key", pageKey}, {"ok", false}, {"error", r.error().Message()}});
    }
  };
  if (t == "open") {
    auto url = m.find("url");
    base::Error err = url != m.end() && url->is_string() ? OpenURLFromPage(url->get<std::string>())
                                                         : base::errors::New("missing URL");
    if (err) {
      answer(base::Fail(err));
    } else {
      // The bridge discards this value and resolves openURL with undefined, but the field has to
      // be there.
      answer(std::string("null"));
    }
    return;
  }
  if (t != "call") return;
  auto id = m.find("id");
  auto args = m.find("args");
  // The id is narrowed to 32 bits below, so the range is tested first: 4294967296 would otherwise
  // become 0. Negative and fractional numbers fail the unsigned test.
  if (id == m.end() || !id->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX || args == m.end() ||
      !args->is_string()) {
    answer(base::Fail(base::errors::New("malformed call")));
    return;
  }
  // The generation goes in the upper half and the page's own key in the lower, since a new page
  // counts from 1 again. Page 3 with key 5 gives 12884901893, while key 5 of page 4 gives
  // 17179869189.
  uint64_t key = (page_ << 32) | (pageKey & 0xffffffffu);
  pageCalls_.push_back(key);
  StartCall(key, static_cast<uint32_t>(id->get<uint64_t>()), args->get<std::string>(),
            [this, key, answer](base::Result<std::string> r) {
              // The key goes first, so a later page change does not cancel a call that is already
              // finished.
              std::erase(pageCalls_, key);
              answer(std::move(r));
            });
}

// Does nothing once the view is gone, which makes a retry timer harmless if it fires after
// CloseWindows.
void GtkShell::loadStart() {
  if (view_ != nullptr) webkit_web_view_load_uri(view_, startURL_.c_str());
}

void GtkShell::onLoadChanged(WebKitLoadEvent ev) {
  if (ev == WEBKIT_LOAD_STARTED) {
    // A new page: the old one's calls end.
    cancelPageCalls();
    // Raised at the start of a load, not at its end, so answers for the old page are refused while
    // the new one is still loading. The first load raises it from 1 to 2.
    ++page_;
    loadFailed_ = false;
  }
  // A failed load finishes too; it is no completed navigation.
  if (ev == WEBKIT_LOAD_FINISHED && !loadFailed_) {
    firstLoadDone_ = true;
    if (handle_) handle_->fire(&GtkWindowImpl::navigation_);
  }
}

// Failures 1, 2 and 3 lead to a new load after 1, 2 and 5 seconds; the fourth is final and ends
// the run. The hook hears of all four, with the attempt number.
void GtkShell::createFailed(uint32_t code) {
  if (createGaveUp_) return;
  ++createAttempts_;
  bool final = createAttempts_ >= 4;
  if (Options().createFailureHook) Options().createFailureHook(code, createAttempts_, final);
  if (final) {
    // The hook recorded the exit; the program ends without a window.
    createGaveUp_ = true;
    failRun(base::errors::New("web view: the page never loaded"));
    return;
  }
  static constexpr guint delays[] = {1, 2, 5};
  // The delay index is the attempt number less one; the final test above keeps it within the three
  // entries.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, delays[createAttempts_ - 1],
      [](gpointer p) -> gboolean {
        static_cast<GtkShell*>(p)->loadStart();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// WebKit reports the failure before the finished event of the same load, so the flag is set in
// time for onLoadChanged to skip it. After the first completed load a failure is not retried here.
void GtkShell::onLoadFailed() {
  loadFailed_ = true;
  if (!firstLoadDone_) createFailed(kCreateLoadFailed);
}

void GtkShell::onProcessTerminated() {
  // The page that made these calls died with its process, so no one is left to take their answers.
  cancelPageCalls();
  if (!firstLoadDone_) {
    createFailed(kCreateProcessGone);
    return;
  }
  if (handle_) handle_->processFailed(kProcessRenderExited);
}

void GtkShell::serveScheme(WebKitURISchemeRequest* req) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::optional<Asset> a;
  // The address is tested as well as the path, since a request to another host under this scheme
  // would bring a path that looks just as valid.
  if (isOwnPage(uri) && Options().assets) a = Options().assets(path != nullptr ? path : "/");
  if (!a) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The asset lives as long as the program; the stream reads it in place.
  GInputStream* in = g_memory_input_stream_new_from_data(a->body.data(), static_cast<gssize>(a->body.size()), nullptr);
  // Copied to get the null-terminated text that the C function needs.
  std::string mime(a->mime);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(a->body.size()));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // The response keeps its own reference to the stream and the request one to the response, so
  // ours are given up here.
  g_object_unref(resp);
  g_object_unref(in);
}

// The window's icon is the page's own vector logo, drawn at the sizes a panel asks for; a
// page without one leaves the toolkit's default.
void GtkShell::setWindowIcon() {
  if (!Options().assets) return;
  auto logo = Options().assets("/logo.svg");
  if (!logo || logo->body.empty()) return;
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr);
    // No loader means that this system has no SVG support for pixbufs; the other sizes would fail
    // alike.
    if (loader == nullptr) break;
    // Has to come before the first write, so that the vector image is drawn at this size and not
    // scaled afterwards.
    gdk_pixbuf_loader_set_size(loader, size, size);
    const auto* data = reinterpret_cast<const guchar*>(logo->body.data());
    if (gdk_pixbuf_loader_write(loader, data, logo->body.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns the pixbuf, so the list takes a reference of its own that survives the
      // release of the loader below.
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pb));
    } else {
      // A loader must be closed before its last reference goes, also when a write has failed.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (icons == nullptr) return;
  gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
  g_list_free_full(icons, g_object_unref);
}

base::Result<std::shared_ptr<Window>> GtkShell::CreateWindow(const WindowOptions& opts) {
  // Starts as the error, so the early return for an existing window needs no assignment; success
  // replaces it in the last step.
  base::Result<std::shared_ptr<Window>> out = base::Fail(base::errors::New("the main window exists already"));
  InvokeOnUIThread([&] {
    if (window_ != nullptr) return;
    WebKitWebsiteDataManager* data = nullptr;
    // With a storage folder the page's data and cache go in two folders side by side below it;
    // without one they stay in memory and end with the process.
    if (!Options().storageDir.empty()) {
      std::string base = Options().storageDir + "/web";
      std::string cache = Options().storageDir + "/web-cache";
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          kScheme);
    webkit_web_context_register_uri_scheme(
        context_, kScheme,
        [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkShell*>(self)->serveScheme(req); }, this,
        nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const gchar* allow[] = {"koravi-app://app/*", nullptr};
    // Injected at document start in the top frame alone, and just for addresses on the allow list,
    // so embedded frames do not get the bridge.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens.
    g_signal_connect(ucm, "script-message-received::koravi",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                       JSCValue* v = webkit_javascript_result_get_js_value(r);
                       if (v == nullptr || !jsc_value_is_string(v)) return;
                       char* s = jsc_value_to_string(v);
                       static_cast<GtkShell*>(self)->onScriptMessage(s != nullptr ? s : "");
                       g_free(s);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(ucm, kHandler);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                         nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // GDK wants fractions from 0 to 1: a channel of 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA bg{opts.background.r / 255.0, opts.background.g / 255.0, opts.background.b / 255.0,
               opts.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &bg);

    // Ignoring a decision and returning TRUE stops the navigation; FALSE leaves it to WebKit's
    // default. Links to outside addresses therefore do nothing in the view, and a page opens them
    // through the bridge's openURL.
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         webkit_policy_decision_ignore(d);
                         return TRUE;
                       }
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                         auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(d));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                         if (!isOwnPage(uri)) {
                           webkit_policy_decision_ignore(d);
                           return TRUE;
                         }
                       }
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       static_cast<GtkShell*>(self)->onLoadChanged(ev);
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->onLoadFailed();
                       return TRUE;  // no error page of the web view's own
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                       static_cast<GtkShell*>(self)->onProcessTerminated();
                     }),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), opts.width, opts.height);
    GdkGeometry geo{};
    // A limit that is not positive falls back to the window's size: with width 900, minWidth 0 and
    // maxWidth 1200 the hints are 900 and 1200.
    geo.min_width = opts.minWidth > 0 ? opts.minWidth : opts.width;
    geo.min_height = opts.minHeight > 0 ? opts.minHeight : opts.height;
    geo.max_width = opts.maxWidth > 0 ? opts.maxWidth : opts.width;
    geo.max_height = opts.maxHeight > 0 ? opts.maxHeight : opts.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    setWindowIcon();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* s = static_cast<GtkShell*>(self);
                       // TRUE keeps GTK from destroying the window itself. If a handler kept it,
                       // no close message is sent either.
                       if (s->handle_ && s->handle_->closing()) return TRUE;
                       s->DeliverMessage(kMessageClose, 0);
                       return TRUE;  // the quit sequence closes the window
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* s = static_cast<GtkShell*>(self);
                       if (s->handle_) s->handle_->fire(&GtkWindowImpl::focus_);
                       // FALSE lets GTK go on with its own handling of the focus change.
                       return FALSE;
                     }),
                     this);

    // Made before the load starts, so that the first completed navigation finds a handle to report
    // to.
    handle_ = std::make_shared<GtkWindowImpl>(this);
    std::string start = opts.startURL.empty() ? "/" : opts.startURL;
    if (start.front() != '/') start = "/" + start;
    startURL_ = std::string(kOrigin) + start;
    gtk_widget_show_all(window_);
    loadStart();
    out = std::shared_ptr<Window>(handle_);
  });
  return out;
}

// The check variant of the GTK start reports a missing display as a failure, where gtk_init would
// end the process.
base::Result<std::unique_ptr<Shell>> NewGtkShell(ShellOptions opts) {
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail(base::errors::New("gtk: cannot open the display"));
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(opts)));
}

// Reads the root window, so the picture covers the whole screen and not just the program's own
// window. GTK must have been started before.
base::Error SaveScreenPNG(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return base::errors::New("no screen");
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (pb == nullptr) return base::errors::New("cannot read the screen");
  GError* err = nullptr;
  gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string msg = err != nullptr ? err->message : "unknown";
    if (err != nullptr) g_error_free(err);
    return base::errors::Errorf("save {}: {}", path, msg);
  }
  return {};
}

// A window of another kind, or a null one, counts as resizable.
bool WindowResizable(const std::shared_ptr<Window>& window) {
  auto* w = dynamic_cast<GtkShell::GtkWindowImpl*>(window.get());
  return w == nullptr || w->resizable();
}

// Blocks until the page answers or ctx ends. It must not run on the interface thread, whose loop
// has to deliver the answer.
base::Result<std::string> EvaluateInPage(const base::Context& ctx, const std::shared_ptr<Window>& window,
                                         const std::string& script) {
  auto* w = dynamic_cast<GtkShell::GtkWindowImpl*>(window.get());
  if (w == nullptr) return base::Fail(base::errors::New("not the GTK window"));
  // Shared with the callback, which may come after the caller gave up.
  struct Answer {
    std::mutex mu;
    std::optional<base::Result<std::string>> result;
    base::Signal done;
  };
  auto answer = std::make_shared<Answer>();
  // The window is kept until the script started, also when the caller gave up before.
  w->runOnUIThread([keep = window, script, answer] {
    static_cast<GtkShell::GtkWindowImpl*>(keep.get())->evaluate(script, [answer](base::Result<std::string> r) {
      {
        // The result is stored before the signal fires, so whoever wakes up by it finds the answer
        // in place.
        std::lock_guard lk(answer->mu);
        answer->result = std::move(r);
      }
      answer->done.Fire();
    });
  });
  base::Signal::WaitAny({answer->done, ctx.Done()});
  std::lock_guard lk(answer->mu);
  // The stored result decides, not which signal woke the wait: an answer that came just as ctx
  // ended is still returned.
  if (!answer->result) return base::Fail(base::errors::New("the page did not answer in time"));
  return std::move(*answer->result);
}

std::vector<int> WebProcessIDs() {
  // Parent of every process, then this process's descendants named as the web process.
  std::map<int, int> parent;
  std::map<int, std::string> name;
  std::error_code ec;
  // If /proc cannot be read, ec takes the error and the loop has no entries, so the result is
  // empty instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string fn = e.path().filename().string();
    if (fn.empty() || fn.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is skipped.
    if (!std::getline(in, line)) continue;
    // The name may itself hold spaces and brackets, so it runs from the first "(" to the last ")".
    // In "812 (a (b) c) S 40" the name is "a (b) c", and the text two places after the last
    // bracket starts with the state, then the parent 40.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    int pid = std::stoi(fn);
    parent[pid] = ppid;
    name[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<int> out;
  const int self = static_cast<int>(::getpid());
  for (const auto& [pid, n] : name) {
    // Linux cuts process names to 15 characters, so the last "s" of WebKitWebProcess is missing.
    if (n.rfind("WebKitWebProces", 0) != 0) continue;
    // Climbs from the parent upwards: for self 100, helper 130 under it and web process 140 under
    // 130, p goes 130, then 100, a match. An unknown parent reads as 0 and ends the climb; the
    // depth limit ends it if reused process numbers form a circle.
    for (int p = parent[pid], depth = 0; p > 1 && depth < 16; p = parent[p], ++depth) {
      if (p == self) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

}  // namespace ormel::platform
