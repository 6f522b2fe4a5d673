#pragma once
// Which addresses the App hands to the browser: secure web pages, and the operating system
// vendor's connectivity-test page (opened for a network sign-in), nothing else.

#include <string_view>

#include "internal/base/errors.h"

namespace ormel::desktop {

// Nil when the address may be opened; "missing URL" for the empty text, else
// "refusing to open a non-HTTPS URL".
base::Error checkExternalURL(std::string_view url);

// The connectivity-test page exactly: plain HTTP, its host, the path "/connecttest.txt", and
// no user information, query (not even an empty one), fragment (not even an empty one) or
// opaque part.
bool isCaptivePortalProbeURL(std::string_view url);

}  // namespace ormel::desktop
