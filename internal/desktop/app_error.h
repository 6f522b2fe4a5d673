#pragma once
// The one error record that crosses from the desktop program to the web front end, and the
// single translation of every internal error into it.
//
// An AppError's text is its own JSON (compact, keys in field order, every key but "kind" left
// out when zero, empty or false); the front end picks its localised words from the kind, the
// codes and the help number, so the messages here are only the defaults. Under errors::Is an
// AppError matches any AppError of the same kind: matching a chain against one asks whether an
// error of that kind is in it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api_error.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::desktop {

class AppError final : public base::ErrorNode {
 public:
  std::string Kind;
  std::string NetworkCode;
  int HelpID = 0;
  bool AuthRequired = false;
  int Status = 0;
  std::string Code;
  std::string ErrorText;
  std::string MessageText;  // key "message" (Message() is the error's own text)
  int64_t RetryAfter = 0;
  int64_t DeviceLimit = 0;
  int64_t ActiveCount = 0;
  std::string Reason;
  bool UpgradePrompt = false;
  std::string NodeID;
  int TriedNodes = 0;
  bool Retryable = false;
  std::string Detail;
  bool OtherVPN = false;

  // The record as compact JSON; should that ever fail, the kind, ": " and the message.
  std::string Error() const;
  std::string Message() const override { return Error(); }
  bool Is(const base::Error& target) const override;

  bool operator==(const AppError& o) const;

  // This value as an error.
  base::Error Err() const;
};

void to_json(base::OrderedJson& j, const AppError& e);
base::Error DecodeJson(const base::Json& v, AppError& e, std::string_view path);
// The record an error text holds (the front end's side of the bridge); an error when the text
// is not an AppError's JSON.
base::Result<AppError> ParseAppError(std::string_view text);

// A record of the kind with the message, as an error.
base::Error NewAppError(std::string kind, std::string message);

// Nothing for nothing; otherwise always an error that holds an AppError, found by errors::As.
base::Error wrapError(const base::Error& err);
// The translated record; an empty one (no kind) for no error.
AppError translate(const base::Error& err);

// The record of a network verdict code; any code outside the table (the empty one too) is
// kind "internal" with network code "A1".
AppError networkAppError(std::string_view code);
AppError fromAPIError(const api::APIError& e);
bool hasNetworkFailure(const base::Error& err);
bool looksLikeOTPError(const api::APIError& e);

// The record of a pipe client that cannot reach the service.
AppError serviceUnavailableAppError();

}  // namespace ormel::desktop
