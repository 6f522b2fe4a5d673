#pragma once
// The diagnostics upload, the answers to the backend's diagnostics requests, and feedback.
// All four go out as one guarded, non-replayed POST to the active base URL: no other base
// URL is tried, so an upload can never reach the backend twice.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/records_diagnostics.h"

namespace ormel::api {

inline constexpr size_t kMaxDiagnosticsArchive = 5'000'000;
inline constexpr size_t kMaxFeedbackBody = 65'536;

class DiagnosticsService {
 public:
  DiagnosticsService(std::shared_ptr<Client> client, ClientIdentity identity)
      : client_(std::move(client)), identity_(std::move(identity)) {}

  // Uploads the archive as a multipart form. An empty archive and one above 5,000,000 bytes
  // are refused locally, as the backend would (400 DIAGNOSTICS_INVALID_FILE, 413
  // DIAGNOSTICS_TOO_LARGE). trigger, feedback_id and request_id are sent when not empty.
  base::Result<DiagnosticsUploadResponse> Upload(const base::Context& ctx, std::string_view archive,
                                                 std::string_view trigger, std::string_view feedback_id,
                                                 std::string_view request_id) const;
  // Answers a pending diagnostics request; the reply must echo the id and the new status.
  base::Result<DiagnosticsRequest> Accept(const base::Context& ctx, std::string_view request_id) const;
  base::Result<DiagnosticsRequest> Decline(const base::Context& ctx, std::string_view request_id) const;
  // Sends feedback with its fields limited (type 30, subject 255, platform and app version
  // 20, device info 255 characters; the message shortened to fit a 64 KiB body).
  base::Result<FeedbackResponse> CreateFeedback(const base::Context& ctx, FeedbackRequest req) const;

  const ClientIdentity& Identity() const { return identity_; }

 private:
  Endpoint endpoint(std::string path, int expected_status) const;
  base::Result<DiagnosticsRequest> requestAction(const base::Context& ctx, std::string_view request_id,
                                                 std::string_view action) const;

  std::shared_ptr<Client> client_;
  ClientIdentity identity_;
};

DiagnosticsService NewDiagnosticsService(std::shared_ptr<Client> client, ClientIdentity identity);

// The feedback request as it is sent: fields cut to their limits (in characters), empty
// platform and app version taken from the identity, and the message shortened to the longest
// prefix whose JSON body fits kMaxFeedbackBody bytes. Refuses a blank type, subject or message.
base::Result<FeedbackRequest> limitFeedback(FeedbackRequest req, const ClientIdentity& identity);

// A multipart form body with its content type.
struct MultipartForm {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
// The upload's form: the archive as the part "file" ("diagnostics.zip"), then the fields that
// are not empty, between random boundaries.
base::Result<MultipartForm> diagnosticsForm(std::string_view archive, std::string_view trigger,
                                            std::string_view feedback_id, std::string_view request_id);

}  // namespace ormel::api
