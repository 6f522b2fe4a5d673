/*
 * Loads the account's profile and plans, takes a card checkout from session to confirmation, and
 * opens the customer portal. A start stores the one checkout record, a return link marks it, and a
 * wait polls the profile until it exceeds the record's baseline or time runs out. checkoutMu_
 * guards that record but is released around network calls, so code that takes it again must look
 * for the record anew. Separate try-locks keep a second start or a second wait from running beside
 * the first. The wiring at the end lets session and return-link hooks reach the object while it
 * exists.
 */
#include "internal/desktop/account/commerce.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/ids/ids.h"

namespace ormel::desktop::account {

namespace {

using base::Error;

base::OrderedJson toJson(const auto& v) {
  base::OrderedJson j = v;
  return j;
}

// Clears the record's Polling flag when the wait ends, whichever record then exists.
class PollingEnd {
 public:
  // The reference is to the optional itself, because the record inside may be cleared or replaced
  // during the wait. The destructor locks a non-recursive mutex, so the owner must not hold it
  // when this goes out of scope.
  PollingEnd(std::mutex& mu, std::optional<CheckoutRecord>& rec) : mu_(mu), rec_(rec) {}
  ~PollingEnd() {
    std::lock_guard lk(mu_);
    if (rec_) rec_->Polling = false;
  }
  PollingEnd(const PollingEnd&) = delete;
  PollingEnd& operator=(const PollingEnd&) = delete;

