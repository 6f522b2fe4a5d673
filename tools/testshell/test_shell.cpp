/*
 * Serves the desktop page over loopback HTTP and turns requests into the calls, page events and
 * window events a web view would produce. Listen registers the routes, binds the port and starts
 * the server thread; from then on handlers run on HTTP worker threads, while RunLoop runs posted
 * functions on the thread that called it. Both sides meet in State, where one mutex guards the
 * queue, events, call keys and window, and one condition variable wakes the waiters. A call's
 * result returns in the answer to its own request, whereas program events are numbered and kept
 * for a long poll to collect.
 */
#include "tools/testshell/test_shell.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/testing/listen.h"
#include "internal/base/text.h"
#include "tools/testshell/headless_tray.h"

namespace ormel::testshell {

namespace {

// A poller that falls more than this many events behind misses the oldest ones; nothing in the
// answer tells it so.
constexpr size_t kEventsKept = 1000;
// A poll that sees no event for this long answers with an empty list, and the bridge script then
// polls again.
constexpr auto kPollWait = std::chrono::seconds(20);

// The page's bridge over this server; constant text, like the window's.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__koraviBridge) return;
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let next = 1;
  const listeners = new Map();
  const post = (path, body) => fetch(path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    credentials: 'same-origin',
  });
  const pending = new Set();
  const bridge = {
    call: (id, args) => {
      const key = page + ':' + next++;
      pending.add(key);
      return post('/__koravi/call', { id: Number(id), args: JSON.stringify(args ?? []), key })
        .then((r) => r.json())
        .then((m) => { pending.delete(key); if (!m.ok) throw new Error(m.error); return JSON.parse(m.value); },
              (e) => { pending.delete(key); throw e; });
    },
    on: (name, h) => {
      const n = String(name);
      if (!listeners.has(n)) listeners.set(n, new Set());
      listeners.get(n).add(h);
      return () => { listeners.get(n).delete(h); };
    },
    emit: (name, data) => { post('/__koravi/emit', { name: String(name), data: data === undefined ? null : data }); },
    openURL: (url) => post('/__koravi/open', { url: String(url) }).then((r) => r.json())
      .then((m) => { if (!m.ok) throw new Error(m.error); }),
  };
  Object.defineProperty(window, '__koraviBridge', { value: Object.freeze(bridge) });
  let after = -1;
  const poll = () => fetch('/__koravi/events?after=' + after, { credentials: 'same-origin' })
    .then((r) => r.json())
    .then((m) => {
      after = m.next;
      for (const ev of m.events) {
        if (ev.name === '__reload') { location.reload(); return; }
        for (const h of [...(listeners.get(ev.name) || [])]) {
          try { h(ev.data); } catch (e) { console.error(e); }
        }
      }
      poll();
    }, () => setTimeout(poll, 500));
  poll();
  window.addEventListener('DOMContentLoaded', () => { post('/__koravi/loaded', {}); });
  window.addEventListener('pagehide', () => {
    for (const key of pending) navigator.sendBeacon('/__koravi/cancel', JSON.stringify({ key }));
  });
})();)JS";

// The 16 bytes become 32 hexadecimal digits, which need no escaping in a cookie, a header or a
// query string.
std::string randomToken() {
  unsigned char b[16];
  if (!base::RandomBytes(b, sizeof b)) return "unrandom";
  return base::HexEncode(b, sizeof b);
}

// Browsers send all cookies in one header separated by "; ", hence the split and the trim. "a=b;
// koravi_token=xyz" gives "xyz", 13 being the length of "koravi_token="; without that cookie the
// result is empty.
std::string cookieToken(const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  for (const auto& part : base::Split(cookies, ";")) {
    std::string p = base::TrimSpace(part);
    if (p.starts_with("koravi_token=")) return p.substr(13);
  }
  return {};
}

// With its charset named, the HTTP library leaves an answer uncompressed: it would otherwise
// brotli-compress each one at its slowest setting (seconds under a sanitizer for the half
// megabyte of a 2,000-server list), a cost the desktop program's own bridge never has.
void json(httplib::Response& res, const base::Json& j, int status = 200) {
  res.status = status;
  // The replace handler turns invalid UTF-8 into the replacement character; the library's default
  // would throw in the middle of answering.
  res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json; charset=utf-8");
}

}  // namespace

class TestWindow;

// Handlers hold a plain pointer to this, so it has to stay alive until the server thread is
// joined.
struct TestShell::State {
  TestShellOptions opts;
  httplib::Server server;
  std::thread serverThread;
  // Written in Listen before the server thread starts, which is why handlers read it without the
  // mutex.
  int port = 0;
  std::string token;

