/*
 * Sends diagnostics archives, answers to diagnostics requests and user feedback, and checks each
 * reply before the caller gets it. Each public call checks or limits its input first, builds its
 * target through endpoint(), and goes out through sendOnce, so refused input costs no request.
 * Upload gets its body from diagnosticsForm, CreateFeedback gets its record from limitFeedback,
 * and Accept and Decline share requestAction. The expected status alone is not enough: a reply
 * without its code, feedback ID or matching request data becomes an error.
 */
#include "internal/api/service_diagnostics.h"

#include <algorithm>
#include <vector>

#include "internal/api/endpoints.h"
#include "internal/api/service_call.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Error;
using base::Result;

DiagnosticsService NewDiagnosticsService(std::shared_ptr<Client> client, ClientIdentity identity) {
  return DiagnosticsService(std::move(client), std::move(identity));
}

namespace {

// Gives a local refusal the same APIError type as a backend refusal, so callers read status and
// code through AsAPIError either way.
Error localAPIError(int status, std::string code) {
  auto e = std::make_shared<APIError>();
  e->StatusCode = status;
  e->Code = std::move(code);
  return Error(std::shared_ptr<const base::ErrorNode>(std::move(e)));
}

// One guarded, non-replayed POST to the active base URL only: an upload must never be sent
// twice or to a second host.
template <class T>
Result<T> sendOnce(Client& client, const base::Context& ctx, const Endpoint& ep, const RequestValue& value) {
  // Value-initialised, so members missing from the reply stay empty and the callers' checks can
  // catch them.
  T out{};
  if (Error e = client.doNonReplay(ctx, ep, value, ReplyTarget::Into(out))) return base::Fail(e);
  return out;
}

}  // namespace

// Takes one exact status as success: an upload answered with 201 instead of 200 fails even though
// the body may be complete.
Endpoint DiagnosticsService::endpoint(std::string path, int expected_status) const {
  Endpoint ep = withIdentityHeaders(authorized(std::move(path)), identity_);
  ep.noReplay = true;
  ep.expectedStatus = expected_status;
  return ep;
}

Result<MultipartForm> diagnosticsForm(std::string_view archive, std::string_view trigger, std::string_view feedback_id,
                                      std::string_view request_id) {
  // A boundary the archive's contents cannot guess, so no part can be forged from inside it.
  unsigned char raw[30];
  if (!base::RandomBytes(raw, sizeof raw)) return base::Fail(errors::New("multipart boundary: random source failed"));
  // 30 bytes become 60 hex characters, within the 70 that multipart allows for a boundary.
  std::string boundary = base::HexEncode(raw, sizeof raw);
  MultipartForm form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  std::string& b = form.body;
  b += "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"diagnostics.zip\"\r\n";
  b += "Content-Type: application/octet-stream\r\n\r\n";
  // The archive goes in byte for byte, zero bytes included. The line break before the next
  // delimiter belongs to that delimiter, not to the file.
  b += archive;
  auto field = [&](std::string_view name, std::string_view value) {
    // An empty value adds no part at all, rather than a part with an empty body.
    if (value.empty()) return;
    b += "\r\n--" + boundary + "\r\n";
    b += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", name);
    b += value;
  };
  field("trigger", trigger);
  field("feedback_id", feedback_id);
  field("request_id", request_id);
  b += "\r\n--" + boundary + "--\r\n";
  return form;
}

Result<DiagnosticsUploadResponse> DiagnosticsService::Upload(const base::Context& ctx, std::string_view archive,
                                                             std::string_view trigger, std::string_view feedback_id,
                                                             std::string_view request_id) const {
  if (archive.empty()) return base::Fail(localAPIError(400, "DIAGNOSTICS_INVALID_FILE"));
  // Checked before the form copies the archive. The limit counts the archive alone and is
  // inclusive: 5,000,000 bytes pass, 5,000,001 give 413.
  if (archive.size() > kMaxDiagnosticsArchive) return base::Fail(localAPIError(413, "DIAGNOSTICS_TOO_LARGE"));
  auto form = diagnosticsForm(archive, trigger, feedback_id, request_id);
  if (!form) return base::Fail(form.error());
  // The header must carry the same boundary that separates the parts in the body, so both come
  // from one form.
  Endpoint ep = endpoint("/client/diagnostics", 200).WithHeader("Content-Type", form->content_type);
  auto r = sendOnce<DiagnosticsUploadResponse>(*client_, ctx, std::move(ep), RequestValue::Raw(std::move(form->body)));
  if (!r) return r;
  if (r->Code.empty()) return base::Fail(errors::New("diagnostics response missing code"));
  return r;
}

