/*
 * Gives Windows error codes a readable text and lets callers test for one code. WinErrorOf wraps a
 * code in a WinError node, Message turns it into text when asked, and IsWinError gets the node
 * back and compares the number, so no caller has to match on wording.
 */
#include "internal/platform/winerror.h"

#include <fmt/format.h>

namespace ormel::platform {

// Codes without a case keep their number in the text, so 6 reads "Windows error 6". A constant
// added to the header needs its own case here, or it falls to that form.
std::string WinError::Message() const {
  switch (code_) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorBufferOverflow: return "The file name is too long.";
    case kErrorNoData: return "The pipe is being closed.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kErrorProcessAborted: return "The process terminated unexpectedly.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorNotFound: return "Element not found.";
    case kErrorObjectAlreadyExists: return "The object already exists.";
    default: return fmt::format("Windows error {}", code_);
  }
}

base::Error WinErrorOf(uint32_t code) { return base::errors::Make<WinError>(code); }

bool IsWinError(const base::Error& err, uint32_t code) {
  // As gives null when err holds no WinError, so the pointer is tested before Code() is read.
  const auto* w = base::errors::As<WinError>(err);
  return w && w->Code() == code;
}

}  // namespace ormel::platform
