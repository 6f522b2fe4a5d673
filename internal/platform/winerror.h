#pragma once
// Windows error codes as errors, for the stand-ins whose callers act on the code (the IP
// helper's 111, 232, 1168 and 5010, the registry's "not found").

#include <cstdint>
#include <string>

#include "internal/base/errors.h"

namespace ormel::platform {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBufferOverflow = 111;
inline constexpr uint32_t kErrorNoData = 232;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;

// "<Windows text>" of one code; the code stays readable through errors::As.
class WinError : public base::ErrorNode {
 public:
  explicit WinError(uint32_t code) : code_(code) {}
  std::string Message() const override;
  uint32_t Code() const { return code_; }

 private:
  uint32_t code_;
};

base::Error WinErrorOf(uint32_t code);
// True when err holds a WinError of this code.
bool IsWinError(const base::Error& err, uint32_t code);

}  // namespace ormel::platform
