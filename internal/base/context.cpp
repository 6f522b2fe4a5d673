#include "internal/base/context.h"

#include <atomic>
#include <mutex>

namespace ormel::base {

const Error Canceled = errors::New("context canceled");
const Error DeadlineExceeded = errors::New("context deadline exceeded");

namespace {

// The ending of a cancellable context, shared by the context, its CancelFunc and its
// deadline timer. A parent's Done holds its children's states until they end; a child
// refers back to its parent only weakly, so no cycle outlives the ending.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  Error err;
  Signal done;
  std::weak_ptr<CancelState> parent;
  uint64_t parent_sub = 0;
  std::unique_ptr<Timer> timer;

  Error errNow() {
    std::lock_guard lk(mu);
    if (err) return err;
    // Someone fired the Done signal by hand: it has ended all the same.
    if (done.Fired()) return Canceled;
    return {};
  }

  void cancel(Error e) {
    auto keep = shared_from_this();  // the last owner may be the callback we remove below
    std::unique_ptr<Timer> t;
    std::shared_ptr<CancelState> p;
    uint64_t sub;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = std::move(e);
      t = std::move(timer);
      p = parent.lock();
      parent.reset();
      sub = parent_sub;
      parent_sub = 0;
    }
    if (t) t->Stop();
    if (p) p->done.Unsubscribe(sub);
    done.Fire();  // ends the children (their callbacks) and wakes the waiters
  }
};

// Both on the real time line: any two SystemClocks read the same time.
bool sameTimeline(const Clock* a, const Clock* b) {
  if (a == b) return true;
  return dynamic_cast<const SystemClock*>(a) && dynamic_cast<const SystemClock*>(b);
}

}  // namespace

struct Context::Node {
  enum class Kind { kBackground, kCancel, kValue, kWithoutCancel };
  Kind kind = Kind::kBackground;
  std::shared_ptr<Node> parent;
  // The nearest cancellable ending; null when the context never ends.
  std::shared_ptr<CancelState> cs;
  std::optional<Time> deadline;
  const Clock* clock = nullptr;  // null: the real clock
  std::type_index key = std::type_index(typeid(void));
  std::any value;
};

namespace {

const std::shared_ptr<Context::Node>& backgroundNode() {
  static const auto* n = new std::shared_ptr<Context::Node>(std::make_shared<Context::Node>());
  return *n;
}

const std::shared_ptr<Context::Node>& nodeOf(const Context& c) {
  return c.node() ? c.node() : backgroundNode();
}

std::shared_ptr<Context::Node> childOf(const std::shared_ptr<Context::Node>& p, Context::Node::Kind kind) {
  auto n = std::make_shared<Context::Node>();
  n->kind = kind;
  n->parent = p;
  n->cs = p->cs;
  n->deadline = p->deadline;
  n->clock = p->clock;
  return n;
}

// Makes cs end when parent does.
void link(const std::shared_ptr<CancelState>& parent, const std::shared_ptr<CancelState>& cs) {
  std::weak_ptr<CancelState> wp = parent;
  uint64_t id = parent->done.Subscribe([cs, wp] {
    Error e;
    if (auto p = wp.lock()) e = p->errNow();
    cs->cancel(e ? e : Canceled);
  });
  std::lock_guard lk(cs->mu);
  // Ended already (the parent had, or ended meanwhile): nothing to remove later.
  if (cs->err || id == 0) return;
  cs->parent = parent;
  cs->parent_sub = id;
}

// A cancellable child of parent; with a deadline of its own when given.
std::pair<Context, CancelFunc> newCancel(const Context& parent, std::optional<Time> deadline,
                                         const Clock* clock) {
  const auto& p = nodeOf(parent);
  auto n = childOf(p, Context::Node::Kind::kCancel);
  auto cs = std::make_shared<CancelState>();
  n->cs = cs;
  if (p->cs) link(p->cs, cs);
  if (deadline) {
    n->deadline = deadline;
    n->clock = clock;
    const Clock& clk = clock ? *clock : RealClock();
    Duration left = deadline->Sub(clk.Now());
    if (left <= Duration::zero()) {
      cs->cancel(DeadlineExceeded);
    } else {
      std::lock_guard lk(cs->mu);
      // The callback keeps the context's state alive until the deadline or the cancel, so a
      // caller holding only Done() is still woken.
      if (!cs->err) cs->timer = clk.AfterFunc(left, [cs] { cs->cancel(DeadlineExceeded); });
    }
  }
  CancelFunc cancel = [cs] { cs->cancel(Canceled); };
  return {Context(std::move(n)), std::move(cancel)};
}

}  // namespace

