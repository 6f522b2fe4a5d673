#pragma once
// Cancellation, deadlines and typed values in a tree, like the system's contexts.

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
  // Fired when the context ends (never, for Background).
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
  explicit Context(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  const std::shared_ptr<Node>& node() const { return n_; }

 private:
  const std::any* lookup(std::type_index key) const;
  std::shared_ptr<Node> n_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The deadline is on clock (the parent's clock when omitted). Ends with DeadlineExceeded.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, const Clock* clock = nullptr);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, const Clock* clock = nullptr);
// Keeps the values, drops cancellation and deadline.
Context WithoutCancel(const Context& parent);

Context withValueAny(const Context& parent, std::type_index key, std::any value);
// Key is a tag type with a member alias `type`.
template <class Key>
Context WithValue(const Context& parent, typename Key::type value) {
  return withValueAny(parent, std::type_index(typeid(Key)), std::any(std::move(value)));
}

// Runs fn (on some thread) once ctx ends. The returned function stops it; it returns true
// when it stopped fn from running.
std::function<bool()> AfterDone(const Context& ctx, std::function<void()> fn);

}  // namespace ormel::base
