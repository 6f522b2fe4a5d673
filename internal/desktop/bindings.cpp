/*
 * Exposes the App's operations to the front end as a table of named, numbered entries and runs
 * them by number. Each group function builds entries from a name, a parameter list and a handler;
 * buildTable joins the groups, and BoundOperations keeps the one table for the whole process.
 * Dispatch finds the entry by id, checks the JSON arguments against its parameter list, calls the
 * handler and turns the outcome into JSON text or an error. Handlers rely on that check and read
 * their arguments by position. Operations of a feature that may not be installed look it up on the
 * App at each call and otherwise answer "not_implemented".
 */
#include "internal/desktop/bindings.h"

#include <algorithm>
#include <exception>

#include <fmt/ranges.h>

#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"

namespace ormel::desktop {

// 32-bit FNV-1a: each byte is XORed in first and the product then wraps modulo 2^32. Swapping the
// two steps gives a different hash and so different ids. An empty text returns the start value
// 2166136261; "a" gives (2166136261 ^ 97) * 16777619, which wraps to 0xE40C292C.
uint32_t fnv1a32(std::string_view text) {
  uint32_t h = 2166136261u;
  // Reading the bytes as unsigned matters for values above 127: a signed char would be
  // sign-extended and would flip the upper 24 bits of h as well.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The id depends on nothing but the prefix and the name, so it stays the same when entries are
// added or reordered. Renaming an operation or changing the prefix changes the id, and a caller
// that still holds the old number gets "not_found" from Dispatch.
uint32_t BindingID(std::string_view name) { return fnv1a32(std::string(kBindingPrefix) + std::string(name)); }

// Shared by the four with... helpers below. For "ConnectNode" the message reads "ConnectNode is
// not available yet".
base::Error notAvailable(std::string_view name) {
  return NewAppError("not_implemented", std::string(name) + " is not available yet");
}

namespace {

using base::Error;

// These four helpers pair a parameter's name with its kind. The kind decides what checkArgs
// accepts and what a null becomes; the name serves the error messages, since arguments are matched
// by position.
constexpr Param text(std::string_view n) { return {n, ParamKind::kText}; }
constexpr Param flag(std::string_view n) { return {n, ParamKind::kFlag}; }
constexpr Param number(std::string_view n) { return {n, ParamKind::kNumber}; }
constexpr Param record(std::string_view n) { return {n, ParamKind::kRecord}; }

// Works for a type that has a conversion to OrderedJson; for another type the instantiation does
// not compile.
base::OrderedJson toJson(const auto& v) {
  base::OrderedJson j = v;
  return j;
}

// A bound operation that is built: the handler's failure is translated by Dispatch.
BoundOperation bound(std::string_view name, std::vector<Param> params, BoundHandler h) {
  // plainErrors is not given here and keeps its default. The reporting group sets it on the
  // finished entry.
  return {name, BindingID(name), std::move(params), std::move(h)};
}

// For the operations that give a record also with their error: the front end gets the error.
base::Result<base::OrderedJson> pairResult(const auto& p) {
  // The error is tested first, so a record that came with it is dropped and a caller sees one or
  // the other.
  if (p.second) return base::Fail(p.second);
  return toJson(p.first);
}

// Unpacks a Result whose value is a typed record. Methods that already give JSON are returned by
// their handlers without this step.
base::Result<base::OrderedJson> result(const auto& r) {
  if (!r) return base::Fail(r.error());
  return toJson(*r);
}

// For operations that have nothing to return. Success becomes a JSON null, so the front end still
// gets a valid JSON text. Passing {} means an empty error, that is, success.
base::Result<base::OrderedJson> none(const base::Error& e) {
  if (e) return base::Fail(e);
  return base::OrderedJson(nullptr);
}

// The index is not checked here: it must be below the number of parameters that the entry
// declares. checkArgs has made sure of count and kind before a handler runs, so a wrong index or
// kind is a mistake in the table entry itself.
std::string argText(const BoundArgs& a, size_t i) { return a[i].get<std::string>(); }
// Meant for parameters declared with number(), which fits() limits to whole numbers.
int64_t argInteger(const BoundArgs& a, size_t i) { return a[i].get<int64_t>(); }

// EnsureSession and RegisterGuest are two names, with two ids, for the same App call. Methods that
// return a record together with an error go through pairResult, those that return a Result go
// through result. GetSessionState has no way to fail, so its lambda names the return type and the
// bare record is converted to a Result.
std::vector<BoundOperation> sessionOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  return {
      bound("RestoreSession", {}, [](App& app, C ctx, A) { return result(app.RestoreSession(ctx)); }),
      bound("EnsureSession", {}, [](App& app, C ctx, A) { return pairResult(app.EnsureSession(ctx)); }),
      bound("RegisterGuest", {}, [](App& app, C ctx, A) { return pairResult(app.EnsureSession(ctx)); }),
      bound("ContinueAsGuest", {}, [](App& app, C ctx, A) { return pairResult(app.ContinueAsGuest(ctx)); }),
      bound("RetrySessionRepair", {}, [](App& app, C ctx, A) { return pairResult(app.RetrySessionRepair(ctx)); }),
      bound("GetSessionState", {},
            [](App& app, C, A) -> base::Result<base::OrderedJson> { return toJson(app.GetSessionState()); }),
      bound("RequestLoginCode", {text("email")},
            [](App& app, C ctx, A a) { return result(app.RequestLoginCode(ctx, argText(a, 0))); }),
      bound("ResendLoginCode", {text("email")},
            [](App& app, C ctx, A a) { return result(app.ResendLoginCode(ctx, argText(a, 0))); }),
      bound("VerifyLoginCode", {text("email"), text("code")},
            [](App& app, C ctx, A a) { return result(app.VerifyLoginCode(ctx, argText(a, 0), argText(a, 1))); }),
      bound("Logout", {}, [](App& app, C ctx, A) { return pairResult(app.Logout(ctx)); }),
      bound("DeleteAccount", {}, [](App& app, C ctx, A) { return pairResult(app.DeleteAccount(ctx)); }),
      bound("ChangePassword", {text("password")},
            [](App& app, C ctx, A a) { return none(app.ChangePassword(ctx, argText(a, 0))); }),
  };
}

// These App calls hand back a record and no error. Unless something throws, the front end gets a
// record here even when a refresh did not work, and has to judge by the record's content.
std::vector<BoundOperation> configOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  using R = base::Result<base::OrderedJson>;
  return {
      bound("GetAppConfig", {}, [](App& app, C ctx, A) -> R { return toJson(app.GetAppConfig(ctx)); }),
      bound("RefreshAppConfig", {}, [](App& app, C ctx, A) -> R { return toJson(app.RefreshAppConfig(ctx)); }),
      bound("OnForeground", {}, [](App& app, C ctx, A) -> R { return toJson(app.OnForeground(ctx)); }),
  };
}

// checkArgs has shown only that the argument is an object; its fields are checked here. A decoding
// failure becomes a "validation" error with the decoder's message, so it can be told from a
// failure while saving. A null argument arrives as an empty object and is decoded like one.
base::Result<DesktopSettingsOutput> settingsArg(const BoundArgs& a) {
  DesktopSettingsOutput s;
  if (Error e = DecodeJson(a[0], s, "settings")) return base::Fail(NewAppError("validation", e.Message()));
  return s;
}

// Handlers that leave the context unnamed call App methods that take none, so cancelling the call
// does not reach those methods through it.
std::vector<BoundOperation> infoOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  using R = base::Result<base::OrderedJson>;
  return {
      bound("GetAppInfo", {}, [](App& app, C, A) -> R { return toJson(app.GetAppInfo()); }),
      bound("GetConnectionState", {}, [](App& app, C ctx, A) { return result(app.GetConnectionState(ctx)); }),
      bound("GetCurrentConnection", {}, [](App& app, C, A) -> R { return toJson(app.GetCurrentConnection()); }),
      bound("GetProxyCoreVersion", {}, [](App& app, C ctx, A) { return result(app.GetProxyCoreVersion(ctx)); }),
      bound("GetDesktopSettings", {}, [](App& app, C ctx, A) { return result(app.GetDesktopSettings(ctx)); }),
      bound("SaveDesktopSettings", {record("settings")},
            [](App& app, C ctx, A a) -> R {
              auto s = settingsArg(a);
              // Leaving here keeps a record that did not decode from reaching SaveDesktopSettings.
              if (!s) return base::Fail(s.error());
              return result(app.SaveDesktopSettings(ctx, std::move(*s)));
            }),
      bound("GetDebugInfo", {}, [](App& app, C ctx, A) -> R { return toJson(app.GetDebugInfo(ctx)); }),
      bound("ExportDebugLogs", {}, [](App& app, C ctx, A) { return result(app.ExportDebugLogs(ctx)); }),
      bound("RevealDebugLogs", {}, [](App& app, C, A) { return none(app.RevealDebugLogs()); }),
      bound("ClearDebugLogs", {}, [](App& app, C, A) { return none(app.ClearDebugLogs()); }),
      bound("HandleDeepLink", {text("link")}, [](App& app, C, A a) { return result(app.HandleDeepLink(argText(a, 0))); }),
      bound("TakeDeepLinks", {}, [](App& app, C, A) -> R { return toJson(app.TakeDeepLinks()); }),
  };
}