Context::Context() : n_(backgroundNode()) {}

Context::Context(std::shared_ptr<Node> n) : n_(n ? std::move(n) : backgroundNode()) {}

Error Context::Err() const {
  const auto& n = nodeOf(*this);
  return n->cs ? n->cs->errNow() : Error();
}

Signal Context::Done() const {
  const auto& n = nodeOf(*this);
  // A fresh signal for a context that never ends: nothing subscribed to it piles up.
  return n->cs ? n->cs->done : Signal();
}

std::optional<Time> Context::Deadline() const { return nodeOf(*this)->deadline; }

const Clock& Context::GetClock() const {
  const auto& n = nodeOf(*this);
  return n->clock ? *n->clock : RealClock();
}

const std::any* Context::lookup(std::type_index key) const {
  for (const Node* n = nodeOf(*this).get(); n; n = n->parent.get()) {
    if (n->kind == Node::Kind::kValue && n->key == key) return &n->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return newCancel(parent, std::nullopt, nullptr);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, const Clock* clock) {
  const auto& p = nodeOf(parent);
  const Clock* clk = clock ? clock : p->clock;
  const Clock* pclk = p->clock ? p->clock : &RealClock();
  const Clock* cclk = clk ? clk : &RealClock();
  // A child never extends its parent's earlier deadline.
  if (p->deadline && sameTimeline(pclk, cclk) && !p->deadline->After(deadline)) return WithCancel(parent);
  return newCancel(parent, deadline, clk);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, const Clock* clock) {
  const Clock& clk = clock ? *clock : parent.GetClock();
  return WithDeadline(parent, clk.Now().Add(d), &clk);
}

Context WithoutCancel(const Context& parent) {
  auto n = childOf(nodeOf(parent), Context::Node::Kind::kWithoutCancel);
  n->cs = nullptr;
  n->deadline = std::nullopt;
  return Context(std::move(n));
}

Context withValueAny(const Context& parent, std::type_index key, std::any value) {
  auto n = childOf(nodeOf(parent), Context::Node::Kind::kValue);
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

std::function<bool()> AfterDone(const Context& ctx, std::function<void()> fn) {
  enum : int { kPending, kStarted, kStopped };
  struct State {
    std::atomic<int> st{kPending};
    std::function<void()> fn;
  };
  auto s = std::make_shared<State>();
  s->fn = std::move(fn);
  auto stopper = [s] {
    int expected = kPending;
    if (!s->st.compare_exchange_strong(expected, kStopped)) return false;
    s->fn = nullptr;
    return true;
  };
  const auto& cs = nodeOf(ctx)->cs;
  if (!cs) return stopper;  // never ends

  Signal done = cs->done;
  uint64_t id = done.Subscribe([s] {
    int expected = kPending;
    if (!s->st.compare_exchange_strong(expected, kStarted)) return;
    // A thread of its own, owned by the timer service: the canceller may hold locks fn takes.
    RealClock().AfterFunc(Duration::zero(), std::move(s->fn));
  });
  return [stopper, done, id] {
    if (!stopper()) return false;
    done.Unsubscribe(id);
    return true;
  };
}

}  // namespace ormel::base
