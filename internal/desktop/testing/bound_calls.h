#pragma once
// Calls of the App's bound operations as the front end makes them, and what the connection
// tests read back: the AppError of a failed call and the disconnect reports the backend got.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/testing/connect_backend.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop::testing {

// The operation's JSON result, or its error.
inline base::Result<base::OrderedJson> CallBound(App& app, std::string_view op, const base::Json& args) {
  auto r = Dispatch(app, base::Background(), BindingID(op), base::Dump(args));
  if (!r) return base::Fail(r.error());
  return base::OrderedJson::parse(*r);
}

// The AppError a failed call answered; an empty one (no kind) for a success, and one holding
// only the text of an error that is no AppError.
inline AppError AppErrorOf(const base::Result<base::OrderedJson>& r) {
  if (r) return {};
  if (auto e = ParseAppError(r.error().Message())) return *e;
  AppError other;
  other.MessageText = r.error().Message();
  return other;
}

// The disconnect reports once n arrived (they are sent by a task of their own), at most 30 s.
inline std::vector<base::Json> DisconnectReports(const tools::FakeBackend& fb, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fb.CountFor("POST", kDisconnectPath) < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<base::Json> out;
  for (const auto& r : fb.RequestsFor("POST", kDisconnectPath)) out.push_back(base::Parse(r.body).value());
  return out;
}

// The diagnostics records of an event, in order.
inline std::vector<base::Json> DiagnosticRecords(const App& app, std::string_view event) {
  std::vector<base::Json> out;
  auto text = base::ReadFile(app.Diagnostics().Path());
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    auto j = base::Parse(line);
    if (j && j->value("event", "") == event) out.push_back(*j);
  }
  return out;
}

}  // namespace ormel::desktop::testing
