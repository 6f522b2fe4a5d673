// What every form of the IP helper shares.

#include "internal/platform/iphelper.h"

#include <fmt/format.h>

#include "internal/platform/winerror.h"

namespace ormel::platform {

// These default bodies answer 50 and leave their out parameters untouched, so a form that
// overrides none of them still builds and callers must check the code before reading a row.
uint32_t IPHelper::GetUnicastIpAddressTable(bool, std::vector<UnicastAddressRow>&) { return kErrorNotSupported; }
uint32_t IPHelper::CreateUnicastIpAddressEntry(const UnicastAddressRow&) { return kErrorNotSupported; }
uint32_t IPHelper::DeleteUnicastIpAddressEntry(const UnicastAddressRow&) { return kErrorNotSupported; }
uint32_t IPHelper::GetIpInterfaceEntry(IpInterfaceRow&) { return kErrorNotSupported; }
uint32_t IPHelper::SetIpInterfaceEntry(const IpInterfaceRow&) { return kErrorNotSupported; }
uint32_t IPHelper::ConvertInterfaceLuidToGuid(uint64_t, std::string&) { return kErrorNotSupported; }

// Doubled braces print one literal brace; index 26 gives {0000001A-0000-4000-8000-4B4F52415649},
// so distinct indexes give distinct texts.
std::string GuidOfIndex(uint32_t index) { return fmt::format("{{{:08X}-0000-4000-8000-4B4F52415649}}", index); }

}  // namespace ormel::platform
