/*
 * Runs the client's real account code against a scripted HTTP server, so a test can drive sign-in,
 * renewal and token expiry from end to end. The constructor registers the server's replies and
 * then calls open(), which wires stores, client, login manager and coordinator together over one
 * folder. The server's handlers record which single token counts as valid, and callProfile() shows
 * how the coordinator reacts when the stored token is no longer that one. A later open() replaces
 * the client-side objects but keeps the folder, the server, its valid token and the counters.
 */
#pragma once
// The account stack over a loopback fake backend: real token, session and device-identifier
// stores in a temporary data folder, a real backend client, login manager and coordinator.
//
// The backend side: /client/register hands out guest-1, guest-2, ...; /auth/verify-code
// takes the code 123456 and signs in ann@example.com with email-tok; /client/session/renew
// hands out renewed-1, ...; GET /client/profile answers 200 only for the token that was
// handed out last, else 401 "invalid or expired token".

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/testing/loopback.h"
#include "internal/api/client.h"
#include "internal/api/service_auth.h"
#include "internal/app/login_manager.h"
#include "internal/app/session_coordinator.h"
#include "internal/auth/device_id.h"
#include "internal/auth/session_store.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/auth/token_store.h"
#include "internal/base/json.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::app::testing {

inline const api::ClientIdentity kTestIdentity{"windows", "ormel", "9.9.9"};

inline api::Endpoint ProfileEndpoint() {
  api::Endpoint ep;
  ep.Path = "/client/profile";
  ep.RequiresAuth = true;
  return ep;
}

class AccountFixture {
 public:
  AccountFixture() {
    url_ = fb_.AddListener().value_or("");
    fb_.On("GET", "/api/v1/ping", tools::Reply::Json(200, "{}"));
    fb_.OnRequest("POST", "/api/v1/client/register", [this](const tools::LoggedRequest& r) {
      // The atomic increment gives each registration its own number, starting at 1, and the token,
      // user id and device id in one reply share it.
      int n = ++registered_;
      std::string device = "";
      if (auto j = base::Parse(r.body); j && j->is_object() && j->contains("device_id")) {
        device = (*j)["device_id"].get<std::string>();
      }
      std::string tok = "guest-" + std::to_string(n);
      // Replaces the token accepted so far: after guest-1 and then guest-2, a profile call with
      // guest-1 gets 401.
      setValid(tok);
      base::Json body = {{"token", tok},
                         {"user", {{"id", "g-" + std::to_string(n)}, {"email", "d" + std::to_string(n) + "@koravi.local"},
                                   {"is_guest", true}}},
                         {"device", {{"id", "srv-" + std::to_string(n)}, {"device_id", device}}}};
      return tools::Reply::Json(200, base::Dump(body));
    });
    fb_.OnRequest("POST", "/api/v1/auth/verify-code", [this](const tools::LoggedRequest& r) {
      auto j = base::Parse(r.body);
      // A body that does not parse, is no object or lacks a code ends here too, and the valid
      // token stays as it was.
      if (!j || !j->is_object() || j->value("code", "") != "123456") {
        return tools::Reply::Json(400, R"({"error":"invalid code"})");
      }
      setValid("email-tok");
      return tools::Reply::Json(
          200, R"({"token":"email-tok","user":{"id":"u-1","email":"ann@example.com","is_guest":false}})");
    });
    fb_.On("POST", "/api/v1/auth/request-code", tools::Reply::Json(200, R"({"message":"sent","resend_after":60})"));
    fb_.On("POST", "/api/v1/auth/resend-code", tools::Reply::Json(200, R"({"message":"again","resend_after":90})"));
    fb_.OnRequest("POST", "/api/v1/client/session/renew", [this](const tools::LoggedRequest&) {
      std::string tok = "renewed-" + std::to_string(++renewed_);
      setValid(tok);
      return tools::Reply::Json(200, base::Dump(base::Json{{"token", tok}}));
    });
    fb_.OnRequest("GET", "/api/v1/client/profile", [this](const tools::LoggedRequest& r) {
      if (r.Header("Authorization") == "Bearer " + valid()) return tools::Reply::Json(200, R"({"user":{"id":"x"}})");
      return tools::Reply::Json(401, R"({"error":"invalid or expired token"})");
    });
    keyDir_ = dir_.keys();
    open();
  }
  // The handlers capture this and use the mutex and token declared after fb_, which are destroyed
  // before it, so the server is stopped while they still exist.
  ~AccountFixture() { fb_.Stop(); }

