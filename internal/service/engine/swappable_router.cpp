/*
 * Lets the routing of a running proxy instance be exchanged as a whole. startSwappableInstance
 * wraps the core's router settings in a message type registered at run time; the creator for that
 * type unwraps them and, once the core's features arrive, builds and commits the first router. A
 * later router takes the same path: candidateRouterConfig, build, then commit, while PickRoute
 * asks whichever router is active. The last two functions work on the JSON text alone, to
 * summarise routing and to compare documents outside it.
 */
#include "internal/service/engine/swappable_router.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/proxycore/config.h"
#include "internal/proxycore/rules.h"

namespace ormel::service::engine {

namespace pb = google::protobuf;
using base::Error;
using base::Result;
using nlohmann::json;

namespace {

// The process-wide registries of run-time described files and message types.
struct ProtoRegistry {
  pb::DescriptorPool files;
  // The factory is built on the pool, so files must be declared before it. It owns the prototypes,
  // which is why types can hold plain pointers.
  pb::DynamicMessageFactory factory{&files};
  std::mutex mu;
  std::map<std::string, const pb::Message*, std::less<>> types;

  const pb::Message* prototype(std::string_view name) {
    std::lock_guard lk(mu);
    auto it = types.find(name);
    return it == types.end() ? nullptr : it->second;
  }
};

ProtoRegistry& registry() {
  static ProtoRegistry* r = new ProtoRegistry();  // lives for the process: the core may call creators at exit
  return *r;
}

// Describes in code what a .proto file would: one message with one bytes field. A second run would
// find the type already in the map and return an error, hence the single call in
// RegisterSwappableRouter.
Error registerOnce() {
  pb::FileDescriptorProto file;
  file.set_name(std::string(kSwappableRouterProtoFile));
  file.set_package("ormel.engine");
  file.set_syntax("proto3");
  pb::DescriptorProto* msg = file.add_message_type();
  msg->set_name("SwappableRouterConfig");
  pb::FieldDescriptorProto* f = msg->add_field();
  f->set_name("router_config");
  f->set_json_name("routerConfig");
  f->set_number(1);
  f->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
  f->set_type(pb::FieldDescriptorProto::TYPE_BYTES);
  ProtoRegistry& r = registry();
  const pb::FileDescriptor* fd = r.files.BuildFile(file);
  if (!fd) return base::errors::New("describe ormel/engine/swappable_router.proto: invalid description");
  const pb::Descriptor* d = r.files.FindMessageTypeByName(std::string(kSwappableRouterConfigType));
  if (!d) return base::errors::New("register ormel.engine.SwappableRouterConfig: message type not found");
  const pb::Message* proto = r.factory.GetPrototype(d);
  if (!proto) return base::errors::New("register ormel.engine.SwappableRouterConfig: no prototype");
  {
    std::lock_guard lk(r.mu);
    if (!r.types.emplace(d->full_name(), proto).second) {
      return base::errors::New("register ormel.engine.SwappableRouterConfig: type already registered");
    }
  }
  // This comes last so that the prototype is in place before the core can call the creator.
  proxycore::RegisterConfigCreator(std::string(kSwappableRouterConfigType), createSwappableRouter);
  return {};
}

std::unique_ptr<pb::Message> newWrapper() {
  const pb::Message* proto = registry().prototype(kSwappableRouterConfigType);
  return proto ? std::unique_ptr<pb::Message>(proto->New()) : nullptr;
}

const pb::FieldDescriptor* routerConfigField(const pb::Message& m) { return m.GetDescriptor()->FindFieldByNumber(1); }

}  // namespace

// The static runs registerOnce a single time, even under concurrent first calls, and keeps the
// result. A failed registration is therefore reported again and not retried.
Error RegisterSwappableRouter() {
  static const Error once = registerOnce();
  return once;
}

asio::awaitable<Result<proxycore::Route>> swappableRouter::PickRoute(proxycore::RoutingContext& ctx) {
  // The local pointer keeps this router alive across the await even if commit replaces it
  // meanwhile, so a pick that has begun finishes on the old routing.
  std::shared_ptr<proxycore::Router> r = active_.load();
  if (!r) co_return base::Fail(proxycore::ErrNoRoute);
  co_return co_await r->PickRoute(ctx);
}

Error swappableRouter::AddRule(const proxycore::TypedMessage&, bool) { return ErrNonDestructiveUpdateUnavailable; }
Error swappableRouter::RemoveRule(std::string_view) { return ErrNonDestructiveUpdateUnavailable; }

// Plain pointers are kept, so the features must outlive their use here. build takes a set
// dispatcher_ as the sign that all three are present.
void swappableRouter::setDependencies(proxycore::DNSClient& dns, proxycore::OutboundManager& ohm,
                                      proxycore::Dispatcher& d) {
  std::lock_guard lk(commitMu_);
  dns_ = &dns;
  ohm_ = &ohm;
  dispatcher_ = &d;
}

// Makes a router without putting it into use; commit does that. The lock is released before
// NewRouter, so a long build does not hold up a commit.
Result<std::shared_ptr<proxycore::Router>> swappableRouter::build(const proxycore::RouterConfig& cfg) {
  proxycore::DNSClient* dns;
  {
    std::lock_guard lk(commitMu_);
    if (!dispatcher_) return base::Fail(base::errors::New("router dependencies are not ready"));
    dns = dns_;
  }
  return proxycore::NewRouter(cfg, *dns);
}

// The check and the store share one lock, so no other commit can come between them. An error from
// check leaves the active router in place. check must not call build or commit on this router,
// since both take that lock.
Error swappableRouter::commit(std::shared_ptr<proxycore::Router> r, const std::function<Error()>& check) {
  std::lock_guard lk(commitMu_);
  if (check) {
    if (Error e = check()) return e;
  }
  active_.store(std::move(r));
  return {};
}

Result<std::shared_ptr<proxycore::Feature>> createSwappableRouter(proxycore::InstanceContext& ctx,
                                                                  const proxycore::TypedMessage& msg) {
  std::unique_ptr<pb::Message> m = msg.type == kSwappableRouterConfigType ? newWrapper() : nullptr;
  if (!m || m->GetDescriptor()->full_name() != kSwappableRouterConfigType) {
    return base::Fail(base::errors::New("unsupported dynamic config"));
  }
  if (!m->ParseFromString(msg.value)) return base::Fail(base::errors::New("parse ormel.engine.SwappableRouterConfig"));
  std::string bytes = m->GetReflection()->GetString(*m, routerConfigField(*m));
  auto cfg = proxycore::ParseRouterConfig(bytes);
  if (!cfg) return base::Fail(cfg.error());
  auto router = std::make_shared<swappableRouter>();
  // The callback is handed to the context; a weak pointer there does not keep the router alive.
  std::weak_ptr<swappableRouter> weak = router;
  ctx.RequireFeatures([weak, cfg = std::move(*cfg)](proxycore::DNSClient& dns, proxycore::OutboundManager& ohm,
                                                    proxycore::Dispatcher& d) -> Error {
    auto r = weak.lock();
    if (!r) return base::errors::New("router dependencies are not ready");
    // build refuses to work without the dependencies, so they are set first. Until the commit
    // below, PickRoute answers ErrNoRoute.
    r->setDependencies(dns, ohm, d);
    auto built = r->build(cfg);
    if (!built) return built.error();
    return r->commit(std::move(*built));
  });
  return std::shared_ptr<proxycore::Feature>(std::move(router));
}

// Gives true when a router message was wrapped, false when there was none, and an error when
// wrapping failed. The first such message is replaced at its position in the list, with its
// settings carried over as unparsed bytes.
Result<bool> installSwappableRouter(proxycore::Config& cfg) {
  for (auto& app : cfg.app) {
    if (app.type != proxycore::kRouterConfigType) continue;
    std::unique_ptr<pb::Message> m = newWrapper();
    if (!m) return base::Fail(base::errors::New("ormel.engine.SwappableRouterConfig is not registered"));
    m->GetReflection()->SetString(m.get(), routerConfigField(*m), app.value);
    std::string out;
    if (!m->SerializeToString(&out)) return base::Fail(base::errors::New("serialise ormel.engine.SwappableRouterConfig"));
    app = proxycore::TypedMessage{std::string(kSwappableRouterConfigType), std::move(out)};
    return true;
  }
  return false;
}

// Looks for the core's own message type, so it must see the config before installSwappableRouter
// has wrapped that message.
Result<proxycore::RouterConfig> nativeRouterConfig(const proxycore::Config& cfg) {
  for (const auto& app : cfg.app) {
    if (app.type == proxycore::kRouterConfigType) return proxycore::ParseRouterConfig(app.value);
  }
  return base::Fail(base::errors::New("routing config missing"));
}

Result<proxycore::RouterConfig> candidateRouterConfig(std::string_view document) {
  auto cfg = proxycore::LoadConfig(document);
  if (!cfg) return base::Fail(base::errors::Errorf("load candidate: {}", cfg.error()));
  return nativeRouterConfig(*cfg);
}

Result<SwappableInstance> startSwappableInstance(std::string_view document, const InstanceHook& hook,
                                                 proxycore::InstanceOptions opts) {
  if (Error e = RegisterSwappableRouter()) return base::Fail(e);
  auto cfg = proxycore::LoadConfig(document);
  if (!cfg) return base::Fail(cfg.error());
  auto installed = installSwappableRouter(*cfg);
  if (!installed) return base::Fail(installed.error());
  auto inst = proxycore::Instance::New(*cfg, std::move(opts));
  if (!inst) return base::Fail(inst.error());
  // The hook sees the instance after it is created and before it starts; if it fails, the instance
  // is closed and never started.
  if (hook) {
    if (Error e = hook(**inst)) {
      (void)(*inst)->Close();
      return base::Fail(e);
    }
  }
  if (Error e = (*inst)->Start()) {
    (void)(*inst)->Close();
    return base::Fail(e);
  }
  SwappableInstance out;
  // The router is fetched before inst is moved from. The cast gives null if the instance runs a
  // router of another type.
  out.swap = std::dynamic_pointer_cast<swappableRouter>((*inst)->GetRouter());
  out.instance = std::move(*inst);
  return out;
}

std::optional<RoutingExecution> routingExecution(std::string_view document) {
  json doc = json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto arrayOf = [](const json& parent, const char* key) -> std::optional<json> {
    // An absent or null member counts as an empty list, while any other type than an array makes
    // the whole summary fail.
    if (!parent.is_object() || !parent.contains(key) || parent[key].is_null()) return json::array();
    if (!parent[key].is_array()) return std::nullopt;
    return parent[key];
  };
  json routing = doc.contains("routing") ? doc["routing"] : json::object();
  if (!routing.is_null() && !routing.is_object()) return std::nullopt;
  auto rules = arrayOf(routing, "rules");
  auto outbounds = arrayOf(doc, "outbounds");
  auto inbounds = arrayOf(doc, "inbounds");
  if (!rules || !outbounds || !inbounds) return std::nullopt;
  for (const json* list : {&*rules, &*outbounds, &*inbounds}) {
    for (const auto& e : *list) {
      // The lookups by key below need objects, so a list with any other element is refused here.
      if (!e.is_object()) return std::nullopt;
    }
  }
  RoutingExecution r;
  r.ConfigDigest = base::Sha256Hex(document);
  r.RuleCount = static_cast<int>(rules->size());
  if (!outbounds->empty()) {
    const json& tag = (*outbounds)[0].value("tag", json());
    if (tag.is_string()) r.DefaultOutbound = tag.get<std::string>();
  }
  // Any member outside this set narrows a rule, so it is no catch-all: a rule for tcp,udp with
  // port 53 is passed over.
  static const std::set<std::string> kCatchAll = {"type", "network", "ruleTag", "outboundTag"};
  for (const auto& rule : *rules) {
    auto net = rule.find("network");
    auto out = rule.find("outboundTag");
    if (net == rule.end() || !net->is_string() || *net != "tcp,udp") continue;
    if (out == rule.end() || !out->is_string() || out->get<std::string>().empty()) continue;
    bool onlyKnown = true;
    for (const auto& [k, v] : rule.items()) onlyKnown = onlyKnown && kCatchAll.contains(k);
    if (!onlyKnown) continue;
    // The first catch-all overrides the first outbound's tag, and the search ends there because it
    // leaves nothing for later rules.
    r.DefaultOutbound = out->get<std::string>();
    break;
  }
  // Without this count, a document with no local inbound would keep allSniff at its initial true
  // and report sniffing.
  int local = 0;
  bool allSniff = true;
  for (const auto& in : *inbounds) {
    auto tag = in.find("tag");
    if (tag == in.end() || !tag->is_string()) continue;
    if (*tag != "local-socks-proxy" && *tag != "local-http-proxy") continue;
    ++local;
    const json sn = in.value("sniffing", json::object());
    auto flag = [&](const char* k) { return sn.is_object() && sn.contains(k) && sn[k].is_boolean() && sn[k].get<bool>(); };
    allSniff = allSniff && flag("enabled") && flag("routeOnly");
  }
  r.Sniffing = local > 0 && allSniff;
  return r;
}

// Drops routing from both parsed documents and compares the rest, so white space and member order
// do not matter but the order of array elements does. Each side needs a routing object; equal
// documents without one give false.
bool sameExceptRouting(std::string_view running, std::string_view candidate) {
  json a = json::parse(running, nullptr, false);
  json b = json::parse(candidate, nullptr, false);
  for (json* d : {&a, &b}) {
    if (d->is_discarded() || !d->is_object()) return false;
    auto it = d->find("routing");
    if (it == d->end() || !it->is_object()) return false;
    d->erase(it);
  }
  // Numbers compare by value, whatever their spelling (1 and 1.0 agree).
  return a == b;
}

}  // namespace ormel::service::engine
