/*
 * Checks the table of bound operations and the dispatcher that runs them by identifier. The table
 * tests need no App: they compare hashes, names and handlers with fixed values and with the front
 * end's operation list. The dispatch tests build an App over a temporary directory, send JSON
 * argument texts through Dispatch, and parse each error's text back into an AppError to check its
 * kind and message. Operations named in kBuilt are left out of the "not available" sweep, so that
 * set has to change along with the handlers.
 */
#include "internal/desktop/bindings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "internal/auth/testing/temp_dir.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/testing/test_app.h"

namespace ormel::desktop {
namespace {

TEST(BindingIDTest, FNV1a) {
  // With no bytes to mix in, the hash stays at its offset basis. For "a" it is (2166136261 xor
  // 0x61) times 16777619, cut to 32 bits, which gives 0xe40c292c.
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(BindingID("StopTunnel"), 2739577687u);
  EXPECT_EQ(FindBoundOperation(2739577687u)->name, "StopTunnel");
  EXPECT_EQ(FindBoundOperation(1), nullptr);
}

// The front end generates its identifiers from this list; it must name exactly the operations
// bound here, or a call would reach no operation (or the wrong one).
TEST(BindingTableTest, TheFrontEndsOperationListIsThisTable) {
  std::ifstream in(std::string(ORMEL_SOURCE_DIR) + "/frontend/bindings/operations.txt");
  ASSERT_TRUE(in) << "frontend/bindings/operations.txt not found";
  std::set<std::string> listed;
  for (std::string line; std::getline(in, line);) {
    // getline strips only the newline, so a list saved with CRLF endings would otherwise yield
    // names ending in a carriage return that match no operation.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // The set would silently swallow a repeated name and the comparison below would still pass, so
    // duplicates have to be caught at insertion.
    EXPECT_TRUE(listed.insert(line).second) << "listed twice: " << line;
  }
  std::set<std::string> bound;
  for (const auto& op : BoundOperations()) bound.insert(std::string(op.name));
  // Equality checks both directions, a listed name that is not bound and a bound name that is not
  // listed. Both sides are sets, so the order of the lines in the file does not matter.
  EXPECT_EQ(listed, bound);
}

TEST(BindingTableTest, OneHundredAndNineDistinctOperations) {
  const auto& ops = BoundOperations();
  ASSERT_EQ(ops.size(), 109u);
  std::set<uint32_t> ids;
  std::set<std::string_view> names;
  for (const auto& op : ops) {
    EXPECT_EQ(op.id, BindingID(op.name)) << op.name;
    ids.insert(op.id);
    names.insert(op.name);
    // An empty std::function throws when it is called, so an entry without a handler has to show
    // up here.
    EXPECT_TRUE(op.handler) << op.name;
  }
  // Sets collapse equal values, so a full count of ids proves that no two names hash to the same
  // identifier.
  EXPECT_EQ(ids.size(), 109u);
  EXPECT_EQ(names.size(), 109u);
  // The shell's shutdown hook is not for the front end.
  EXPECT_EQ(names.count("ServiceShutdown"), 0u);
  for (const char* n : {"GetAppInfo", "StopTunnel", "VerifyLoginCode", "ClaimReferralMilestone", "SubmitFeedback",
                        "TrackFeatureUse", "ValidateNetworkRecovery"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::NewAppForTests({.dataDir = dir_.data(), .keyDir = dir_.root() + "/keys"});
  }
  base::Result<std::string> call(std::string_view name, std::string_view args) {
    return Dispatch(*app_, base::Background(), BindingID(name), args);
  }
  // Takes a result that must be a failure and returns its parsed AppError. ASSERT macros need a
  // void function, so it records the failure with EXPECT and returns an empty AppError, which then
  // fails the caller's comparison of the kind too.
  static AppError appError(const base::Result<std::string>& r) {
    EXPECT_FALSE(r.has_value());
    if (r) return {};
    auto e = ParseAppError(r.error().Message());
    EXPECT_TRUE(e.has_value()) << r.error();
    return e ? *e : AppError{};
  }

  // Declared before app_ so that it is destroyed after it: the fixture lets go of its App before
  // the directory goes away.
  auth::testing::TempDir dir_;
  std::shared_ptr<App> app_;
};

// The operations that are built; every other one must still say that it is not.
const std::set<std::string_view> kBuilt = {
    "ChangePassword",   "ContinueAsGuest",  "DeleteAccount",      "EnsureSession",    "GetSessionState",
    "Logout",           "RegisterGuest",    "RequestLoginCode",   "ResendLoginCode",  "RestoreSession",
    "RetrySessionRepair", "VerifyLoginCode",
    "GetAppConfig",     "OnForeground",     "RefreshAppConfig",
    "ClearDebugLogs",   "ExportDebugLogs",  "GetAppInfo",         "GetConnectionState", "GetCurrentConnection",
    "GetDebugInfo",     "GetDesktopSettings", "GetProxyCoreVersion", "HandleDeepLink",  "RevealDebugLogs",
    "SaveDesktopSettings", "TakeDeepLinks",
    "GetCachedServers", "GetGroupedServers", "LoadServers", "LoadServersFrom", "QuickConnectTarget",
    "SetSelectedNode",
    "ClearRecentServers", "ConnectRecentServer", "GetRecentServers",
    "GetGeoAssetStatus", "GetRoutingTemplates", "UpdateGeoAssets",
    "CancelDirectUpdate", "GetDirectUpdateStatus", "InstallDirectUpdate", "StartDirectUpdate",
    "ValidateNetworkRecovery",
};

// Every operation not built yet takes a call with arguments of its parameters' kinds and
// answers that it is not built yet, in a text that parses back as the record.
TEST_F(DispatchTest, EveryOperationAnswersNotAvailable) {
  for (const auto& op : BoundOperations()) {
    // An operation that gains a real handler must be added to kBuilt, or this loop will run it
    // with the placeholder arguments and expect not_implemented.
    if (kBuilt.count(op.name)) continue;
    base::Json args = base::Json::array();
    for (const Param& p : op.params) {
      switch (p.kind) {
        case ParamKind::kText: args.push_back("x"); break;
        case ParamKind::kFlag: args.push_back(true); break;
        // A whole number, because a fraction such as 1.5 is refused as a validation error before
        // the handler runs.
        case ParamKind::kNumber: args.push_back(3); break;
        case ParamKind::kRecord: args.push_back(base::Json::object()); break;
      }
    }
    auto r = Dispatch(*app_, base::Background(), op.id, base::Dump(args));
    AppError e = appError(r);
    EXPECT_EQ(e.Kind, "not_implemented") << op.name;
    EXPECT_EQ(e.MessageText, std::string(op.name) + " is not available yet");
    // Compares the raw text as well, which pins the key order and the absence of further fields
    // that parsing would hide.
    EXPECT_EQ(r.error().Message(),
              R"({"kind":"not_implemented","message":")" + std::string(op.name) + R"( is not available yet"})");
  }
}

TEST_F(DispatchTest, WrongArgumentsAreRefusedNamingTheArgument) {
  struct Row {
    const char* op;
    const char* args;
    const char* message;
  };
  // The rows cover a wrong count, a wrong kind for each ParamKind, and text that is not a JSON
  // array. In the LoadServersFrom row the two flags pass and only the 7 is refused, so the message
  // must carry position 3, counted from one.
  const Row rows[] = {
      {"VerifyLoginCode", R"(["a@b.c"])", "VerifyLoginCode: takes 2 arguments (email, code), got 1"},
      {"GetAppInfo", R"([1])", "GetAppInfo: takes 0 arguments (), got 1"},
      {"StopTunnel", R"([5])", "StopTunnel: argument 1 (trigger) must be a text"},
      {"RespondAutoSelectPrompt", R"(["true"])", "RespondAutoSelectPrompt: argument 1 (accept) must be a flag"},
      {"ClaimReferralMilestone", R"([1.5])", "ClaimReferralMilestone: argument 1 (milestone) must be a whole number"},
      {"ClaimReferralMilestone", R"(["2"])", "ClaimReferralMilestone: argument 1 (milestone) must be a whole number"},
      {"SubmitFeedback", R"([[]])", "SubmitFeedback: argument 1 (feedback) must be an object"},
      {"LoadServersFrom", R"([true, false, 7])", "LoadServersFrom: argument 3 (trigger) must be a text"},
      {"StopTunnel", R"({"trigger":"user"})", "StopTunnel: arguments are not a JSON array"},
      {"StopTunnel", R"(["user")", "StopTunnel: arguments are not a JSON array"},
  };
  for (const Row& r : rows) {
    AppError e = appError(call(r.op, r.args));
    EXPECT_EQ(e.Kind, "validation") << r.op << " " << r.args;
    EXPECT_EQ(e.MessageText, r.message) << r.op << " " << r.args;
  }
  // Null stands for the zero value, and no arguments may come as an empty text.
  EXPECT_EQ(appError(call("StopTunnel", "[null]")).Kind, "not_implemented");
  // Empty text counts as zero arguments, so it is refused for StartTunnel, which has parameters,
  // and accepted for GetAppInfo, which has none.
  EXPECT_EQ(appError(call("StartTunnel", "")).Kind, "validation");
  EXPECT_TRUE(call("GetAppInfo", "").has_value());
  // Calls Dispatch directly because call() hashes a name, while this case needs a raw identifier
  // that no operation has.
  AppError unknown = appError(Dispatch(*app_, base::Background(), 42, "[]"));
  EXPECT_EQ(unknown.Kind, "not_found");
}

}  // namespace
}  // namespace ormel::desktop
