/*
 * Turns the raw strings fixed at build time into a version, build number, channel, user agent and
 * override permission. The functions in detail hold the rules and depend on their arguments alone;
 * the public functions only feed them the ORMEL_BUILD_ macros. Nothing is stored between calls.
 */
#include "internal/version/version.h"

#include "build_identity.h"
#include "internal/base/text.h"

namespace ormel::version {

namespace detail {

std::string appVersion(std::string_view raw) {
  if (raw.empty()) return "1.1.6";
  return std::string(raw);
}

std::string buildNumber(std::string_view raw) { return base::TrimSpace(raw); }

namespace {
std::string normalisedChannel(std::string_view raw) { return base::ToLowerASCII(base::TrimSpace(raw)); }
}  // namespace

std::string appChannel(std::string_view raw) {
  std::string c = normalisedChannel(raw);
  if (c == "test" || c == "release") return c;
  return "dev";
}

std::string userAgent(std::string_view version, std::string_view build, std::string_view channel) {
  std::string ua = "Ormel-Windows/" + appVersion(version) + " (" + appChannel(channel);
  std::string b = buildNumber(build);
  // A build made of blanks is empty after trimming and adds no part.
  if (!b.empty()) ua += "; build " + b;
  ua += ")";
  return ua;
}

// Tests the normalised value, not appChannel's result: appChannel turns "prod" and an empty string
// into "dev", which would let them through here.
bool allowsOverride(std::string_view raw_channel) {
  std::string c = normalisedChannel(raw_channel);
  return c == "dev" || c == "test";
}

}  // namespace detail

std::string AppVersion() { return detail::appVersion(ORMEL_BUILD_APP_VERSION); }
std::string BuildNumber() { return detail::buildNumber(ORMEL_BUILD_BUILD_NUMBER); }
std::string AppChannel() { return detail::appChannel(ORMEL_BUILD_APP_CHANNEL); }
bool IsTest() { return AppChannel() == "test"; }
std::string UserAgent() {
  return detail::userAgent(ORMEL_BUILD_APP_VERSION, ORMEL_BUILD_BUILD_NUMBER, ORMEL_BUILD_APP_CHANNEL);
}
bool AllowsAPIBaseURLOverride() { return detail::allowsOverride(ORMEL_BUILD_APP_CHANNEL); }

}  // namespace ormel::version
