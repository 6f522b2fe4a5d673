// A 200 app-configuration reply that is JSON but not the document came back as a bare JSON
// error: no "decode <path>: ", a network error to IsNetworkError, and no decode flag in the
// request report. It is a decoding error of the endpoint, as on every other one (Parts 1.102,
// 1.110), and the manager keeps what it had.

#include <gtest/gtest.h>

#include <mutex>

#include "internal/api/api_error.h"
#include "internal/api/client.h"
#include "internal/api/service_config.h"
#include "internal/api/testing/loopback.h"
#include "internal/appconfig/config_fetcher.h"
#include "internal/appconfig/manager.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::appconfig {
namespace {

namespace errors = base::errors;
using base::Background;
using tools::Reply;

TEST(FetchErrors, AReplyOfTheWrongShapeIsADecodingError) {
  tools::FakeBackend fb;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fb.AddListener());
  fb.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
  std::mutex mu;
  std::vector<api::RequestObservation> reports;
  auto client = api::NewClient(api::LoopbackOnlyForTests(), api::WithChannel("dev"), api::WithBaseURLCandidates(fb.BaseURLs()),
                               api::WithContextRequestObserver([&](const base::Context&, const api::RequestObservation& o) {
                                 std::lock_guard lock(mu);
                                 reports.push_back(o);
                               }));
  ServiceFetcher fetcher(api::NewConfigService(client, api::ClientIdentity{"windows", "ormel", "9.9.9"}));

  struct Case {
    std::string body;
    std::string cause;  // after "decode <path>: "
  };
  const std::vector<Case> cases = {
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"("text")", "json: cannot unmarshal string into value of type object"},
      {"42", "json: cannot unmarshal number 42 into value of type object"},
      {"true", "json: cannot unmarshal bool into value of type object"},
      {R"({"maintenance_message": )", ""},
  };
  const std::string path = "/client/config?app_version=9.9.9&build=1&platform=windows&product=ormel";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fb.ClearRules();
    fb.ClearLog();
    fb.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
    fb.On("GET", "/api/v1/client/config", Reply::Json(200, c.body));
    {
      std::lock_guard lock(mu);
      reports.clear();
    }
    auto doc = fetcher.FetchAppConfig(Background(), "1");
    ASSERT_FALSE(doc);
    const base::Error& err = doc.error();
    if (!c.cause.empty()) {
      EXPECT_EQ(err.Message(), "decode " + path + ": " + c.cause);
    } else {
      EXPECT_EQ(err.Message().rfind("decode " + path + ": json: ", 0), 0u) << err;
    }
    EXPECT_NE(errors::As<api::DecodeError>(err), nullptr) << err;
    EXPECT_FALSE(api::IsNetworkError(err)) << err;
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].DecodeFailed);
    EXPECT_EQ(fb.CountFor("GET", "/api/v1/client/config"), 1u) << "another base URL was tried";
  }
}

}  // namespace
}  // namespace ormel::appconfig
