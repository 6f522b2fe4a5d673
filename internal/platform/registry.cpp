/*
 * Cuts a registry key path into components and fails on the first bad one.
 */
#include "internal/platform/registry.h"

#include "internal/base/text.h"

namespace ormel::platform {

base::Result<std::vector<std::string>> SplitRegistryKey(std::string_view key) {
  std::vector<std::string> parts = base::Split(key, "\\");
  for (const auto& p : parts) {
    // The leading dot test also covers "." and ".."; a doubled backslash yields an empty
    // component.
    if (p.empty() || p.starts_with(".") || p.find('/') != std::string::npos || p.find('\0') != std::string::npos) {
      return base::Fail(base::errors::Errorf("registry key {}: invalid component {}", base::Quote(key), base::Quote(p)));
    }
  }
  return parts;
}

}  // namespace ormel::platform
