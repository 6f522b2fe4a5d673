/*
 * Turns one server into the JSON row the front end shows. The small helpers settle the name,
 * country and tier, each with its own fallbacks, and serverOutput combines them with the display
 * details and the access verdict. Nothing is kept between calls: the same arguments give the same
 * row. Required keys are written even when false or blank, optional ones only when they hold
 * something.
 */
#include "internal/desktop/server_output.h"

#include "internal/app/access_policy.h"
#include "internal/base/text.h"
#include "internal/desktop/text_utils.h"

namespace ormel::desktop {

// For example " uk " gives "GB" and "jp" gives "JP", while "JPN", "J1" and an empty code all give
// "XX".
std::string normalizeCountryCode(std::string_view code) {
  std::string c = base::ToUpperASCII(base::TrimSpace(code));
  if (c == "UK") return "GB";
  if (c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z') return c;
  return "XX";
}

std::string localizedServerName(std::string_view name, const std::map<std::string, std::string>& localized) {
  if (std::string n = base::TrimSpace(name); !n.empty()) return n;
  // The order is the preference. A translation that is present but blank is passed over, so a
  // blank "en" still lets "zh-Hans" be used.
  for (const char* lang : {"en", "zh-Hans", "zh"}) {
    auto it = localized.find(lang);
    if (it == localized.end()) continue;
    if (std::string n = base::TrimSpace(it->second); !n.empty()) return n;
  }
  return "";
}

std::string serverCountryCode(const api::GroupedServer& server) {
  const std::string location =
      server.Display && server.Display->Location ? server.Display->Location->CountryCode : std::string();
  // The choice is made before normalizing, so a first candidate such as "JPN" yields "XX" and the
  // later ones are not tried.
  return normalizeCountryCode(firstNonEmpty({server.CountryCode, location, server.Country}));
}

std::string tierLabel(std::string_view category, const api::GroupedServer& server) {
  if (category == app::kCategoryDedicated || category == app::kCategoryIndependentPro) return "pro";
  if (category == app::kCategoryFreeShared || category == app::kCategoryIndependentFree) return "free";
  // Other categories are free only if the tier is 0 or less and the status mentions neither word.
  // Tier 0 with "online" is free; tier 0 with "Premium" is pro, since the case is ignored.
  std::string status = base::ToLowerASCII(server.Status);
  bool proStatus = status.find("pro") != std::string::npos || status.find("premium") != std::string::npos;
  return server.Tier <= 0 && !proStatus ? "free" : "pro";
}

base::OrderedJson serverOutput(std::string_view sectionKey, bool freeSharedEnabled,
                               const std::optional<api::NetworkAccess>& access, const api::GroupedServer& server) {
  // Display values count only from the one display layout this client knows.
  const api::ServerDisplay* display =
      server.Display && server.Display->SchemaVersion == 1 ? &*server.Display : nullptr;
  // These pointers refer into the server passed in and stay null when that part is absent, so each
  // use below tests them first.
  const api::ServerNaming* naming = display && display->Naming ? &*display->Naming : nullptr;
  const api::ServerLocation* location = display && display->Location ? &*display->Location : nullptr;

  const std::string category = app::categoryOfDisplay(server.Display);
  const bool shared = category == app::kCategoryFreeShared;
  const auto preferred = app::PreferredProtocol(server.Protocols);
  const std::string name = localizedServerName(server.Name, server.NameI18n);
  const std::string shortName = naming ? naming->ShortName : "";
  std::string cityLocalized = location ? location->CityLocalized : "";
  std::string city = location && !location->City.empty() ? location->City : server.City;
  // A shared server shows no city. Both are cleared before the full name is built, which then
  // falls back to the one given in the naming.
  if (display && shared) {
    city.clear();
    cityLocalized.clear();
  }
  // With the city "Tokyo" and the short name "01" this gives "Tokyo · 01". If either is empty the
  // ready-made full name is used, or nothing when there is no naming.
  std::string fullName = !cityLocalized.empty() && !shortName.empty() ? cityLocalized + " · " + shortName
                         : naming                                      ? naming->FullName
                                                                       : "";
  std::string primaryText = location ? location->PrimaryText : "";
  if (primaryText.empty()) primaryText = name;
  const std::string country = serverCountryCode(server);
  std::string latency;
  // A latency of 42 becomes the text "42ms". Zero or less leaves it empty, and the key is then
  // left out of the row.
  if (server.Quality && server.Quality->LatencyMs > 0) latency = std::to_string(server.Quality->LatencyMs) + "ms";

  // The verdict depends on the switch and network access passed in as well as on the server, so a
  // row must be built again when either changes.
  const auto decision = app::EvaluateNodeAccess(app::AccessContext{freeSharedEnabled, access}, server);
  base::ObjectWriter accessOut;
  accessOut.Set("allowed", decision.allowed)
      .SetOmitEmpty("reason", decision.reason)
      .SetOmitEmpty("upgradePrompt", decision.upgradePrompt);

  base::ObjectWriter w;
  // Where there is no naming or protocol, a zero stands for "nothing" so that the index or port is
  // left out.
  w.SetOmitEmpty("index", naming ? naming->Index : int64_t{0})
      .Set("id", app::NodeID(server))
      .SetOmitEmpty("serverId", base::TrimSpace(server.ID))
      .Set("name", name)
      .SetOmitEmpty("primaryText", primaryText)
      .SetOmitEmpty("shortName", shortName)
      .SetOmitEmpty("fullName", fullName)
      .Set("country", country)
      .SetOmitEmpty("countryCode", country)
      .SetOmitEmpty("city", city)
      .SetOmitEmpty("cityLocalized", cityLocalized)
      .SetOmitEmpty("port", preferred ? preferred->Port : int64_t{0})
      .SetOmitEmpty("protocol", preferred && !preferred->Protocol.empty() ? preferred->Protocol : std::string("vless"))
      .SetOmitEmpty("status", server.Status)
      .SetOmitEmpty("tier", tierLabel(category, server))
      .Set("category", category)
      .Set("sectionKey", sectionKey)
      .SetOmitEmpty("locked", server.Locked)
      .SetOmitEmpty("lockedReason", server.LockedReason)
      .SetOmitEmpty("latency", latency)
      .SetOmitEmpty("recommended", server.Recommended)
      .Set("shared", shared)
      .Set("access", accessOut.Value());
  // An unset flag counts as no notice. Once one is required all three texts are written, even
  // blank ones.
  if (display && display->Reliability && display->Reliability->NoticeRequired.value_or(false)) {
    const auto& r = *display->Reliability;
    w.Set("notice", base::ObjectWriter().Set("code", r.NoticeCode).Set("title", r.Title).Set("message", r.Message).Take());
  }
  return w.Take();
}

}  // namespace ormel::desktop