  std::mutex mu;
  // Shared by the loop and by the event polls, which wait for different conditions, so a change is
  // announced with notify_all: notify_one could wake the wrong waiter.
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // the interface thread's
  bool stop = false;

  std::deque<std::pair<int64_t, base::Json>> events;  // sequence, {name, data}
  // The number the next event will get. The last one given is therefore nextEvent - 1, which is 0
  // before the first event.
  int64_t nextEvent = 1;
  bool closing = false;

  std::vector<base::Json> calls;  // {"id", "ok"}
  // Maps the page's own call key to the number given to StartCall, only while that call runs.
  std::map<std::string, uint64_t> keys;
  // Starts at 1 so that 0 can mean "no such call" in the cancel handler.
  uint64_t nextKey = 1;
  std::map<std::string, std::function<base::Result<base::Json>(const base::Json&)>> controls;

  std::shared_ptr<TestWindow> window;
  std::optional<platform::WindowOptions> created;
};

// Lives inside State and points back with plain pointers, since shared ownership there would be a
// cycle. It must not be used once the shell is gone.
class TestWindow final : public platform::Window {
 public:
  TestWindow(TestShell* shell, TestShell::State* st) : shell_(shell), st_(st) {}
  void Show() override { ++shows_; }
  void Reload() override {
    ++reloads_;
    // The bridge script treats this event name specially: it reloads the page instead of passing
    // the event to listeners.
    shell_->Emit("__reload");
  }
  std::pair<int, int> Size() const override {
    std::lock_guard lk(st_->mu);
    return st_->created ? std::pair{st_->created->width, st_->created->height} : std::pair{0, 0};
  }
  void OnFocus(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    focus_.push_back(std::move(fn));
  }
  void OnNavigationCompleted(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    navigation_.push_back(std::move(fn));
  }
  bool SetProcessFailedHandler(std::function<void(std::optional<int>)> fn) override {
    std::lock_guard lk(mu_);
    processFailed_ = std::move(fn);
    return true;
  }
  // True runs the focus handlers, false the navigation ones. The list is copied under the lock and
  // handed on after it, so a handler may register another without deadlock.
  void fire(bool focus) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      fns = focus ? focus_ : navigation_;
    }
    for (auto& fn : fns) shell_->RunOnUIThread(fn);
  }
  // Runs the handler on the caller's thread, outside the lock, and returns whether there was one
  // to run.
  bool processFailed(std::optional<int> kind) {
    std::function<void(std::optional<int>)> fn;
    {
      std::lock_guard lk(mu_);
      fn = processFailed_;
    }
    if (fn) fn(kind);
    return static_cast<bool>(fn);
  }
  // Counted and read on different threads without a lock, hence atomic.
  std::atomic<int> shows_{0}, reloads_{0};

 private:
  TestShell* shell_;
  TestShell::State* st_;
  std::mutex mu_;
  std::vector<std::function<void()>> focus_, navigation_;
  std::function<void(std::optional<int>)> processFailed_;
};

TestShell::TestShell(platform::ShellOptions opts, TestShellOptions t)
    : Shell(std::move(opts)), st_(std::make_shared<State>()) {
  st_->opts = t;
  st_->token = t.token.empty() ? randomToken() : t.token;
  // Each long poll holds a worker for up to 20 s and each call holds one until its result comes,
  // so the pool needs room for other requests beside them.
  st_->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Small answers on kept-alive connections: no waiting for the peer's delayed acknowledgement.
  st_->server.set_tcp_nodelay(true);
}

TestShell::~TestShell() {
  {
    std::lock_guard lk(st_->mu);
    // Set before the server stops: a parked poll would otherwise keep its worker, and so the join
    // below, waiting for up to 20 s.
    st_->closing = true;
  }
  st_->cv.notify_all();
  st_->server.stop();
  // Not joinable when Listen was never called or could not bind.
  if (st_->serverThread.joinable()) st_->serverThread.join();
}

int TestShell::Port() const { return st_->port; }
const std::string& TestShell::Token() const { return st_->token; }
std::string TestShell::Origin() const { return "http://127.0.0.1:" + std::to_string(st_->port); }

void TestShell::AddControl(const std::string& name, std::function<base::Result<base::Json>(const base::Json&)> fn) {
  std::lock_guard lk(st_->mu);
  // A second control with the same name replaces the first. The route matches only lower-case
  // letters, digits and hyphens, so a name with other characters is never reached.
  st_->controls[name] = std::move(fn);
}

