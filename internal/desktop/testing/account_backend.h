#pragma once
// The fake backend's account endpoints as the desktop tests use them: the ping, a guest
// registration that hands out "guest-<n>" for user "g-<n>", and an e-mail login of user "u-1"
// (ann@example.com) with token "email-tok".

#include <atomic>
#include <string>

#include "internal/base/json.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop::testing {

inline void ServeAccounts(tools::FakeBackend& fb, std::atomic<int>& registered) {
  fb.On("GET", "/api/v1/ping", tools::Reply::Json(200, "{}"));
  fb.OnRequest("POST", "/api/v1/client/register", [&registered](const tools::LoggedRequest&) {
    int n = ++registered;
    base::Json body = {{"token", "guest-" + std::to_string(n)},
                       {"user", {{"id", "g-" + std::to_string(n)}, {"is_guest", true}}},
                       {"device", {{"id", "srv-" + std::to_string(n)}}}};
    return tools::Reply::Json(200, base::Dump(body));
  });
  fb.On("POST", "/api/v1/auth/verify-code",
        tools::Reply::Json(200, R"({"token":"email-tok","user":{"id":"u-1","email":"ann@example.com","is_guest":false}})"));
}

}  // namespace ormel::desktop::testing