// The App's server methods already speak JSON, so most handlers pass their result on as it is.
std::vector<BoundOperation> serverOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  using R = base::Result<base::OrderedJson>;
  return {
      bound("GetGroupedServers", {}, [](App& app, C ctx, A) { return app.GetGroupedServers(ctx); }),
      bound("LoadServers", {flag("force"), flag("background")},
            [](App& app, C ctx, A a) { return app.LoadServers(ctx, a[0].get<bool>(), a[1].get<bool>()); }),
      bound("LoadServersFrom", {flag("force"), flag("background"), text("trigger")},
            [](App& app, C ctx, A a) {
              // The positions follow the parameter list above: for [true, false, "x"] force is
              // true, background is false and trigger is "x". Reordering the list means changing
              // these indexes too; two flags swapped by mistake would pass the kind check
              // unnoticed.
              return app.LoadServersFrom(ctx, a[0].get<bool>(), a[1].get<bool>(), argText(a, 2));
            }),
      bound("GetCachedServers", {}, [](App& app, C, A) -> R { return app.GetCachedServers(); }),
      bound("QuickConnectTarget", {}, [](App& app, C ctx, A) { return app.QuickConnectTarget(ctx); }),
      bound("SetSelectedNode", {text("nodeId")}, [](App& app, C, A a) {
        // The method returns nothing, so the operation reports success for whatever text it was
        // given, including the empty text that a null becomes.
        app.SetSelectedNode(argText(a, 0));
        return none({});
      }),
  };
}