base::Result<std::shared_ptr<platform::Window>> TestShell::CreateWindow(const platform::WindowOptions& opts) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->window) return base::Fail(base::errors::New("the main window exists already"));
  }
  // With 2 the hook hears of attempts 1 and 2, neither final, and the window is then created. With
  // 4 or more the fourth attempt is final and creation fails; with 0 the loop is skipped.
  int failing = std::min(st_->opts.failCreateAttempts, 4);
  for (int attempt = 1; attempt <= failing; ++attempt) {
    bool final = attempt == 4;
    if (Options().createFailureHook) Options().createFailureHook(st_->opts.failCreateCode, attempt, final);
    if (final) return base::Fail(base::errors::Errorf("create web view: code 0x{:08X}", st_->opts.failCreateCode));
  }
  auto w = std::make_shared<TestWindow>(this, st_.get());
  // Taken only now so that the failure hook ran without the lock. The window and its options are
  // set together, and the window endpoint relies on having both.
  std::lock_guard lk(st_->mu);
  st_->window = w;
  st_->created = opts;
  return std::shared_ptr<platform::Window>(w);
}

void TestShell::PostToLoop(std::function<void()> fn) {
  // Notified under the lock: once it is released the poster touches nothing of a shell that
  // the loop's thread may already be ending.
  std::lock_guard lk(st_->mu);
  st_->queue.push_back(std::move(fn));
  st_->cv.notify_all();
}

void TestShell::RunLoop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [&] { return st_->stop || !st_->queue.empty(); });
      // Stopping still drains the queue: with two functions waiting when stop is set, both run
      // before the loop returns.
      if (st_->stop && st_->queue.empty()) return;
      fn = std::move(st_->queue.front());
      st_->queue.pop_front();
    }
    // Runs with the lock released, so the function may post more work or stop the loop itself.
    fn();
  }
}

void TestShell::StopLoop() {
  {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
  }
  st_->cv.notify_all();
}

void TestShell::EmitToPage(const std::string& name, const base::Json& data) {
  {
    std::lock_guard lk(st_->mu);
    // Numbers only grow and are not reused, even when old entries are dropped: the 1001st event
    // pushes out number 1 while later numbers stay as they were.
    st_->events.emplace_back(st_->nextEvent++, base::Json{{"name", name}, {"data", data}});
    while (st_->events.size() > kEventsKept) st_->events.pop_front();
  }
  st_->cv.notify_all();
}

base::Result<std::shared_ptr<platform::Tray>> TestShell::NewTray() { return NewHeadlessTray(*this); }

void TestShell::CloseWindows() {
  {
    std::lock_guard lk(st_->mu);
    // Lets every waiting event poll answer at once; the window object itself stays in the state.
    st_->closing = true;
  }
  st_->cv.notify_all();
}