Result<DiagnosticsRequest> DiagnosticsService::Accept(const base::Context& ctx, std::string_view request_id) const {
  return requestAction(ctx, request_id, "accept");
}

Result<DiagnosticsRequest> DiagnosticsService::Decline(const base::Context& ctx, std::string_view request_id) const {
  return requestAction(ctx, request_id, "decline");
}

Result<DiagnosticsRequest> DiagnosticsService::requestAction(const base::Context& ctx, std::string_view request_id,
                                                             std::string_view action) const {
  // Trimming serves this test only; the ID is sent as given and later compared as given.
  if (base::TrimSpace(request_id).empty()) return base::Fail(errors::New("diagnostics request ID is required"));
  auto path =
      pathWithID("/client/diagnostics/requests/", "diagnostics request ID", request_id, "/" + std::string(action));
  if (!path) return base::Fail(path.error());
  auto r = sendOnce<DiagnosticsRequest>(*client_, ctx, endpoint(std::move(*path), 200), {});
  if (!r) return r;
  std::string_view want = action == "accept" ? "accepted" : "declined";
  // The comparison is exact: for "dr-1", a reply with " dr-1" or the status "Declined" fails. The
  // POST has already gone out by then, so this error does not mean the request is still pending.
  if (r->ID != request_id || r->Status != want) {
    return base::Fail(errors::New("diagnostics request response is inconsistent"));
  }
  return r;
}

Result<FeedbackRequest> limitFeedback(FeedbackRequest req, const ClientIdentity& identity) {
  req.Type = base::TruncateRunes(req.Type, 30);
  req.Subject = base::TruncateRunes(req.Subject, 255);
  // Defaults are filled in before the cuts below, so the identity's values obey the same limits.
  if (req.Platform.empty()) req.Platform = identity.Platform;
  if (req.AppVersion.empty()) req.AppVersion = identity.AppVersion;
  req.Platform = base::TruncateRunes(req.Platform, 20);
  req.AppVersion = base::TruncateRunes(req.AppVersion, 20);
  req.DeviceInfo = base::TruncateRunes(req.DeviceInfo, 255);
  // Tested after the cuts: a type whose first 30 characters are blank is refused even if text
  // follows them.
  if (base::TrimSpace(req.Type).empty() || base::TrimSpace(req.Subject).empty() ||
      base::TrimSpace(req.Message).empty()) {
    return base::Fail(errors::New("feedback type, subject and message are required"));
  }

  // Measures the encoded JSON, because escaping makes text grow: a quote in the message takes two
  // bytes.
  auto encodedSize = [&](const FeedbackRequest& r) {
    base::OrderedJson j;
    to_json(j, r);
    return base::Dump(j).size();
  };
  if (encodedSize(req) <= kMaxFeedbackBody) return req;

  // Byte offsets of the message's character boundaries; keep the most characters that fit.
  std::vector<size_t> ends{0};
  // ends[k] is the byte length of the first k characters: "éa" gives 0, 2, 3. Advancing by at
  // least 1 keeps the loop moving if a width is 0.
  for (size_t pos = 0; pos < req.Message.size();) {
    pos += std::max<size_t>(1, base::DecodeRune(req.Message, pos).width);
    ends.push_back(std::min(pos, req.Message.size()));
  }
  const std::string message = std::move(req.Message);
  size_t lo = 0, hi = ends.size() - 1;  // prefix of lo characters fits; of hi+1 does not
  while (lo < hi) {
    // Rounds up so the range always shrinks: with lo 0 and hi 1, rounding down would probe 0
    // forever.
    size_t mid = lo + (hi - lo + 1) / 2;
    req.Message = message.substr(0, ends[mid]);
    if (encodedSize(req) <= kMaxFeedbackBody) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // The last probe may have been one that did not fit, so the message is cut again at the final
  // length.
  req.Message = message.substr(0, ends[lo]);
  return req;
}

Result<FeedbackResponse> DiagnosticsService::CreateFeedback(const base::Context& ctx, FeedbackRequest req) const {
  // The record that was measured is the one sent, so the size limit holds for the request body.
  auto limited = limitFeedback(std::move(req), identity_);
  if (!limited) return base::Fail(limited.error());
  auto r = sendOnce<FeedbackResponse>(*client_, ctx, endpoint("/user/feedback", 201), RequestValue::Of(*limited));
  if (!r) return r;
  if (r->FeedbackID.empty()) return base::Fail(errors::New("feedback response missing feedback_id"));
  return r;
}

}  // namespace ormel::api