// ConnectRecentServer goes to the App directly and not through withConnection, so this table does
// not itself answer "not_implemented" for it.
std::vector<BoundOperation> recentAndGeoOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  using R = base::Result<base::OrderedJson>;
  return {
      bound("GetRecentServers", {}, [](App& app, C, A) -> R { return app.GetRecentServers(); }),
      bound("ConnectRecentServer", {text("key")},
            [](App& app, C ctx, A a) { return app.ConnectRecentServer(ctx, argText(a, 0)); }),
      bound("ClearRecentServers", {}, [](App& app, C, A) { return none(app.ClearRecentServers()); }),
      bound("GetRoutingTemplates", {}, [](App& app, C ctx, A) { return app.GetRoutingTemplates(ctx); }),
      bound("GetGeoAssetStatus", {}, [](App& app, C ctx, A) -> R { return app.GetGeoAssetStatus(ctx); }),
      bound("UpdateGeoAssets", {}, [](App& app, C ctx, A) { return app.UpdateGeoAssets(ctx); }),
  };
}

// Answers "not_implemented" for the operation when no connection core was installed.
template <class F>
base::Result<base::OrderedJson> withConnection(App& app, std::string_view name, F&& f) {
  // The core is looked up at each call and not captured in the entry, because the table is shared
  // by the whole process and is built without an App. The name is passed a second time by each
  // caller and must match the bound name, or the error would speak of another operation.
  ConnectionFeature* c = app.Connection();
  if (!c) return base::Fail(notAvailable(name));
  // The callback runs before this function returns, which is why the handlers' inner lambdas may
  // capture their arguments by reference.
  return f(*c);
}

