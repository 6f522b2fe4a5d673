#pragma once
// The built-in routing templates and how they combine with the backend's templates.

#include <vector>

#include "internal/routing/rules.h"

namespace ormel::routing {

// "bypass-cn", then "builtin.smart-routing"; freshly built on every call.
std::vector<Template> BuiltInTemplates();

// The built-ins whose identifier the list does not use, followed by the list in its order.
std::vector<Template> MergeTemplates(const std::vector<Template>& list);

// The backend's templates as the program's own, value for value; nothing checked or dropped.
std::vector<Template> FromRemoteTemplates(const std::vector<RemoteTemplate>& remote);

}  // namespace ormel::routing
