/*
 * Pins header values, report labels, endpoint paths, base URL candidates and the stored base URL
 * to literal expected results. Where a test walks a table, its checks are EXPECT ones with the
 * input attached, so a bad row names itself and the later rows still run. Two tests touch state
 * beyond their own variables: the candidates test changes an environment variable and clears it at
 * the end, and the store test writes in a temporary folder that it removes.
 */
#include "internal/api/contract.h"

#include <gtest/gtest.h>

#include "internal/api/api_error.h"
#include "internal/api/base_url_store.h"
#include "internal/api/base_urls.h"
#include "internal/api/endpoint.h"
#include "internal/base/context.h"
#include "internal/base/files.h"

namespace ormel::api {
namespace {

namespace errors = base::errors;

// The code is trimmed and its case ignored, so " ZH-Hans " gives the same value as "zh". A
// supported language other than English keeps English behind it at q=0.8, leaving the server a
// second choice; "de" is not supported and becomes plain "en".
TEST(ContractTest, AcceptLanguage) {
  struct Case {
    std::string code, want;
  } cases[] = {{"tr", "tr,en;q=0.8"},          {" ZH-Hans ", "zh-CN,zh;q=0.9,en;q=0.8"}, {"zh", "zh-CN,zh;q=0.9,en;q=0.8"},
               {"zh-CN", "zh-CN,zh;q=0.9,en;q=0.8"}, {"ar", "ar,en;q=0.8"}, {"fa", "fa,en;q=0.8"},
               {"de", "en"},                   {"", "en"},                 {"en", "en"}};
  for (const auto& tc : cases) EXPECT_EQ(AcceptLanguageFor(tc.code), tc.want) << tc.code;
}

// What follows an identifier is dropped with it, so messages/42/read ends at messages/{id}, while
// the fixed word read-all is kept. A path without /api/v1 in front gains it, and an unlisted one,
// such as that under /edge, collapses to /api/v1/{route}.
TEST(ContractTest, ReportingRoutes) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/api/v1/client/servers?format=grouped", "/api/v1/client/servers"},
      {"/api/v1/client/messages/42/read", "/api/v1/client/messages/{id}"},
      {"/api/v1/client/messages/read-all", "/api/v1/client/messages/read-all"},
      {"/api/v1/client/dedicated-nodes", "/api/v1/{route}"},
      {"/edge/api/v1/client/servers", "/api/v1/{route}"},
      {"/client/config", "/api/v1/client/config"},
      {"/api/v1/client/config/abc", "/api/v1/client/config/{id}"},
      {"/api/v1/client/diagnostics/requests/9/status", "/api/v1/client/diagnostics/requests/{id}"},
      {"/api/v1/client/devices/d1", "/api/v1/client/devices/{id}"},
      {"/api/v1/ping", "/api/v1/ping"},
      {"/api/v1/user/delete", "/api/v1/user/delete"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ReportingRoute(tc.path), tc.want) << tc.path;
}

// Repeats are found across texts, not just within one, and compared by exact case after trimming:
// of " A ,a" and "A" the second A goes, but a stays.
TEST(ContractTest, CapabilitiesNormalise) {
  EXPECT_EQ(normalizeCapabilities({"a, b", "b,,c"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(normalizeCapabilities({}), std::vector<std::string>{});
  EXPECT_EQ(normalizeCapabilities({" A ,a", "A"}), (std::vector<std::string>{"A", "a"}));
}

TEST(ContractTest, ReplyRequestIDAndHeaderKeys) {
  EXPECT_TRUE(validReplyRequestID("req-1234"));
  EXPECT_TRUE(validReplyRequestID(std::string(64, 'a')));
  // Seven characters, one below the minimum of 8; the strings of 64 and 65 test the upper bound
  // the same way.
  EXPECT_FALSE(validReplyRequestID("req-123"));
  EXPECT_FALSE(validReplyRequestID(std::string(65, 'a')));
  EXPECT_FALSE(validReplyRequestID("req 12345"));
  EXPECT_TRUE(validReplyRequestID("a.b_c:d-e"));
  EXPECT_EQ(canonicalHeaderKey("x-request-ID"), "X-Request-Id");
  EXPECT_EQ(canonicalHeaderKey("accept-language"), "Accept-Language");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(DeviceAnchor("device-1").size(), 64u);
  EXPECT_EQ(DeviceAnchor(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ContractTest, SwitchReasons) {
  auto transport = [](platform::TransportErrorKind k, base::Error cause = {}) {
    platform::TransportError::Fields f;
    f.kind = k;
    f.cause = cause;
    return errors::Make<platform::TransportError>(f);
  };
  // A cancelled request counts as a timeout when its cause is an expired deadline. Refused
  // connections and errors of no known type also give "tls", so that reason is the default and
  // does not prove a TLS fault.
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"502", decodeAPIError(502, nullptr, ""), "http_5xx"},
      {"dns", transport(platform::TransportErrorKind::kDNS), "dns"},
      {"tls", transport(platform::TransportErrorKind::kTLS), "tls"},
      {"client timeout", transport(platform::TransportErrorKind::kTimeout), "timeout"},
      {"deadline", transport(platform::TransportErrorKind::kCanceled, base::DeadlineExceeded), "timeout"},
      {"refused", transport(platform::TransportErrorKind::kConnectionRefused), "tls"},
      {"certificate", transport(platform::TransportErrorKind::kCertificate), "tls"},
      {"anything", errors::New("x"), "tls"},
  };
  for (const auto& tc : cases) EXPECT_EQ(reportingSwitchReason(tc.err), tc.want) << tc.name;
}

// WithTimeout runs on the temporary that WithHeader returned, so changed carries both additions
// while shared must still hold one header and a zero timeout.
TEST(EndpointTest, HelpersReturnCopies) {
  Endpoint shared;
  shared.Path = "/client/x";
  shared.Headers["A"] = "1";
  Endpoint changed = shared.WithHeader("B", "2").WithTimeout(std::chrono::seconds(15));
  EXPECT_EQ(shared.Headers.size(), 1u);
  EXPECT_EQ(shared.Timeout, base::Duration::zero());
  EXPECT_EQ(changed.Headers.size(), 2u);
  EXPECT_EQ(changed.Timeout, std::chrono::seconds(15));

  EXPECT_EQ(ClientAppConfig("ormel", "windows", "1.1.6", "").Path,
            "/client/config?app_version=1.1.6&build=&platform=windows&product=ormel");
  EXPECT_EQ(ClientAppConfig("", "", "", "7").Path, "/client/config?build=7");
  EXPECT_FALSE(ClientAppConfig("", "", "", "").RequiresAuth);
  Endpoint m = ClientMessages("c 1", 20);
  EXPECT_EQ(m.Path, "/client/messages?cursor=c+1&limit=20");
  EXPECT_TRUE(m.RequiresAuth);
  EXPECT_EQ(ClientMessages("", 0).Path, "/client/messages");
}

TEST(BaseURLCandidatesTest, ByChannelAndOverride) {
  const auto builtin = BuiltInBaseURLs();
  ASSERT_EQ(builtin.size(), 3u);
  for (const auto& u : builtin) {
    EXPECT_TRUE(u.starts_with("https://")) << u;
    EXPECT_TRUE(u.ends_with("/api/v1")) << u;
  }
  // Release ignores the variable even when allow is true. Dev takes it exactly as written, spaces
  // included, yet a blank value counts as unset. Test has no fallback: without the variable its
  // list is empty, not the built-in one.
  struct Case {
    std::string channel;
    bool allow;
    const char* env;  // nullptr: unset
    std::vector<std::string> want;
  } cases[] = {
      {"release", true, "http://127.0.0.1:1/api/v1/", builtin},
      {"release", false, nullptr, builtin},
      {"dev", true, " http://127.0.0.1:1/api/v1/ ", {" http://127.0.0.1:1/api/v1/ "}},
      {"dev", true, nullptr, builtin},
      {"dev", true, "   ", builtin},
      {"test", true, "http://127.0.0.1:2/api/v1/", {"http://127.0.0.1:2/api/v1/"}},
      {"test", true, nullptr, {}},
      // An empty or unknown build channel reads as dev but may not take a host from outside.
      {"dev", false, "http://127.0.0.1:1/api/v1/", builtin},
  };
  // The environment belongs to the whole process, so each row sets or clears the variable itself;
  // a value left by an earlier row would change the result of the next.
  for (const auto& tc : cases) {
    if (tc.env) {
      ::setenv("ORMEL_API_BASE_URL", tc.env, 1);
    } else {
      ::unsetenv("ORMEL_API_BASE_URL");
    }
    EXPECT_EQ(DefaultBaseURLCandidates(tc.channel, tc.allow), tc.want) << tc.channel << " " << tc.allow;
  }
  ::unsetenv("ORMEL_API_BASE_URL");
}

TEST(FileBaseURLStoreTest, ReadsTrimmedAndWritesWithALineBreak) {
  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "ormel-api-store-");
  ASSERT_TRUE(dir);
  std::filesystem::path file = std::filesystem::path(*dir) / "sub" / std::string(kBaseURLStoreFile);
  FileBaseURLStore store(file);
  EXPECT_EQ(store.LoadBaseURL(), "");
  store.SaveBaseURL("https://h/api/v1/");
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "https://h/api/v1/\n");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(store.LoadBaseURL(), "https://h/api/v1/");
  // A folder that cannot be made: nothing stored, nothing thrown.
  FileBaseURLStore blocked(file / "below-a-file");
  // Here file is a regular file, so it cannot act as the parent folder.
  blocked.SaveBaseURL("https://x/");
  EXPECT_EQ(blocked.LoadBaseURL(), "");
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace ormel::api