// Five entries do not go through withConnection and so work without a connection core as far as
// this table is concerned: ValidateNetworkRecovery asks the API client, while RetryLadderNow,
// GetRecoveryStatus, MarkStabilityHintTapped and SwitchBlockedLine call the App.
std::vector<BoundOperation> connectionOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  using R = base::Result<base::OrderedJson>;
  using F = ConnectionFeature&;
  return {
      bound("ConnectNode", {text("nodeId")},
            [](App& app, C ctx, A a) {
              // ConnectNode and ReconnectNode share one method of the core; the last argument,
              // true here and false there, is all that tells them apart.
              return withConnection(app, "ConnectNode", [&](F c) { return c.ConnectNode(ctx, argText(a, 0), true); });
            }),
      bound("ReconnectNode", {text("nodeId")},
            [](App& app, C ctx, A a) {
              return withConnection(app, "ReconnectNode",
                                    [&](F c) { return c.ConnectNode(ctx, argText(a, 0), false); });
            }),
      bound("GetConnectProgress", {},
            [](App& app, C, A) {
              return withConnection(app, "GetConnectProgress", [](F c) -> R { return c.GetConnectProgress(); });
            }),
      bound("StopTunnel", {text("trigger")},
            [](App& app, C ctx, A a) {
              return withConnection(app, "StopTunnel", [&](F c) { return c.StopTunnel(ctx, argText(a, 0)); });
            }),
      bound("StartTunnel", {record("input")},
            [](App& app, C ctx, A a) {
              return withConnection(app, "StartTunnel", [&](F c) -> R {
                StartTunnelInput in;
                // Decoding happens inside the callback, after the core was found. Without a core,
                // an object with bad fields is therefore answered with "not_implemented" and not
                // with "validation", while an argument that is no object at all was already
                // refused by checkArgs.
                if (Error e = DecodeJson(a[0], in, "input")) return base::Fail(NewAppError("validation", e.Message()));
                return result(c.StartTunnel(ctx, in));
              });
            }),
      bound("SetConnectionMode", {text("mode"), text("nodeId")},
            [](App& app, C ctx, A a) {
              return withConnection(app, "SetConnectionMode",
                                    [&](F c) { return none(c.SetConnectionMode(ctx, argText(a, 0), argText(a, 1))); });
            }),
      bound("GetConnectionMode", {},
            [](App& app, C ctx, A) {
              return withConnection(app, "GetConnectionMode", [&](F c) -> R { return toJson(c.GetConnectionMode(ctx)); });
            }),
      bound("ConnectAuto", {text("trigger")},
            [](App& app, C ctx, A a) {
              return withConnection(app, "ConnectAuto", [&](F c) { return c.ConnectAuto(ctx, argText(a, 0)); });
            }),
      bound("RespondAutoSelectPrompt", {flag("accept")},
            [](App& app, C ctx, A a) {
              return withConnection(app, "RespondAutoSelectPrompt",
                                    [&](F c) { return c.RespondAutoSelectPrompt(ctx, a[0].get<bool>()); });
            }),
      bound("CheckOrphanTunnel", {text("trigger")},
            [](App& app, C ctx, A a) {
              return withConnection(app, "CheckOrphanTunnel",
                                    [&](F c) -> R { return c.CheckOrphanTunnel(ctx, argText(a, 0)); });
            }),
      bound("ConfirmTunnelPath", {text("source")},
            [](App& app, C ctx, A a) {
              return withConnection(app, "ConfirmTunnelPath",
                                    [&](F c) -> R { return c.ConfirmTunnelPath(ctx, argText(a, 0)); });
            }),
      bound("GetNetworkStatus", {},
            [](App& app, C ctx, A) {
              return withConnection(app, "GetNetworkStatus", [&](F c) { return c.GetNetworkStatus(ctx); });
            }),
      bound("OpenNetworkLogin", {},
            [](App& app, C ctx, A) {
              return withConnection(app, "OpenNetworkLogin", [&](F c) { return none(c.OpenNetworkLogin(ctx)); });
            }),
      bound("OpenDateTimeSettings", {},
            [](App& app, C ctx, A) {
              return withConnection(app, "OpenDateTimeSettings",
                                    [&](F c) { return none(c.OpenDateTimeSettings(ctx)); });
            }),
      // The backend client's own verdict; never an error.
      bound("ValidateNetworkRecovery", {},
            [](App& app, C ctx, A) -> R {
              const auto& client = app.APIClient();
              // A missing client gives false, and the && keeps it from being called. The answer is
              // a plain JSON true or false.
              return base::OrderedJson(client && client->ValidateNetworkRecovery(ctx));
            }),
      bound("RecoverNetworkAccess", {},
            [](App& app, C ctx, A) {
              return withConnection(app, "RecoverNetworkAccess", [&](F c) { return none(c.RecoverNetworkAccess(ctx)); });
            }),
      bound("RepairBackgroundService", {},
            [](App& app, C ctx, A) {
              return withConnection(app, "RepairBackgroundService",
                                    [&](F c) { return none(c.RepairBackgroundService(ctx)); });
            }),
      bound("ReportNetworkError", {text("code"), text("trigger"), flag("shown"), text("reason")},
            [](App& app, C, A a) {
              return withConnection(app, "ReportNetworkError", [&](F c) {
                // The flag sits at position 2, between the texts, in the order of the parameter
                // list. The call gives nothing back, so the front end gets null.
                c.ReportNetworkError(argText(a, 0), argText(a, 1), a[2].get<bool>(), argText(a, 3));
                return none({});
              });
            }),
      bound("GetRoutingPreferences", {},
            [](App& app, C ctx, A) {
              return withConnection(app, "GetRoutingPreferences", [&](F c) { return c.GetRoutingPreferences(ctx); });
            }),
      bound("SaveRoutingPreferences", {record("preferences")},
            [](App& app, C ctx, A a) {
              return withConnection(app, "SaveRoutingPreferences",
                                    [&](F c) { return c.SaveRoutingPreferences(ctx, a[0]); });
            }),
      bound("ReconcileConnection", {},
            [](App& app, C ctx, A) {
              return withConnection(app, "ReconcileConnection", [&](F c) { return result(c.ReconcileConnection(ctx)); });
            }),
      bound("GetTrafficState", {},
            [](App& app, C ctx, A) {
              // The traffic state comes with an error beside it; when the error is set, the state
              // does not reach the front end.
              return withConnection(app, "GetTrafficState", [&](F c) { return pairResult(c.GetTrafficState(ctx)); });
            }),
      bound("RetryLadderNow", {}, [](App& app, C ctx, A) { return none(app.RetryLadderNow(ctx)); }),
      bound("GetRecoveryStatus", {}, [](App& app, C ctx, A) { return app.GetRecoveryStatus(ctx); }),
      bound("MarkStabilityHintTapped", {}, [](App& app, C ctx, A) { return none(app.MarkStabilityHintTapped(ctx)); }),
      bound("SwitchBlockedLine", {}, [](App& app, C ctx, A) { return app.SwitchBlockedLine(ctx); }),
      bound("GetTrafficStats", {},
            [](App& app, C ctx, A) {
              return withConnection(app, "GetTrafficStats", [&](F c) { return c.GetTrafficStats(ctx); });
            }),
  };
}