 private:
  std::mutex& mu_;
  std::optional<CheckoutRecord>& rec_;
};

}  // namespace

Commerce::Commerce(App& app, std::function<void(Commerce*)> announce, std::function<std::string()> channel)
    : app_(app), clock_(app.Clock()), channel_(std::move(channel)), announce_(std::move(announce)) {
  // Announcing comes after the members are set, because a hook may call in as soon as the pointer
  // is published.
  if (announce_) announce_(this);
}

Commerce::~Commerce() {
  // Withdraws the pointer, so a hook that loads it from here on finds null instead of this object.
  if (announce_) announce_(nullptr);
}

std::string Commerce::cachePath() const { return (std::filesystem::path(app_.DataDir()) / kProfileCacheFileName).string(); }

// ---- profile

base::Result<UserProfileOutput> Commerce::loadProfile(const base::Context& ctx) {
  // The callback passes back only an Error, so the response travels through this variable and is
  // read once err is known to be empty.
  std::optional<api::ProfileResponse> got;
  Error err = app_.authed(ctx, app::EndpointClass::Read, [&](const base::Context& c) -> Error {
    auto r = app_.UserAPI().FetchProfile(c);
    if (!r) return r.error();
    got = std::move(*r);
    return {};
  });
  if (err) return base::Fail(wrapError(err));

  UserProfileOutput p = userProfileOutput(*got, clock_.Now());
  // A bound status can turn the local session into an email account. A failed adoption is only
  // logged: the profile load still succeeds, and the next load that reports the status tries
  // again.
  if (!p.IsGuest && p.DirectCheckoutEmailBindStatus == "bound") {
    auto adopted = app_.Session().AdoptPaymentBoundEmail(ctx, p.ID, p.Email);
    if (!adopted) {
      app_.writeDiagnosticLog("payment bound email adopt failed: " + adopted.error().Message());
    } else if (*adopted) {
      app_.writeDiagnosticLog("payment bound email adopted; local session is now an email account");
    }
  }
  app_.updateMembership(membershipOf(p));
  app_.setRecoveryFreeUser(!p.IsPremium);
  if (got->TrafficState) {
    // The caller gets the state that Apply hands back rather than the raw response. This runs
    // before the copy below, so the cached profile holds the same traffic state.
    auto [state, taken] = app_.Traffic().Apply(*got->TrafficState);
    (void)taken;
    p.TrafficState = connection::trafficStateOutput(app_.Traffic(), state, false);
  }

  // The gift is removed from a copy, so the caller still receives it while the cached profile
  // cannot offer it again at the next start.
  UserProfileOutput stored = p;
  stored.WelcomeGift.reset();
  // The profile itself reached the caller; only the cache for the next start is lost.
  if (Error e = base::WriteStateFile(cachePath(), base::Dump(toJson(stored)), 0600)) {
    app_.writeSupportLog("profile cache save failed: " + e.Message());
  }
  return p;
}

base::Result<base::OrderedJson> Commerce::GetUserProfile(const base::Context& ctx) {
  auto p = loadProfile(ctx);
  if (!p) return base::Fail(p.error());
  return toJson(*p);
}

// A missing cache file is normal and gives a default profile. Other read failures, bad JSON and a
// document that is not an object are errors. Nothing is requested from the backend, and membership
// is not updated from the cached values.
base::Result<base::OrderedJson> Commerce::GetCachedUserProfile() {
  auto text = base::ReadStateFile(cachePath());
  if (!text) {
    if (base::IsNotExist(text.error())) return toJson(UserProfileOutput{});
    return base::Fail(wrapError(text.error()));
  }
  auto doc = base::Parse(*text);
  if (!doc) return base::Fail(wrapError(base::errors::Errorf("{}: {}", kProfileCacheFileName, doc.error())));
  if (!doc->is_object()) return base::Fail(wrapError(base::errors::Errorf("{}: not an object", kProfileCacheFileName)));
  UserProfileOutput p;
  if (Error e = DecodeJson(*doc, p, kProfileCacheFileName)) return base::Fail(wrapError(e));
  // Cleared on reading too, so a file that does hold a gift still yields none.
  p.WelcomeGift.reset();
  return toJson(p);
}

Error Commerce::AckWelcomeGift(const base::Context& ctx, std::string_view campaignID) {
  std::string id = base::TrimSpace(campaignID);
  if (id.empty()) return NewAppError("validation", "campaign id is required");
  Error err = app_.authed(ctx, app::EndpointClass::Write,
                          [&](const base::Context& c) { return app_.UserAPI().AckWelcomeGift(c, id); });
  return wrapError(err);
}

// ---- plans

base::Result<base::OrderedJson> Commerce::GetSubscriptionPlans(const base::Context& ctx) {
  // A successful fetch also replaces the crypto catalog with the one that belongs to this listing.
  // A failed fetch returns earlier and leaves the previous catalog in place.
  const std::string channel = channel_();
  const bool direct = isDirectDistribution(channel);
  const bool lifetime = lifetimeEntryEnabled(channel, app_.AppConfig()->Flags());
  std::optional<std::vector<api::ClientPlan>> got;
  Error err = app_.authed(ctx, app::EndpointClass::Read, [&](const base::Context& c) -> Error {
    auto r = app_.PurchaseAPI().FetchPlansFor(c, direct);
    if (!r) return r.error();
    got = std::move(*r);
    return {};
  });
  if (err) return base::Fail(wrapError(err));
  const bool crypto = cryptoEntryEnabled(channel, app_.AppConfig()->Flags());
  PlanListing listing = listPlans(*got, direct, lifetime, crypto);
  {
    std::lock_guard lk(cryptoMu_);
    cryptoCatalog_ = std::move(listing.catalog);
  }
  return toJson(listing.plans);
}

std::map<std::string, CryptoOptionOutput> Commerce::cryptoCatalog() const {
  // Returns a copy made under the lock, so the caller can read it while another listing replaces
  // the original.
  std::lock_guard lk(cryptoMu_);
  return cryptoCatalog_;
}

// ---- card checkout

std::string Commerce::idempotencyKeyFor(const std::string& planID, const std::string& variant) {
  // Reuses the record's key when the same plan and variant is started again before any return, or
  // after a retryable failure; otherwise makes a new UUID. For example, a network error on
  // "card_lifetime" followed by another try of the same plan resends the key, while changing the
  // variant takes a new one. A record made by a return link has an empty plan, so it never matches
  // a validated start.
  std::lock_guard lk(checkoutMu_);
  if (checkout_ && checkout_->PlanID == planID && checkout_->Variant == variant &&
      ((checkout_->State == "pending" && !checkout_->Returned) || (checkout_->State == "failed" && checkout_->Retryable))) {
    return checkout_->IdempotencyKey;
  }
  return ids::NewUUID();
}

// Replaces the whole record, so the session, baseline and return marks of an earlier attempt are
// gone. The key is stored even when retryable is false, but idempotencyKeyFor then does not hand
// it out again.
void Commerce::recordCheckoutFailure(const std::string& key, const std::string& planID, const std::string& variant,
                                     const Error& err, bool retryable) {
  CheckoutRecord r;
  r.IdempotencyKey = key;
  r.PlanID = planID;
  r.Variant = variant;
  r.State = "failed";
  r.StartedAt = clock_.Now();
  r.LastError = err.Message();
  r.Retryable = retryable;
  r.SubscriptionExists = checkoutSubscriptionExists(err);
  std::lock_guard lk(checkoutMu_);
  checkout_ = std::move(r);
}

base::Result<base::OrderedJson> Commerce::StartDirectCheckout(const base::Context& ctx, std::string_view planIDIn,
                                                              std::string_view variantIn) {
  // The cleaned values go into the record, where idempotencyKeyFor compares them exactly. The
  // variant loses its case as well, so " Card_Lifetime " becomes "card_lifetime"; the plan ID is
  // only trimmed.
  const std::string planID = base::TrimSpace(planIDIn);
  const std::string variant = base::ToLowerASCII(base::TrimSpace(variantIn));
  if (planID.empty() || !knownCheckoutVariant(variant)) {
    return base::Fail(commerceError("validation", "plan and payment method are required"));
  }
  const std::string channel = channel_();
  if (!isDirectDistribution(channel) || !app_.AppConfig()->Flags().StripeDirectAppCheckoutEnabled) {
    return base::Fail(commerceError("not_implemented", "direct checkout is not enabled"));
  }
  if (variant == "card_lifetime" && !lifetimeEntryEnabled(channel, app_.AppConfig()->Flags())) {
    return base::Fail(commerceError("not_implemented", "lifetime plan is not enabled"));
  }
  // A second start is answered at once instead of queueing. The guard is held until the method
  // returns, so two starts cannot choose keys or store records at the same time.
  base::TryLockGuard creating(checkoutCreateMu_);
  if (!creating.Owns()) {
    return base::Fail(
        commerceError("stripe", "checkout request is already in progress", "STRIPE_CHECKOUT_IN_PROGRESS", true));
  }
  {
    std::lock_guard lk(checkoutMu_);
    // A new start would replace a record whose payment may have gone through, so it is refused
    // while a success return is waiting or being polled. A return with another result does not
    // block it.
    if (checkout_ && (checkout_->Polling || (checkout_->Returned && checkout_->ReturnResult == "success"))) {
      return base::Fail(
          commerceError("stripe", "payment confirmation is being checked", "STRIPE_CHECKOUT_IN_PROGRESS", true));
    }
  }
  // What the account holds before it can pay: a purchase confirms only by what it changes. A
  // failed load leaves the first poll to stand in, so paid access already in force never counts.
  std::optional<CheckoutBaseline> baseline;
  // This must precede the session request: loaded later, the baseline could already include the
  // payment, and the purchase would then never look like a change.
  if (auto before = loadProfile(ctx)) baseline = checkoutBaselineOf(*before);
  const std::string key = idempotencyKeyFor(planID, variant);
  std::optional<api::StripeCreateSessionResponse> session;
  Error err = app_.authed(ctx, app::EndpointClass::Write, [&](const base::Context& c) -> Error {
    auto r = app_.PurchaseAPI().CreateDirectSession(c, key, planID, variant);
    if (!r) return r.error();
    session = std::move(*r);
    return {};
  });
  if (err) {
    // The error is classified before wrapping, because the rule looks for the API error inside it.
    // The verdict decides whether the next start resends this key.
    recordCheckoutFailure(key, planID, variant, err, checkoutFailureRetryable(err));
    return base::Fail(wrapError(err));
  }
  if (!validCheckoutURL(session->URL)) {
    // The backend answered this key with an address that cannot be opened: resending the key
    // would only fetch the same session again, so the next attempt takes a new one.
    recordCheckoutFailure(key, planID, variant, base::errors::New("checkout url is not https"), false);
    return base::Fail(commerceError("internal", "checkout session missing HTTPS URL"));
  }
  {
    CheckoutRecord r;
    r.IdempotencyKey = key;
    r.UserID = app_.Session().Current().UserID;
    r.PlanID = planID;
    r.Variant = variant;
    r.SessionID = session->SessionID;
    r.State = "pending";
    r.StartedAt = clock_.Now();
    r.Baseline = std::move(baseline);
    std::lock_guard lk(checkoutMu_);
    // Stored before the browser opens, so a quick return link marks this record instead of making
    // a bare one without key, plan or baseline.
    checkout_ = std::move(r);
  }
  StripeCheckoutOutput out{session->SessionID, base::TrimSpace(session->URL), session->Status, key, variant, planID,
                           false};
  // A browser that does not open is not a failed checkout: the session exists, so the caller still
  // gets its URL, with the flag set.
  if (Error open = app_.openExternalURL(out.URL)) {
    app_.writeDiagnosticLog("checkout browser open failed plan=" + planID + " variant=" + variant);
    std::lock_guard lk(checkoutMu_);
    // The lock was free while the browser opened, so the record may have been dismissed or
    // replaced. Comparing the session keeps the flag off another checkout.
    if (checkout_ && checkout_->SessionID == session->SessionID) checkout_->BrowserOpenFailed = true;
    out.BrowserOpenFailed = true;
  } else {
    app_.writeDiagnosticLog("checkout session created plan=" + planID + " variant=" + variant);
  }
  return toJson(out);
}

// Only notes the return; an existing record's State is left to the wait, since confirmation comes
// from the profile and not from the link. Without a record, a bare pending one is made so that a
// wait has something to poll.
void Commerce::markCheckoutReturned(const std::string& result) {
  const std::string userID = app_.Session().Current().UserID;
  std::lock_guard lk(checkoutMu_);
  if (!checkout_) {
    CheckoutRecord r;
    r.UserID = userID;
    r.State = "pending";
    r.StartedAt = clock_.Now();
    checkout_ = std::move(r);
  }
  checkout_->Returned = true;
  checkout_->ReturnResult = result;
}

// An empty result means there is no record, which GetCheckoutStatus turns into the idle form. The
// blank profile leaves the premium fields out of the status.
std::optional<base::OrderedJson> Commerce::currentCheckoutStatus() {
  std::lock_guard lk(checkoutMu_);
  if (!checkout_) return std::nullopt;
  return checkoutStatusOutput(*checkout_, UserProfileOutput{});
}

base::OrderedJson Commerce::GetCheckoutStatus() {
  auto s = currentCheckoutStatus();
  return s ? *s : idleCheckoutStatus();
}

void Commerce::clearCheckout() {
  std::lock_guard lk(checkoutMu_);
  checkout_.reset();
}

void Commerce::DismissCheckout() { clearCheckout(); }

std::optional<CheckoutRecord> Commerce::checkoutRecord() const {
  std::lock_guard lk(checkoutMu_);
  return checkout_;
}

// Catches a success return that arrived while the first poll was running. The wait cleared earlier
// marks before polling, so a mark found here is new. Testing and clearing under one lock lets it
// be taken only once, and setting Polling makes StartDirectCheckout refuse meanwhile.
bool Commerce::consumeLateSuccessReturn() {
  std::lock_guard lk(checkoutMu_);
  if (!checkout_ || !checkout_->Returned || checkout_->ReturnResult != "success" || checkout_->State == "confirmed") {
    return false;
  }
  checkout_->Returned = false;
  checkout_->ReturnResult.clear();
  checkout_->State = "pending";
  checkout_->Polling = true;
  return true;
}

// The lock is dropped during the refresh, which makes network calls. The record may be dismissed
// in that time, so it is checked again afterwards and a missing one gives the idle status.
Commerce::Poll Commerce::pollCheckoutOnce(const base::Context& ctx) {
  {
    std::lock_guard lk(checkoutMu_);
    if (!checkout_) return {idleCheckoutStatus(), "idle"};
    ++checkout_->Attempts;
  }
  auto profile = refreshEntitlements(ctx);
  std::lock_guard lk(checkoutMu_);
  if (!checkout_) return {idleCheckoutStatus(), "idle"};
  // A failed load changes only LastError. The state stays as it was, so a pending wait goes on to
  // its next poll.
  if (!profile) {
    checkout_->LastError = errorTextOf(profile.error());
  } else if (!checkout_->Baseline) {
    // Nothing is known of before: what this poll shows was there already.
    checkout_->Baseline = checkoutBaselineOf(*profile);
  } else if (paidCheckoutConfirmed(*profile, *checkout_->Baseline, clock_.Now())) {
    checkout_->State = "confirmed";
  }
  return {checkoutStatusOutput(*checkout_, profile ? *profile : UserProfileOutput{}), checkout_->State};
}

base::OrderedJson Commerce::AwaitCheckoutConfirmation(const base::Context& ctx) {
  return awaitCheckoutConfirmation(ctx, kCheckoutWaitLimit, kCheckoutPollDelays);
}

base::OrderedJson Commerce::awaitCheckoutConfirmation(const base::Context& ctx, base::Duration limit,
                                                      const std::vector<base::Duration>& delays) {
  // While one wait runs, a second caller gets the current status at once and consumes no return
  // mark.
  base::TryLockGuard polling(checkoutPollMu_);
  if (!polling.Owns()) return GetCheckoutStatus();
  auto [wctx, cancel] = base::WithTimeout(ctx, limit, &clock_);
  bool successWaiting = false, processing = false, browserFailed = false, anyReturn = false;
  {
    std::lock_guard lk(checkoutMu_);
    if (!checkout_) {
      cancel();
      return idleCheckoutStatus();
    }
    successWaiting = checkout_->Returned && checkout_->ReturnResult == "success";
    processing = checkout_->State == "processing";
    browserFailed = checkout_->BrowserOpenFailed;
    anyReturn = checkout_->Returned;
    // The marks are read and cleared in one locked step, so a return is acted on once and
    // consumeLateSuccessReturn can recognise a later one.
    checkout_->Returned = false;
    checkout_->ReturnResult.clear();
    if (successWaiting) {
      checkout_->State = "pending";
      checkout_->Polling = true;
    }
  }
  base::OrderedJson answer;
  {
    // Ends with this block, while the polling guard is still held, so it cannot clear the flag of
    // a wait that starts next.
    PollingEnd end(checkoutMu_, checkout_);
    // One poll is made whatever the return said, so a payment whose return link did not arrive can
    // still be confirmed.
    Poll last = pollCheckoutOnce(wctx);
    bool afterSuccess = successWaiting;
    if (!afterSuccess && consumeLateSuccessReturn()) {
      afterSuccess = true;
      last.state = "pending";
    }
    if (afterSuccess || last.state == "confirmed") {
      for (size_t i = 0; last.state == "pending" && !wctx.Err(); ++i) {
        // The last delay repeats once the list is used up: with 2, 3 and 5 seconds the pauses run
        // 2, 3, 5, 5 and so on until the limit. An empty list pauses for the whole limit.
        base::Duration d = delays.empty() ? limit : delays[std::min(i, delays.size() - 1)];
        if (clock_.Sleep(wctx, d)) break;
        last = pollCheckoutOnce(wctx);
      }
      if (last.state == "pending") {
        std::lock_guard lk(checkoutMu_);
        if (!checkout_) {
          answer = idleCheckoutStatus();
        } else {
          // The success return was seen but the profile does not show the purchase yet. Keeping
          // the record as processing lets a later wait poll it once more instead of dropping it as
          // abandoned.
          if (checkout_->State == "pending") checkout_->State = "processing";
          answer = checkoutStatusOutput(*checkout_, UserProfileOutput{});
        }
      } else {
        answer = std::move(last.status);
      }
    } else if (processing || (browserFailed && !anyReturn)) {
      // A processing payment keeps its record after the single poll, as does a checkout whose
      // browser did not open. In the second case a return with a result other than success ends
      // that exception, and the record is dropped below.
      answer = std::move(last.status);
    } else {
      // Without a success return or a confirmation, the checkout counts as abandoned. Clearing the
      // record also discards its key, so the next start takes a new one.
      clearCheckout();
      app_.writeDiagnosticLog("checkout not completed; back to idle");
      answer = idleCheckoutStatus(true);
    }
  }
  cancel();
  return answer;
}

base::Result<UserProfileOutput> Commerce::refreshEntitlements(const base::Context& ctx) {
  // Only the profile decides the result. Traffic state and servers are refreshed along with it,
  // and their failures are logged so that they cannot hide a confirmed purchase.
  auto p = loadProfile(ctx);
  if (!p) return base::Fail(p.error());
  if (ConnectionFeature* c = app_.Connection()) {
    auto [state, err] = c->GetTrafficState(ctx);
    (void)state;
    if (err) app_.writeDiagnosticLog("entitlement refresh traffic-state failed: " + errorTextOf(err));
  }
  if (auto servers = app_.GetGroupedServers(ctx); !servers) {
    app_.writeDiagnosticLog("entitlement refresh grouped failed: " + errorTextOf(servers.error()));
  }
  return p;
}

base::Result<base::OrderedJson> Commerce::RefreshEntitlements(const base::Context& ctx) {
  auto p = refreshEntitlements(ctx);
  if (!p) return base::Fail(p.error());
  return toJson(*p);
}

// ---- customer portal

bool Commerce::subscriptionRefused() {
  // Remembers that the backend refused a start because a subscription exists, which opens the
  // portal even when the profile does not show one. The knowledge is lost once the record is
  // cleared or replaced.
  std::lock_guard lk(checkoutMu_);
  return checkout_ && checkout_->State == "failed" && checkout_->SubscriptionExists;
}

base::Result<base::OrderedJson> Commerce::OpenCustomerPortal(const base::Context& ctx) {
  if (!isDirectDistribution(channel_()) || !app_.AppConfig()->Flags().StripeCustomerPortalEnabled) {
    return base::Fail(commerceError("not_implemented", "customer portal is not enabled"));
  }
  auto p = loadProfile(ctx);
  if (!p) return base::Fail(p.error());
  const bool cardSubscriber = p->IsPremium && p->PremiumAccessSource == "paid" && p->PremiumPaidProvider == "stripe" &&
                              p->PremiumPaidStripeKind == "card_subscription";
  // A past_due subscription is enough without premium access, so a subscriber whose access has
  // ended can still reach the portal.
  if (!cardSubscriber && p->StripeCardSubscriptionStatus != "past_due" && !subscriptionRefused()) {
    return base::Fail(commerceError("forbidden", "no active Card subscription is available for management"));
  }
  std::string url;
  Error err = app_.authed(ctx, app::EndpointClass::Write, [&](const base::Context& c) -> Error {
    auto r = app_.PurchaseAPI().CreatePortalSession(c);
    if (!r) return r.error();
    url = base::TrimSpace(*r);
    return {};
  });
  if (err) return base::Fail(wrapError(err));
  if (!validCheckoutURL(url)) return base::Fail(commerceError("internal", "customer portal missing HTTPS URL"));
  // Unlike in the card checkout, a browser that does not open fails the call, and the URL is not
  // handed back.
  if (Error open = app_.openExternalURL(url)) return base::Fail(wrapError(open));
  return base::OrderedJson(base::ObjectWriter().Set("url", url).Take());
}

// ---- wiring

namespace {

// Lets the seams, made before the App exists, reach its commerce once the App built it.
struct CommerceSlot {
  // Does not own the object; the unique_ptr handed to the App does. It is null before construction
  // and after destruction.
  std::atomic<Commerce*> commerce{nullptr};
};

}  // namespace

void InstallCommerce(AppDeps& d) {
  // The factory and the hooks share the slot, so it lives as long as any of them. A hook that
  // finds it null skips its commerce step.
  auto slot = std::make_shared<CommerceSlot>();
  d.commerce = [slot](App& app) -> std::unique_ptr<CommerceFeature> {
    return std::make_unique<Commerce>(app, [slot](Commerce* c) { slot->commerce.store(c); });
  };
  AppSeams& s = d.seams;
  s.distributionChannel = distributionChannel;
  s.noteCheckoutReturn = [slot](const std::string& result) {
    if (Commerce* c = slot->commerce.load()) c->markCheckoutReturned(result);
  };
  s.checkoutInProgress = [slot]() -> std::optional<base::OrderedJson> {
    Commerce* c = slot->commerce.load();
    return c ? c->currentCheckoutStatus() : std::nullopt;
  };
  // The earlier hook is moved into the new one before the assignment replaces it, and it runs
  // first, so hooks installed before this one keep working.
  s.onSessionCleared = [prev = std::move(s.onSessionCleared), slot](App& app, const base::Context& ctx) {
    if (prev) prev(app, ctx);
    if (Commerce* c = slot->commerce.load()) {
      c->clearCheckout();
      c->DismissCryptoCheckout();
    }
  };
  // A checkout belongs to the account it was made for: another account neither takes up its
  // key nor sees its state.
  s.onSessionEstablished = [prev = std::move(s.onSessionEstablished), slot](App& app, const base::Context& ctx,
                                                                            const auth::Session& session) {
    if (prev) prev(app, ctx, session);
    if (Commerce* c = slot->commerce.load()) c->forgetCheckoutsUnlessFor(session.UserID);
  };
}

}  // namespace ormel::desktop::account
