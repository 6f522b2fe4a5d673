#pragma once
// Cancellation, deadlines and typed values in a tree, like the system's contexts.
// Cancelling a context cancels its descendants; a cancelled context leaves its parent, so
// a long-lived parent keeps nothing of children that have ended. Always call the
// CancelFunc (or let the deadline pass): until then the parent holds the child.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace ormel::base {

// "context canceled" and "context deadline exceeded".
extern const Error Canceled;
extern const Error DeadlineExceeded;

using CancelFunc = std::function<void()>;

class Context {
 public:
  // A Background context: never ends, no values.
  Context();

  // Nil while the context lives; Canceled or DeadlineExceeded once it ended.
  Error Err() const;
  // Fired when the context ends (never, for Background and WithoutCancel). For waiting
  // only: a context is ended by its CancelFunc or deadline, not by firing this.
  Signal Done() const;
  std::optional<Time> Deadline() const;
  // The clock whose time the deadline is on (the one it was made with, else the real one).
  const Clock& GetClock() const;

  // Value of the nearest WithValue<Key> ancestor.
  template <class Key>
  std::optional<typename Key::type> Value() const {
    const std::any* v = lookup(std::type_index(typeid(Key)));
    if (!v) return std::nullopt;
    return std::any_cast<typename Key::type>(*v);
  }

  struct Node;
  // A null node is taken as Background.
  explicit Context(std::shared_ptr<Node> n);
  const std::shared_ptr<Node>& node() const { return n_; }

 private:
  const std::any* lookup(std::type_index key) const;
  std::shared_ptr<Node> n_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The deadline is on clock (the parent's clock when omitted), which must outlive the
// context. Ends with DeadlineExceeded; at once when the deadline has passed. A parent's
// earlier deadline on the same clock stays the deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, const Clock* clock = nullptr);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, const Clock* clock = nullptr);
// Keeps the values (and the clock), drops cancellation and deadline.
Context WithoutCancel(const Context& parent);

Context withValueAny(const Context& parent, std::type_index key, std::any value);
// Key is a tag type with a member alias `type`.
template <class Key>
Context WithValue(const Context& parent, typename Key::type value) {
  return withValueAny(parent, std::type_index(typeid(Key)), std::any(std::move(value)));
}

// Runs fn once ctx ends, on a thread of its own (so fn may take locks the canceller holds).
// The returned function stops it; it returns true when it stopped fn from running (false
// once fn has started, or on a second call).
std::function<bool()> AfterDone(const Context& ctx, std::function<void()> fn);

}  // namespace ormel::base