// Starting and installing can fail and then give the error in place of the record. Status and
// cancel hand back their record with no error beside it, so the front end can still read where the
// update stands after a failed start.
std::vector<BoundOperation> updateOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  using R = base::Result<base::OrderedJson>;
  return {
      bound("StartDirectUpdate", {}, [](App& app, C ctx, A) { return pairResult(app.StartDirectUpdate(ctx)); }),
      bound("GetDirectUpdateStatus", {}, [](App& app, C, A) -> R { return toJson(app.GetDirectUpdateStatus()); }),
      bound("CancelDirectUpdate", {}, [](App& app, C, A) -> R { return toJson(app.CancelDirectUpdate()); }),
      bound("InstallDirectUpdate", {}, [](App& app, C ctx, A) { return pairResult(app.InstallDirectUpdate(ctx)); }),
  };
}

// Answers "not_implemented" for the operation when no commerce was installed.
template <class F>
base::Result<base::OrderedJson> withCommerce(App& app, std::string_view name, F&& f) {
  // Looked up at each call for the same reason as the connection core in withConnection.
  CommerceFeature* c = app.Commerce();
  if (!c) return base::Fail(notAvailable(name));
  return f(*c);
}

std::vector<BoundOperation> commerceOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  using R = base::Result<base::OrderedJson>;
  using F = CommerceFeature&;
  // Wraps a handler that wants the feature itself into one that takes the App, and passes the
  // bound name on, so here it is written once. Name and handler are captured by value because the
  // entry outlives this function. The name is a view and its characters are not copied, so it has
  // to be a literal or something else that lives as long as the table.
  auto op = [](std::string_view name, std::vector<Param> params, auto f) {
    return bound(name, std::move(params),
                 [name, f](App& app, C ctx, A a) { return withCommerce(app, name, [&](F c) -> R { return f(c, ctx, a); }); });
  };
  return {
      op("GetUserProfile", {}, [](F c, C ctx, A) { return c.GetUserProfile(ctx); }),
      op("GetCachedUserProfile", {}, [](F c, C, A) { return c.GetCachedUserProfile(); }),
      op("AckWelcomeGift", {text("campaignId")}, [](F c, C ctx, A a) { return none(c.AckWelcomeGift(ctx, argText(a, 0))); }),
      op("GetSubscriptionPlans", {}, [](F c, C ctx, A) { return c.GetSubscriptionPlans(ctx); }),
      op("StartDirectCheckout", {text("planId"), text("variant")},
         [](F c, C ctx, A a) { return c.StartDirectCheckout(ctx, argText(a, 0), argText(a, 1)); }),
      op("GetCheckoutStatus", {}, [](F c, C, A) -> R { return c.GetCheckoutStatus(); }),
      op("AwaitCheckoutConfirmation", {}, [](F c, C ctx, A) -> R { return c.AwaitCheckoutConfirmation(ctx); }),
      op("RefreshEntitlements", {}, [](F c, C ctx, A) { return c.RefreshEntitlements(ctx); }),
      op("DismissCheckout", {}, [](F c, C, A) {
        // DismissCheckout has no result to report, so null stands for "done".
        c.DismissCheckout();
        return none({});
      }),
      op("OpenCustomerPortal", {}, [](F c, C ctx, A) { return c.OpenCustomerPortal(ctx); }),
      op("StartCryptoCheckout", {text("planId"), text("variant")},
         [](F c, C ctx, A a) { return c.StartCryptoCheckout(ctx, argText(a, 0), argText(a, 1)); }),
      op("RefreshCryptoCheckout", {}, [](F c, C ctx, A) { return c.RefreshCryptoCheckout(ctx); }),
      op("DismissCryptoCheckout", {}, [](F c, C, A) {
        c.DismissCryptoCheckout();
        return none({});
      }),
  };
}

