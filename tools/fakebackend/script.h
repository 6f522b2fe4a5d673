#pragma once
// Scripted replies for a FakeBackend from a small JSON document, as the fake-backend program
// reads them:
//
//   [
//     {"method": "GET", "path": "/api/v1/ping", "status": 200},
//     {"method": "GET", "path": "/api/v1/client/config?build=7", "listener": 1,
//      "status": 200, "headers": {"X-Request-ID": "req-12345678"},
//      "body": {"api_domains": []}},
//     {"method": "POST", "path": "/api/v1/client/connect", "status": 502, "body": "bad gateway"}
//   ]
//
// Each entry: "method" (exact, or "*") and "path" (as FakeBackend rules match them) are
// required; "status" (default 200), "headers" (an object of texts), "body" (a text sent as
// it is; any other JSON value is sent as its compact JSON text), "body_file" (in place of
// "body": the bytes of that file, as "application/octet-stream" unless headers say) and
// "listener" (an index;
// every listener when absent) are optional. Unknown members are refused, so a misspelt one
// does not go unnoticed. Entries with the same listener, method and path form a sequence
// in file order: one per request, the last one repeated.

#include <string_view>

#include "internal/base/errors.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::tools {

// Adds the script's rules to the backend; nothing is added when the script is invalid.
base::Error LoadScript(FakeBackend& backend, std::string_view json_text);

}  // namespace ormel::tools
