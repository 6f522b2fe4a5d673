#pragma once
// Records of the diagnostics upload, the backend's diagnostics requests and the feedback form.

#include <optional>
#include <string>

#include "internal/api/records_json.h"
#include "internal/base/time.h"

namespace ormel::api {

struct DiagnosticsUploadResponse {
  std::string Code{};
  std::string ExpiresAt{};
};

// Both the reply to accepting or declining a request and the pending request inside the app
// configuration. ExpiresAt is always written, the zero time as 0001-01-01T00:00:00Z.
struct DiagnosticsRequest {
  std::string ID{};
  std::string Status{};  // "accepted" or "declined" after an answer
  std::optional<base::Time> VerboseUntil{};
  base::Time ExpiresAt{};
};

// Limited by CreateFeedback before it is sent.
struct FeedbackRequest {
  std::string Type{};
  std::string Subject{};
  std::string Message{};
  std::string Platform{};
  std::string AppVersion{};
  std::string DeviceInfo{};
};

struct FeedbackResponse {
  std::string Message{};
  std::string FeedbackID{};
};

ORMEL_API_DECLARE_JSON(DiagnosticsUploadResponse);
ORMEL_API_DECLARE_JSON(DiagnosticsRequest);
ORMEL_API_DECLARE_JSON(FeedbackRequest);
ORMEL_API_DECLARE_JSON(FeedbackResponse);

}  // namespace ormel::api