// Answers "not_implemented" for the operation when no account pages were installed.
template <class F>
base::Result<base::OrderedJson> withAccountPages(App& app, std::string_view name, F&& f) {
  // A null pointer means that the feature is not installed; the callback below gets a reference
  // and need not test again.
  AccountPagesFeature* p = app.AccountPages();
  if (!p) return base::Fail(notAvailable(name));
  return f(*p);
}

// ClaimReferralMilestone is the one entry in the whole table with a number parameter.
// CreateDedicatedNode passes the idempotency key on as the front end sent it; a null becomes an
// empty text and no key is made up here.
std::vector<BoundOperation> accountPageOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  using R = base::Result<base::OrderedJson>;
  using F = AccountPagesFeature&;
  // The same wrapper as in commerceOperations, for the account pages. The inner lambda names R as
  // its return type so that handlers giving bare JSON and handlers giving a Result both fit.
  auto op = [](std::string_view name, std::vector<Param> params, auto f) {
    return bound(name, std::move(params), [name, f](App& app, C ctx, A a) {
      return withAccountPages(app, name, [&](F p) -> R { return f(p, ctx, a); });
    });
  };
  return {
      op("GetDevices", {}, [](F p, C ctx, A) { return p.GetDevices(ctx); }),
      op("RenameDevice", {text("deviceId"), text("name")},
         [](F p, C ctx, A a) { return p.RenameDevice(ctx, argText(a, 0), argText(a, 1)); }),
      op("RemoveDevice", {text("deviceId")}, [](F p, C ctx, A a) { return none(p.RemoveDevice(ctx, argText(a, 0))); }),
      op("GetNotifications", {text("cursor")}, [](F p, C ctx, A a) { return p.GetNotifications(ctx, argText(a, 0)); }),
      op("GetNotification", {text("id")}, [](F p, C ctx, A a) { return p.GetNotification(ctx, argText(a, 0)); }),
      op("MarkNotificationRead", {text("id")},
         [](F p, C ctx, A a) { return p.MarkNotificationRead(ctx, argText(a, 0)); }),
      op("MarkAllNotificationsRead", {}, [](F p, C ctx, A) { return p.MarkAllNotificationsRead(ctx); }),
      op("DeleteNotification", {text("id")},
         [](F p, C ctx, A a) { return none(p.DeleteNotification(ctx, argText(a, 0))); }),
      op("RedeemCode", {text("code")}, [](F p, C ctx, A a) { return p.RedeemCode(ctx, argText(a, 0)); }),
      op("GetReferralStatus", {}, [](F p, C ctx, A) { return p.GetReferralStatus(ctx); }),
      op("BindReferralCode", {text("code")}, [](F p, C ctx, A a) { return p.BindReferralCode(ctx, argText(a, 0)); }),
      op("ClaimReferralMilestone", {number("milestone")},
         [](F p, C ctx, A a) { return p.ClaimReferralMilestone(ctx, argInteger(a, 0)); }),
      op("GetDedicatedNodes", {}, [](F p, C ctx, A) { return p.GetDedicatedNodes(ctx); }),
      op("GetDedicatedRegions", {}, [](F p, C ctx, A) { return p.GetDedicatedRegions(ctx); }),
      op("CreateDedicatedNode", {text("regionId"), text("protocol"), text("idempotencyKey")},
         [](F p, C ctx, A a) { return p.CreateDedicatedNode(ctx, argText(a, 0), argText(a, 1), argText(a, 2)); }),
      op("GetDedicatedNode", {text("nodeId")}, [](F p, C ctx, A a) { return p.GetDedicatedNode(ctx, argText(a, 0)); }),
      op("ReplaceDedicatedNodeIP", {text("nodeId")},
         [](F p, C ctx, A a) { return p.ReplaceDedicatedNodeIP(ctx, argText(a, 0)); }),
      op("DeleteDedicatedNode", {text("nodeId")},
         [](F p, C ctx, A a) { return p.DeleteDedicatedNode(ctx, argText(a, 0)); }),
  };
}