  // (Re)builds every part over the data folder, as a program start does.
  void open() {
    // Cleared before the coordinator is destroyed, so a generation() call starting from here on
    // returns 0 instead of following a dangling pointer.
    coordPtr_.store(nullptr);
    coord_.reset();
    tokens_ = auth::NewTokenStore(dir_.data(), keyDir_);
    store_ = std::make_shared<auth::SessionStore>(dir_.file("session.json"), tokens_);
    devices_ = std::make_shared<auth::DeviceIDStore>();
    devices_->Path = dir_.file("device_id");
    // The token and device providers hold their own shared pointers to the stores. The generation
    // provider goes through this, because the coordinator is built only after the client.
    client_ = api::NewClient(
        api::LoopbackOnlyForTests(), api::WithChannel("dev"), api::WithBaseURLCandidates({url_}),
        api::WithTokenProvider([t = tokens_](const base::Context& ctx) { return t->LoadToken(ctx); }),
        api::WithGenerationProvider([this] { return generation(); }),
        api::WithDeviceIDProvider([d = devices_](const base::Context&) { return d->DeviceID(); }));
    login_ = NewLoginManager(api::NewAuthService(client_, kTestIdentity), store_,
                             [d = devices_](const base::Context&) { return d->DeviceID(); }, "2.0.0");
    coord_ = NewSessionCoordinator(
        login_, store_, tokens_, [this](const base::Context&) { ++cleared_; },
        [this](const base::Context& ctx, const auth::Session& s) {
          {
            // The lock ends before onRebuilt_ runs. The mutex is not recursive, so a hook that
            // called rebuiltUsers() or setValid() with it held would deadlock.
            std::lock_guard lk(mu_);
            rebuiltUsers_.push_back(s.UserID);
          }
          if (onRebuilt_) onRebuilt_(ctx, s);
        },
        [this](const std::string& line) {
          std::lock_guard lk(mu_);
          diag_.push_back(line);
        });
    // Published last, once the coordinator is fully built.
    coordPtr_.store(coord_.get());
  }

  uint64_t generation() const {
    auto* c = coordPtr_.load();
    return c ? c->Generation() : 0;
  }
  // One authenticated call as the desktop's wrapper makes it: tied to the generation it
  // starts under, handed to HandleAuthError on failure, repeated once after "rebuilt".
  base::Error callProfile(const base::Context& ctx, std::vector<AuthAction>* actions = nullptr) {
    // At most two calls are made: attempt 0 may fail and be rebuilt, and attempt 1 returns its
    // result whatever it is. So actions gains at most one entry per callProfile().
    for (int attempt = 0;; ++attempt) {
      // Read anew for each attempt, since a rebuild may have changed it. The call and
      // HandleAuthError must get the same value, so that the failure is judged against the session
      // it began under.
      uint64_t gen = coord_->Generation();
      base::Error err = client_->Do(api::WithExpectedGeneration(ctx, gen), ProfileEndpoint(), api::MethodGet);
      if (!err || attempt == 1) return err;
      AuthAction a = coord_->HandleAuthError(ctx, err, EndpointClass::Read, gen);
      if (actions) actions->push_back(a);
      if (a != AuthAction::Rebuilt) return err;
    }
  }

  std::string token() {
    auto t = tokens_->LoadToken(base::Background());
    // The marker keeps a failed load apart from an empty token.
    return t ? *t : "<error>";
  }
  // A test can also call this directly with some other value to make the stored token fail with
  // 401.
  void setValid(std::string t) {
    std::lock_guard lk(mu_);
    valid_ = std::move(t);
  }
  std::string valid() {
    std::lock_guard lk(mu_);
    return valid_;
  }
  std::vector<std::string> diagLines() {
    std::lock_guard lk(mu_);
    return diag_;
  }
  std::vector<std::string> rebuiltUsers() {
    std::lock_guard lk(mu_);
    return rebuiltUsers_;
  }

  tools::FakeBackend fb_;
  std::string url_;
  auth::testing::TempDir dir_;
  platform::DataProtectionOptions keyDir_;
  std::shared_ptr<auth::ProtectedTokenStore> tokens_;
  std::shared_ptr<auth::SessionStore> store_;
  std::shared_ptr<auth::DeviceIDStore> devices_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<LoginManager> login_;
  std::unique_ptr<SessionCoordinator> coord_;
  // Non-owning view of coord_, atomic so that generation() can read it without touching the
  // unique_ptr that open() replaces.
  std::atomic<SessionCoordinator*> coordPtr_{nullptr};
  // Not reset by open(), so numbering goes on: a registration after guest-1 and a reopen yields
  // guest-2.
  std::atomic<int> registered_{0};
  std::atomic<int> renewed_{0};
  std::atomic<int> cleared_{0};
  // Runs inside the coordinator's rebuilt hook, after the user is noted (set before the call
  // that rebuilds).
  std::function<void(const base::Context&, const auth::Session&)> onRebuilt_;

 private:
  // Guards the three members below; their accessors return copies taken under it.
  std::mutex mu_;
  std::string valid_;
  std::vector<std::string> diag_;
  std::vector<std::string> rebuiltUsers_;
};

}  // namespace ormel::app::testing
