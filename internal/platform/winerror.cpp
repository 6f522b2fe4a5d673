#include "internal/platform/winerror.h"

#include <fmt/format.h>

namespace ormel::platform {

std::string WinError::Message() const {
  switch (code_) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorBufferOverflow: return "The file name is too long.";
    case kErrorNoData: return "The pipe is being closed.";
    case kErrorNotFound: return "Element not found.";
    case kErrorObjectAlreadyExists: return "The object already exists.";
    default: return fmt::format("Windows error {}", code_);
  }
}

base::Error WinErrorOf(uint32_t code) { return base::errors::Make<WinError>(code); }

bool IsWinError(const base::Error& err, uint32_t code) {
  const auto* w = base::errors::As<WinError>(err);
  return w && w->Code() == code;
}

}  // namespace ormel::platform