// Answers "not_implemented" for the operation when no reporting was installed.
template <class F>
base::Result<base::OrderedJson> withReporting(App& app, std::string_view name, F&& f) {
  ReportingFeature* r = app.Reporting();
  if (!r) return base::Fail(notAvailable(name));
  return f(*r);
}

// The four preference and usage operations are built with plain, the four about diagnostics and
// feedback with op, so a failing handler of the first kind reaches the front end without
// wrapError.
std::vector<BoundOperation> reportingOperations() {
  using C = const base::Context&;
  using A = const BoundArgs&;
  using R = base::Result<base::OrderedJson>;
  using F = ReportingFeature&;
  auto op = [](std::string_view name, std::vector<Param> params, auto f) {
    return bound(name, std::move(params), [name, f](App& app, C ctx, A a) {
      return withReporting(app, name, [&](F r) -> R { return f(r, ctx, a); });
    });
  };
  // Plain errors: the front end shows these texts as they are.
  auto plain = [&op](std::string_view name, std::vector<Param> params, auto f) {
    BoundOperation b = op(name, std::move(params), std::move(f));
    // The flag affects errors that the handler returns. Refused arguments and thrown exceptions
    // take the same way in Dispatch whether it is set or not.
    b.plainErrors = true;
    return b;
  };
  return {
      plain("GetReportingPreferences", {}, [](F r, C, A) { return r.GetReportingPreferences(); }),
      plain("SetReportingPreferences", {flag("usageAnalytics"), flag("crashReports")},
            [](F r, C, A a) { return none(r.SetReportingPreferences(a[0].get<bool>(), a[1].get<bool>())); }),
      plain("AcknowledgeReportingConsent", {}, [](F r, C, A) { return none(r.AcknowledgeReportingConsent()); }),
      plain("TrackFeatureUse", {text("feature")}, [](F r, C, A a) {
        // The feature name is not checked here, and the call reports success in any case short of
        // an exception.
        r.TrackFeatureUse(argText(a, 0));
        return none({});
      }),
      op("GetDiagnosticsStatus", {}, [](F r, C ctx, A) -> R { return r.GetDiagnosticsStatus(ctx); }),
      op("UploadDiagnostics", {text("trigger"), text("feedbackId"), text("supportRequestId")},
         [](F r, C ctx, A a) { return r.UploadDiagnostics(ctx, argText(a, 0), argText(a, 1), argText(a, 2)); }),
      op("RespondDiagnosticsRequest", {text("requestId"), flag("accept")},
         [](F r, C ctx, A a) { return r.RespondDiagnosticsRequest(ctx, argText(a, 0), a[1].get<bool>()); }),
      op("SubmitFeedback", {record("feedback")}, [](F r, C ctx, A a) { return r.SubmitFeedback(ctx, a[0]); }),
  };
}

// Joins the ten groups into one list. A new group function has to be named here, or its operations
// cannot be reached. Names must differ across all groups: equal names give equal ids, and
// FindBoundOperation stops at the first match.
std::vector<BoundOperation> buildTable() {
  std::vector<BoundOperation> t;
  for (auto* group : {&sessionOperations, &configOperations, &infoOperations, &serverOperations,
                      &recentAndGeoOperations, &connectionOperations, &updateOperations,
                      &commerceOperations, &accountPageOperations, &reportingOperations}) {
    // The temporary vector from the group lives until the loop ends, so its entries can be moved
    // out.
    for (auto& op : (*group)()) t.push_back(std::move(op));
  }
  // Sorting by name makes the order independent of how the groups are listed. The ids do not
  // follow this order.
  std::sort(t.begin(), t.end(), [](const BoundOperation& a, const BoundOperation& b) { return a.name < b.name; });
  return t;
}

// The article is part of the text because checkArgs puts it straight after "must be".
std::string_view kindName(ParamKind k) {
  switch (k) {
    case ParamKind::kText: return "a text";
    case ParamKind::kFlag: return "a flag";
    case ParamKind::kNumber: return "a whole number";
    case ParamKind::kRecord: return "an object";
  }
  // Reached only for a value outside the enumerators. Having no default case lets the compiler
  // warn when a new kind is added but not handled here.
  return "value";
}

// The value that stands in for a null argument. It must satisfy fits() for the same kind, because
// checkArgs stores it without testing it again.
base::Json zeroOf(ParamKind k) {
  switch (k) {
    case ParamKind::kText: return "";
    case ParamKind::kFlag: return false;
    case ParamKind::kNumber: return 0;
    // Written out because a default Json is null, and a handler that decodes a record expects an
    // object.
    case ParamKind::kRecord: return base::Json::object();
  }
  return nullptr;
}