// Routes are registered before the port is bound, and their order matters because the HTTP library
// takes the first pattern that matches.
base::Error TestShell::Listen() {
  auto* st = st_.get();
  auto& svr = st->server;
  svr.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(st->port);
    const std::string host = "127.0.0.1:" + std::to_string(st->port);
    // An exact comparison, so "localhost" with the right port is refused too.
    bool ok = req.get_header_value("Host") == host;
    if (ok && req.has_header("Origin")) ok = req.get_header_value("Origin") == origin;
    if (ok) {
      std::string given = req.get_header_value("X-Koravi-Token");
      // The first source that is not empty decides: a wrong header token is not rescued by a
      // correct cookie.
      if (given.empty()) given = cookieToken(req);
      if (given.empty() && req.has_param("token")) given = req.get_param_value("token");
      ok = given == st->token;
    }
    if (ok) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  svr.Post("/__koravi/call", [this, st](const httplib::Request& req, httplib::Response& res) {
    auto m = base::Parse(req.body);
    // Indexing an absent member of an object yields null, so a missing id or args fails the type
    // test and gets a 400. An id of 4294967295 passes, 4294967296 does not.
    if (!m || !m->is_object() || !(*m)["id"].is_number_unsigned() || (*m)["id"].get<uint64_t>() > UINT32_MAX ||
        !(*m)["args"].is_string()) {
      json(res, {{"ok", false}, {"error", "malformed call"}}, 400);
      return;
    }
    uint32_t id = static_cast<uint32_t>((*m)["id"].get<uint64_t>());
    uint64_t key = 0;
    std::string pageKey = m->value("key", "");
    {
      std::lock_guard lk(st->mu);
      key = st->nextKey++;
      // Recorded before the call starts, so a cancel sent right after it can already find the key.
      if (!pageKey.empty()) st->keys[pageKey] = key;
    }
    // Shared with the callback because the waiting handler may wake and return while set_value is
    // still finishing on another thread.
    auto done = std::make_shared<std::promise<base::Result<std::string>>>();
    StartCall(key, id, (*m)["args"].get<std::string>(),
              [done](base::Result<std::string> r) { done->set_value(std::move(r)); });
    auto r = done->get_future().get();
    {
      std::lock_guard lk(st->mu);
      if (!pageKey.empty()) st->keys.erase(pageKey);
      // Logged on completion, so the log follows the order in which calls end, not the order in
      // which they began.
      st->calls.push_back({{"id", id}, {"ok", r.has_value()}});
    }
    if (r) {
      json(res, {{"ok", true}, {"value", *r}});
    } else {
      // A failed call is still HTTP 200; only a malformed request gets an error status.
      json(res, {{"ok", false}, {"error", r.error().Message()}});
    }
  });
  svr.Post("/__koravi/cancel", [this, st](const httplib::Request& req, httplib::Response& res) {
    auto m = base::Parse(req.body);
    uint64_t key = 0;
    if (m && m->is_object()) {
      std::lock_guard lk(st->mu);
      auto it = st->keys.find(m->value("key", ""));
      if (it != st->keys.end()) key = it->second;
    }
    // Called after the lock is released. An unknown or finished call leaves the key at 0, and the
    // answer is ok all the same.
    if (key != 0) CancelCall(key);
    json(res, {{"ok", true}});
  });
  svr.Get("/__koravi/events", [st](const httplib::Request& req, httplib::Response& res) {
    int64_t after = -1;
    try {
      if (req.has_param("after")) after = std::stoll(req.get_param_value("after"));
    } catch (const std::exception&) {
      after = -1;
    }
    std::unique_lock lk(st->mu);
    if (after < 0) {
      // A fresh page starts from the current position without waiting. If it got the kept events
      // instead, a reloaded page would meet its own "__reload" again and reload without end.
      json(res, {{"next", st->nextEvent - 1}, {"events", base::Json::array()}});
      return;
    }
    // The wait gives up the lock. With after=3 and events up to 5, it returns at once with events
    // 4 and 5 and next=5.
    st->cv.wait_for(lk, kPollWait, [&] { return st->closing || st->nextEvent - 1 > after; });
    base::Json evs = base::Json::array();
    for (const auto& [seq, ev] : st->events) {
      if (seq > after) evs.push_back(ev);
    }
    json(res, {{"next", st->nextEvent - 1}, {"events", evs}});
  });
  svr.Post("/__koravi/emit", [this](const httplib::Request& req, httplib::Response& res) {
    auto m = base::Parse(req.body);
    if (!m || !m->is_object() || !(*m)["name"].is_string()) {
      json(res, {{"ok", false}}, 400);
      return;
    }
    std::string name = (*m)["name"].get<std::string>();
    base::Json data = m->contains("data") ? (*m)["data"] : base::Json();
    // The answer does not wait for the dispatch, so ok means the event was accepted, not that its
    // handlers have run.
    RunOnUIThread([this, name, data] { DispatchPageEvent(name, data); });
    json(res, {{"ok", true}});
  });
  svr.Post("/__koravi/open", [this](const httplib::Request& req, httplib::Response& res) {
    auto m = base::Parse(req.body);
    std::string url = m && m->is_object() ? m->value("url", "") : "";
    if (auto err = OpenURLFromPage(url)) {
      json(res, {{"ok", false}, {"error", err.Message()}});
      return;
    }
    json(res, {{"ok", true}});
  });
  svr.Post("/__koravi/loaded", [st](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<TestWindow> w;
    {
      std::lock_guard lk(st->mu);
      w = st->window;
    }
    if (w) w->fire(false);
    json(res, {{"ok", true}});
  });

  svr.Post("/control/focus", [st](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<TestWindow> w;
    {
      std::lock_guard lk(st->mu);
      w = st->window;
    }
    if (w) w->fire(true);
    json(res, {{"ok", w != nullptr}});
  });
  svr.Post("/control/message", [this](const httplib::Request& req, httplib::Response& res) {
    auto m = base::Parse(req.body);
    if (!m || !m->is_object() || !(*m)["message"].is_number_unsigned()) {
      json(res, {{"ok", false}}, 400);
      return;
    }
    uint32_t msg = (*m)["message"].get<uint32_t>();
    uint64_t wp = m->value("wParam", uint64_t{0});
    RunOnUIThread([this, msg, wp] { DeliverMessage(msg, wp); });
    json(res, {{"ok", true}});
  });
  svr.Post("/control/process-failed", [st](const httplib::Request& req, httplib::Response& res) {
    auto m = base::Parse(req.body);
    std::optional<int> kind;
    // Without an integer kind the handler gets an empty optional.
    if (m && m->is_object() && (*m)["kind"].is_number_integer()) kind = (*m)["kind"].get<int>();
    std::shared_ptr<TestWindow> w;
    {
      std::lock_guard lk(st->mu);
      w = st->window;
    }
    json(res, {{"ok", w && w->processFailed(kind)}});
  });
  svr.Post("/control/quit", [this](const httplib::Request&, httplib::Response& res) {
    Quit();
    json(res, {{"ok", true}});
  });
  svr.Get("/control/calls", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(st->mu);
    json(res, {{"calls", st->calls}});
  });
  svr.Get("/control/window", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(st->mu);
    base::Json j = {{"exists", st->window != nullptr}};
    if (st->window) {
      j["width"] = st->created->width;
      j["height"] = st->created->height;
      // Fixed only when minimum and maximum agree in both directions; a difference in one is
      // enough to count as resizable.
      j["resizable"] = st->created->minWidth != st->created->maxWidth || st->created->minHeight != st->created->maxHeight;
      j["title"] = st->created->title;
      j["shows"] = st->window->shows_.load();
      j["reloads"] = st->window->reloads_.load();
    }
    json(res, j);
  });
  // Comes after the built-in control routes, so an added control with one of their names is not
  // reached by POST.
  svr.Post(R"(/control/([a-z0-9-]+))", [st](const httplib::Request& req, httplib::Response& res) {
    std::function<base::Result<base::Json>(const base::Json&)> fn;
    {
      std::lock_guard lk(st->mu);
      auto it = st->controls.find(req.matches[1].str());
      if (it != st->controls.end()) fn = it->second;
    }
    if (!fn) {
      json(res, {{"ok", false}, {"error", "no such control"}}, 404);
      return;
    }
    auto body = req.body.empty() ? base::Result<base::Json>(base::Json::object()) : base::Parse(req.body);
    if (!body) {
      json(res, {{"ok", false}, {"error", "malformed body"}}, 400);
      return;
    }
    // Runs on the HTTP worker with the lock released, so a control may use the shell, even to add
    // another control.
    auto r = fn(*body);
    if (!r) {
      json(res, {{"ok", false}, {"error", r.error().Message()}}, 400);
      return;
    }
    json(res, *r);
  });

  // The page, with the bridge before the page's own scripts; every other path is a file.
  svr.Get(R"(/(.*))", [this, st](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/__koravi/bridge.js")) {
      res.set_content(kBridgeScript, "text/javascript; charset=utf-8");
      return;
    }
    std::optional<platform::Asset> a;
    if (Options().assets) a = Options().assets(req.path);
    if (!a) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    if (req.has_param("token")) {
      // Later requests by the page, such as its scripts and the bridge's fetches, carry no query
      // token; this cookie is what lets them through.
      res.set_header("Set-Cookie", "koravi_token=" + st->token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    if (a->mime.starts_with("text/html")) {
      std::string page(a->body);
      const std::string tag = "<script src=\"/__koravi/bridge.js\"></script>";
      auto head = page.find("<head>");
      // Inserts just after "<head>", which is 6 characters long: found at 6, the tag goes in at
      // 12. A page without that exact text gets it at the very start.
      page.insert(head == std::string::npos ? 0 : head + 6, tag);
      res.set_content(page, std::string(a->mime));
      return;
    }
    res.set_content(std::string(a->body), std::string(a->mime));
  });

  // Binding happens before the thread starts, so Port is already right when Listen returns. A
  // failure on either path ends as a value that is not positive.
  st->port = st_->opts.port > 0 ? (svr.bind_to_port("127.0.0.1", st_->opts.port) ? st_->opts.port : -1)
                                : svr.bind_to_any_port("127.0.0.1");
  if (st->port <= 0) return base::errors::New("test shell: cannot bind 127.0.0.1");
  st->serverThread = base::testing::ListenInBackground(st->server);
  return {};
}

base::Result<std::unique_ptr<TestShell>> NewTestShell(platform::ShellOptions opts, TestShellOptions t) {
  auto s = std::make_unique<TestShell>(std::move(opts), t);
  if (auto err = s->Listen()) return base::Fail(err);
  return s;
}

}  // namespace ormel::testshell
