#pragma once
// The build identity: version, build number and channel fixed by the build.

#include <string>
#include <string_view>

namespace ormel::version {

std::string AppVersion();
std::string BuildNumber();
// "release", "test" or "dev".
std::string AppChannel();
bool IsTest();
std::string UserAgent();

// Whether ORMEL_API_BASE_URL may replace the built-in base URLs. Only a build that names the
// dev or test channel on purpose may; an empty or unknown channel reads as "dev" for folders
// but must not send the session to a host from the environment.
bool AllowsAPIBaseURLOverride();

// The same rules over given raw values, for the tests and for callers that hold their own.
namespace detail {
std::string appVersion(std::string_view raw);
std::string buildNumber(std::string_view raw);
std::string appChannel(std::string_view raw);
std::string userAgent(std::string_view version, std::string_view build, std::string_view channel);
bool allowsOverride(std::string_view raw_channel);
}  // namespace detail

}  // namespace ormel::version