// Nothing is converted: the text "true" is no flag, and 3.0 is parsed as a floating-point value
// and so is no whole number, while 3 and -3 are.
bool fits(ParamKind k, const base::Json& v) {
  switch (k) {
    case ParamKind::kText: return v.is_string();
    case ParamKind::kFlag: return v.is_boolean();
    case ParamKind::kNumber: return v.is_number_integer();
    case ParamKind::kRecord: return v.is_object();
  }
  return false;
}

// Gives argument errors the same kind, "validation", that settingsArg and StartTunnel use for bad
// fields.
base::Error invalid(std::string message) { return NewAppError("validation", std::move(message)); }

// Turns the argument text into one value per declared parameter, in the same order, which is what
// lets handlers index without checks. The first problem ends the check.
base::Result<BoundArgs> checkArgs(const BoundOperation& op, std::string_view args_json) {
  // An empty text counts as an empty list, so an operation without parameters can be called with
  // "" as well as with "[]". The array is made explicitly because a default Json would be null.
  base::Json args = base::Json::array();
  if (!args_json.empty()) {
    auto parsed = base::Parse(args_json);
    if (!parsed || !parsed->is_array()) {
      return base::Fail(invalid(std::string(op.name) + ": arguments are not a JSON array"));
    }
    args = std::move(*parsed);
  }
  // The count must match exactly; a caller who wants to leave out a value sends null in its place.
  // RenameDevice with ["d1"] gives "RenameDevice: takes 2 arguments (deviceId, name), got 1".
  if (args.size() != op.params.size()) {
    std::vector<std::string_view> names;
    for (const Param& p : op.params) names.push_back(p.name);
    return base::Fail(invalid(fmt::format("{}: takes {} argument{} ({}), got {}", op.name, op.params.size(),
                                          op.params.size() == 1 ? "" : "s", fmt::join(names, ", "), args.size())));
  }
  BoundArgs out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const Param& p = op.params[i];
    // Null is replaced and not skipped, so the later arguments keep their positions.
    if (args[i].is_null()) {
      out.push_back(zeroOf(p.kind));
      continue;
    }
    if (!fits(p.kind, args[i])) {
      // Positions are counted from 1 for the reader: a text in the third place of
      // ReportNetworkError gives "argument 3 (shown) must be a flag".
      return base::Fail(invalid(fmt::format("{}: argument {} ({}) must be {}", op.name, i + 1, p.name, kindName(p.kind))));
    }
    out.push_back(std::move(args[i]));
  }
  return out;
}

}  // namespace

// Built on the first call and kept until the process ends. The language makes sure that
// simultaneous first calls build it once, and since it is never changed afterwards, pointers into
// it stay valid.
const std::vector<BoundOperation>& BoundOperations() {
  static const std::vector<BoundOperation> table = buildTable();
  return table;
}

// A scan from the front, because the table is sorted by name and not by id. An unknown id gives a
// null pointer, which the caller must test.
const BoundOperation* FindBoundOperation(uint32_t id) {
  for (const auto& op : BoundOperations()) {
    if (op.id == id) return &op;
  }
  return nullptr;
}

// The single way from an id and a JSON text to a handler. Arguments are checked before the handler
// starts, so a refused call has no effect on the App.
base::Result<std::string> Dispatch(App& app, const base::Context& ctx, uint32_t id, std::string_view args_json) {
  const BoundOperation* op = FindBoundOperation(id);
  if (!op) return base::Fail(NewAppError("not_found", fmt::format("no bound operation {}", id)));
  auto args = checkArgs(*op, args_json);
  // These errors were already built with NewAppError, so they go out without wrapError.
  if (!args) return base::Fail(args.error());
  // Covers the handler, the conversion of its record and the final dump, so a standard exception
  // from one of them becomes an ordinary failure of this call. Anything thrown that does not
  // derive from std::exception still passes through to the caller.
  try {
    auto result = op->handler(app, ctx, *args);
    // Errors are translated for the front end here, in one place, unless the entry asks for them
    // as they are.
    if (!result) return base::Fail(op->plainErrors ? result.error() : wrapError(result.error()));
    return base::Dump(*result);
  } catch (const std::exception& e) {
    // The operation's name goes in front because the exception's own text does not say which call
    // it came from.
    return base::Fail(wrapError(base::errors::New(fmt::format("{}: {}", op->name, e.what()))));
  }
}

}  // namespace ormel::desktop
