#pragma once
// The VLESS request and response headers (version 0, no encryption):
//   request:  version(1) uuid(16) addons-length(1) addons command(1) port(2, big endian)
//             address-type(1: IPv4, 2: domain with a length byte, 3: IPv6) address
//   response: version(1) addons-length(1) addons

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/proxycore/link.h"

namespace ormel::proxycore {

inline constexpr uint8_t kVlessCommandTCP = 1;
inline constexpr uint8_t kVlessCommandUDP = 2;
inline constexpr uint8_t kVlessCommandMux = 3;

struct VlessRequest {
  uint8_t version = 0;
  std::array<uint8_t, 16> uuid{};
  std::string addons;
  uint8_t command = kVlessCommandTCP;
  Destination target;
};

// The longest domain the header's one length byte can carry.
inline constexpr size_t kVlessMaxDomainBytes = 255;

// Refuses a domain or addons longer than their one length byte can say.
base::Result<std::string> EncodeVlessRequest(const VlessRequest& req);
// The number of header bytes when data holds a whole request header, 0 when more bytes are
// needed, or an error for a header that can never be valid.
base::Result<size_t> DecodeVlessRequest(std::string_view data, VlessRequest& out);

std::string EncodeVlessResponse();
// As DecodeVlessRequest, for the response header.
base::Result<size_t> DecodeVlessResponse(std::string_view data);

}  // namespace ormel::proxycore
