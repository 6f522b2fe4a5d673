/*
 * Builds error trees and searches them. New, Wrap and Join create immutable nodes, and Is walks
 * depth-first through whatever Unwrap returns.
 */
#include "internal/base/errors.h"

namespace ormel::base {

std::vector<Error> ErrorNode::Unwrap() const { return {}; }
bool ErrorNode::Is(const Error&) const { return false; }

std::vector<Error> Error::Unwrap() const {
  if (!node_) return {};
  return node_->Unwrap();
}

namespace errors {

Error New(std::string msg) { return Wrap(std::move(msg), {}); }

Error Wrap(std::string msg, std::vector<Error> causes) {
  // Nil causes are removed here, so a message node made through Wrap holds real errors only.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const MessageNode>(std::move(msg), std::move(causes)));
}

bool Is(const Error& err, const Error& target) {
  // A nil target matches just a nil err: success equals success.
  if (!target) return !err;
  if (!err) return false;
  if (err == target) return true;
  // The node's own test comes before its causes, so a typed error can match a target with a
  // different identity.
  if (err.Node()->Is(target)) return true;
  for (const auto& c : err.Unwrap()) {
    if (Is(c, target)) return true;
  }
  return false;
}

namespace {
class JoinNode : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};
}  // namespace

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  // Nothing left means success, so callers can join results without checking each one first.
  if (errs.empty()) return {};
  return Error(std::make_shared<const JoinNode>(std::move(errs)));
}

}  // namespace errors
}  // namespace ormel::base
