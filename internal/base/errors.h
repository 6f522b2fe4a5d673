#pragma once
// Errors are values: a nullable, cheap-to-copy handle to an immutable node with a message,
// wrapped causes (a tree) and, for typed errors, a payload of the node's own type.

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ormel::base {

class Error;

// One node of an error tree. Typed errors derive from it and may define their own Is.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // Causes reachable from this node, in order.
  virtual std::vector<Error> Unwrap() const;
  // A node's own identity test, consulted before its causes.
  virtual bool Is(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this is an error; an empty Error means success.
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }
  // The text of the error; "" for success.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  std::vector<Error> Unwrap() const;
  const ErrorNode* Node() const { return node_.get(); }

  // Identity, not text: two errors with the same message are different errors.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// For test failure messages and logs: the text, or "<nil>".
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.Message() : "<nil>"); }

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace errors {

// A plain node: a message and its causes.
class MessageNode : public ErrorNode {
 public:
  MessageNode(std::string msg, std::vector<Error> causes)
      : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

// A new error with its own identity; as a sentinel it is compared by identity.
Error New(std::string msg);

// An error of a typed node: Make<APIError>(status, code, ...).
template <class T, class... A>
Error Make(A&&... args) {
  static_assert(std::is_base_of_v<ErrorNode, T>);
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// An error with the given text that wraps the given causes (nil causes are dropped).
Error Wrap(std::string msg, std::vector<Error> causes);

namespace detail {
template <class A>
void collect(std::vector<Error>& out, const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
}
}  // namespace detail

// Formats like fmt::format; every Error argument is printed with its text and kept as a
// wrapped cause, so Is and As see through the new error.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  std::vector<Error> causes;
  (detail::collect(causes, args), ...);
  std::string msg = fmt::format(f, std::forward<A>(args)...);
  return Wrap(std::move(msg), std::move(causes));
}

// True when target is err or any error reachable from it (by identity, or a node's own Is).
bool Is(const Error& err, const Error& target);

// The first node of type T found depth-first, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.Node())) return t;
  for (const auto& c : err.Unwrap()) {
    if (auto* t = As<T>(c)) return t;
  }
  return nullptr;
}

// Joins the non-nil errors: texts joined by "\n", each reachable. Nil when all are nil.
Error Join(std::vector<Error> errs);
template <class... E>
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

}  // namespace errors
}  // namespace ormel::base

template <>
struct fmt::formatter<ormel::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ormel::base::Error& e, Ctx& ctx) const {
    std::string s = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
