// The front end's information, settings, debug and deep-link operations.
#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include <re2/re2.h>

#include "internal/api/contract.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include <tuple>

#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/logging/redact.h"
#include "internal/version/version.h"

namespace ormel::desktop {

namespace fs = std::filesystem;
namespace errors = base::errors;
using base::Error;

namespace {

// Builds the front end's answers on app details, connection state, settings, debug data and deep
// links, and turns the records into ordered JSON. Service calls may fail: the debug answers then
// keep their defaults, while a settings save applies the login item and the tunnel policy before
// it writes the file and puts them back on failure. Log files and probe records pass one chain
// before export: configurations are dropped, device IDs replaced, then the logging redaction runs.
// The seams_ hooks are optional and tested before use. The connection state cache and the
// deep-link list each have their own mutex.
constexpr base::Duration kConnectionStateLimit = std::chrono::seconds(4);
// Links wait here until the front end takes them; past this count the oldest is dropped.
constexpr size_t kMaxDeepLinks = 10;
constexpr std::string_view kDebugExportFileName = "koravi-debug-logs.txt";
// Kept in lower case because parseDeepLink lowers the whole link before comparing.
constexpr std::string_view kDeepLinkScheme = "koravi://";
// Bounds the mutual recursion of safeDebugString and safeDebugValue, which log text could
// otherwise drive as deep as it nests.
constexpr int kMaxSanitiseDepth = 16;
constexpr std::string_view kNestedRedacted = "[redacted nested content]";

}  // namespace

// The keys are written in this order. An empty build number leaves its key out; the other keys
// appear even when empty.
void to_json(base::OrderedJson& j, const AppInfoOutput& o) {
  j = base::ObjectWriter()
          .Set("name", o.Name)
          .Set("version", o.Version)
          .Set("channel", o.Channel)
          .SetOmitEmpty("build", o.Build)
          .Set("storageScope", o.StorageScope)
          .Set("apiBaseUrl", o.APIBaseURL)
          .Take();
}

// Apart from autoSelect, an empty field leaves its key out, so a record without a connection is
// just the autoSelect flag.
void to_json(base::OrderedJson& j, const CurrentConnectionOutput& o) {
  j = base::ObjectWriter()
          .Set("autoSelect", o.AutoSelect)
          .SetOmitEmpty("autoPool", o.AutoPool)
          .SetOmitEmpty("nodeId", o.NodeID)
          .SetOmitEmpty("name", o.Name)
          .SetOmitEmpty("country", o.Country)
          .SetOmitEmpty("countryCode", o.CountryCode)
          .SetOmitEmpty("city", o.City)
          .SetOmitEmpty("protocol", o.Protocol)
          .SetOmitEmpty("category", o.Category)
          .SetOmitEmpty("sectionKey", o.SectionKey)
          .Take();
}

// proxyCoreVersion is the one key left out when empty, which happens when the service gave no
// version.
void to_json(base::OrderedJson& j, const DebugInfoOutput& o) {
  j = base::ObjectWriter()
          .Set("dataDir", o.DataDir)
          .Set("channel", o.Channel)
          .Set("sessionPath", o.SessionPath)
          .Set("routingPath", o.RoutingPath)
          .Set("settingsPath", o.SettingsPath)
          .Set("disconnectQueuePath", o.DisconnectQueuePath)
          .Set("pendingDisconnectCount", o.PendingDisconnectCount)
          .Set("connectionState", o.ConnectionState)
          .SetOmitEmpty("proxyCoreVersion", o.ProxyCoreVersion)
          .Set("killSwitchState", o.KillSwitchState)
          .Set("diagnosticLogsEnabled", o.DiagnosticLogsEnabled)
          .Set("logFileCount", o.LogFileCount)
          .Set("logTotalSizeBytes", o.LogTotalSizeBytes)
          .Set("logDirectory", o.LogDirectory)
          .Set("apiBaseUrl", o.APIBaseURL)
          .Set("apiCandidates", o.APICandidates)
          .Set("capabilities", o.Capabilities)
          .Set("tokenProtection", o.TokenProtection)
          .Set("probeRecordCount", o.ProbeRecordCount)
          .Take();
}

// A link that opens the home screen has no result, so its JSON holds just kind and at.
void to_json(base::OrderedJson& j, const DeepLinkOutput& o) {
  j = base::ObjectWriter().Set("kind", o.Kind).SetOmitEmpty("result", o.Result).SetOmitEmpty("at", o.At).Take();
}

// Any state other than connected or connecting, the empty one of a silent service included, counts
// as armed-disconnected while the switch is on.
std::string killSwitchState(bool enabled, std::string_view state) {
  if (!enabled) return "disabled";
  if (state == "connected" || state == "connecting") return "armed";
  return "armed-disconnected";
}

// Case and outer spaces are ignored. An unknown or empty option gets the first address of each of
// the two named pairs, so the answer has two servers in every case.
std::vector<std::string> dnsServersForOption(std::string_view option) {
  std::string o = base::ToLowerASCII(base::TrimSpace(option));
  if (o == "google") return {"8.8.8.8", "8.8.4.4"};
  if (o == "cloudflare") return {"1.1.1.1", "1.0.0.1"};
  return {"8.8.8.8", "1.1.1.1"};
}

ParsedDeepLink parseDeepLink(std::string_view text) {
  std::string link = base::ToLowerASCII(base::TrimSpace(text));
  if (link.size() <= 8 || !link.starts_with(kDeepLinkScheme)) return {};
  std::string rest = link.substr(kDeepLinkScheme.size());
  std::string path = rest, query;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Slashes at both ends are gone by now, so "checkout/return/" matches too. Any other path, known
  // or not, just opens the home screen.
  if (path != "checkout/return") return {"open_home", ""};
  std::string result;
  size_t start = 0;
  // The bound is inclusive, so an empty query makes one pass with an empty part. After the last
  // part start becomes size + 1, which ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view part(query.data() + start, end - start);
    // 7 is the length of "result=". The loop goes on after a match, so the last one wins:
    // "result=cancel&result=success" gives success.
    if (part.starts_with("result=")) result = std::string(part.substr(7));
    start = end + 1;
  }
  // Other text from the link is reduced to "unknown", so callers and the diagnostic log see one of
  // four fixed words.
  if (result != "success" && result != "cancel" && result != "portal") result = "unknown";
  return {"checkout_return", result};
}

// Text that parses as JSON is cleaned by its structure; other text gets the pattern below.
// Together with safeDebugValue this follows JSON held in strings: an object at depth 0 has its
// string member read at depth 1, that text parsed at depth 2 and the inner object cleaned at depth
// 3.
std::string safeDebugString(std::string_view text, int depth) {
  if (depth > kMaxSanitiseDepth) return std::string(kNestedRedacted);
  if (auto parsed = base::Parse(text)) {
    // A JSON string is unwrapped and examined again, as its content may be JSON too. The outer
    // quotes are lost in the result.
    if (parsed->is_string()) return safeDebugString(parsed->get<std::string>(), depth + 1);
    return base::Dump(safeDebugValue(*parsed, depth + 1));
  }
  // RE2: a backtracking engine recursed once per character and a long value overran the stack.
  static const RE2 deviceID(R"re((?i)("?\bdevice[_-]?id"?\s*[=:]\s*"?)[^\s",;}]+)re");
  std::string out(text);
  // Group 1 holds the key, the separator and an opening quote, and is put back, so
  // "device_id=abc-123 ok" becomes "device_id=[redacted] ok". The value ends at a space, quote,
  // comma, semicolon or closing brace.
  RE2::GlobalReplace(&out, deviceID, "\\1[redacted]");
  return out;
}

// Returns a cleaned copy and leaves the input as it was. Past the depth limit the whole subtree is
// replaced by the marker, so nothing unexamined gets through.
base::Json safeDebugValue(const base::Json& v, int depth) {
  if (depth > kMaxSanitiseDepth) return std::string(kNestedRedacted);
  if (v.is_object()) {
    base::Json out = base::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string key;
      for (char c : base::ToLowerASCII(it.key())) {
        // Dropping "_" and "-" from the lowered key makes "Device-ID", "device_id" and "deviceId"
        // all compare as "deviceid".
        if (c != '_' && c != '-') key += c;
      }
      // The value goes whatever its type, objects and arrays included, while the key is written
      // back with its own spelling.
      out[it.key()] = key == "deviceid" ? base::Json("[redacted]") : safeDebugValue(it.value(), depth + 1);
    }
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(safeDebugValue(e, depth + 1));
    return out;
  }
  if (v.is_string()) return safeDebugString(v.get<std::string>(), depth + 1);
  // Numbers, booleans and null hold no text to clean and are copied.
  return v;
}

namespace {

bool holdsNodeConfiguration(std::string_view line) {
  // A configuration embedded as a string of a JSON line (once or more) writes its quotes as
  // \" or \u0022: both are read as the plain quote, and backslashes are not counted.
  std::string lower;
  lower.reserve(line.size());
  const std::string ascii = base::ToLowerASCII(line);
  for (size_t i = 0; i < ascii.size(); ++i) {
    // The escape has six characters: 5 are skipped here and the sixth by the loop's own step. The
    // comparison works on lowered text, and near the end of the line it sees a shorter piece that
    // cannot match.
    if (ascii.compare(i, 6, "\\u0022") == 0) {
      lower += '"';
      i += 5;
    } else if (ascii[i] != '\\') {
      // Backslashes are dropped at any depth of escaping, so a key written as \\\"inbounds\\\" is
      // read as "inbounds" in plain quotes.
      lower += ascii[i];
    }
  }
  // node_config counts anywhere in the line. The other two words must stand in quotes, so the
  // plain message "outbounds ready" is kept.
  return lower.find("node_config") != std::string::npos || lower.find("\"outbounds\"") != std::string::npos ||
         lower.find("\"inbounds\"") != std::string::npos;
}

// For each line, the last line of the JSON document spread over several lines that begins on
// it, or npos. Brackets in strings do not count; a string never spans lines, so a stray quote
// of a plain text line misleads only its own line. A document that never closes runs to the end.
std::vector<size_t> multiLineDocumentEnds(const std::vector<std::string_view>& lines) {
  std::vector<size_t> ends(lines.size(), std::string_view::npos);
  // Open brackets of both kinds share one count, carried from line to line. A closing one at depth
  // 0 is ignored, so a stray "}" in plain text cannot make the count negative.
  int64_t depth = 0;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int64_t before = depth;
    // Declared inside the loop so that the string state starts afresh on each line.
    bool inString = false, escaped = false;
    for (char c : lines[i]) {
      if (inString) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && depth > 0) --depth;
    }
    // A document opened and closed on one line leaves the depth at 0 and gets no entry;
    // safeDebugLog handles it as a single line.
    if (before == 0 && depth > 0) start = i;
    if (start != std::string_view::npos && depth == 0) {
      ends[start] = i;
      start = std::string_view::npos;
    }
  }
  // A start was found, so there is at least one line and the subtraction cannot wrap.
  if (start != std::string_view::npos) ends[start] = lines.size() - 1;
  return ends;
}

}  // namespace

// Whole configurations are removed first, because a line taken from the middle of one may show no
// key that gives it away. The remaining lines are cleaned of device IDs and then passed to the
// logging redaction.
std::string safeDebugLog(std::string_view bytes) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line, and a last line without a newline is still taken.
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<size_t> documentEnd = multiLineDocumentEnds(lines);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A pretty-printed configuration holds the node's secrets on lines of their own: the whole
    // document goes, not only the line of its key.
    if (documentEnd[i] != std::string_view::npos) {
      bool configuration = false;
      // Looks at each line up to and including the closing one, and stops at the first that holds
      // a configuration key.
      for (size_t j = i; j <= documentEnd[i] && !configuration; ++j) configuration = holdsNodeConfiguration(lines[j]);
      if (configuration) {
        out += "[node configuration omitted]\n";
        // The loop's own step then moves on to the line after the document, so the marker appears
        // once.
        i = documentEnd[i];
        continue;
      }
    }
    std::string_view line = lines[i];
    // Catches single-line configurations and plain text. A multi-line document without such a key
    // also arrives here, line by line.
    if (holdsNodeConfiguration(line)) {
      out += "[node configuration omitted]\n";
      continue;
    }
    std::string cleaned;
    if (auto parsed = base::Parse(line)) {
      cleaned = base::Dump(safeDebugValue(*parsed, 0));
    } else {
      cleaned = safeDebugString(line, 0);
    }
    // When the redaction gives nothing for the cleaned text, the text is wrapped as the message of
    // an object, redacted in that form and unwrapped again. A plain line thus stays a plain line
    // in the export.
    if (auto redacted = logging::RedactJSONLine(cleaned)) {
      out += *redacted + "\n";
      continue;
    }
    base::Json wrapped = {{"message", cleaned}};
    auto redacted = logging::RedactJSONLine(base::Dump(wrapped));
    // A line that cannot be redacted is left out instead of being exported as it was.
    if (!redacted) continue;
    auto back = base::Parse(*redacted);
    if (!back || !back->is_object() || !back->contains("message") || !(*back)["message"].is_string()) continue;
    out += (*back)["message"].get<std::string>() + "\n";
  }
  return out;
}

// The values follow the order of the output's fields. The storage scope is "koravi." plus the
// channel, such as "koravi.dev".
AppInfoOutput App::GetAppInfo() const {
  return {"Koravi VPN",         identity_.AppVersion, channel_, base::TrimSpace(version::BuildNumber()),
          "koravi." + channel_, apiClient_->ActiveBaseURL()};
}

// Asks the service under a limit of its own, so a stalled service cannot hold the caller longer
// than that. The limit runs on clock_, which lets a test move it.
base::Result<std::string> App::GetConnectionState(const base::Context& ctx) {
  auto [limited, cancel] = base::WithTimeout(ctx, kConnectionStateLimit, clock_);
  auto status = ipcClient_->GetStatus(limited);
  // True when the 4 s ran out while the caller's own context is still live. A caller that
  // cancelled or ran out of time gets the error and not an old state.
  const bool ownLimitRanOut = errors::Is(limited.Err(), base::DeadlineExceeded) && !ctx.Err();
  cancel();
  if (!status) {
    if (ownLimitRanOut) {
      std::lock_guard lk(connectionStateMu_);
      // The cache is empty until one call has succeeded; before that even the App's own timeout is
      // returned as an error.
      if (!lastConnectionState_.empty()) return lastConnectionState_;
    }
    return base::Fail(status.error());
  }
  // The hook gets the service's status as it came, before the word is changed for the front end.
  if (seams_.observeStatus) seams_.observeStatus(*this, *status);
  std::string state = status->status;
  // Recovery overrides whatever word the service gave, while a running auto-select replaces
  // "disconnected" alone.
  if (status->recovering) state = "connecting";
  if (state == "disconnected" && seams_.autoSelectRunning && seams_.autoSelectRunning()) state = "connecting";
  std::lock_guard lk(connectionStateMu_);
  // The adjusted word is cached, so a later timeout repeats what the front end was last shown.
  lastConnectionState_ = state;
  return state;
}

CurrentConnectionOutput App::GetCurrentConnection() const {
  CurrentConnectionOutput o = seams_.currentConnection ? seams_.currentConnection() : CurrentConnectionOutput{};
  // Derived from the pool's name, so the flag set by the hook does not count.
  o.AutoSelect = !o.AutoPool.empty();
  return o;
}

base::Result<std::string> App::GetProxyCoreVersion(const base::Context& ctx) {
  auto v = ipcClient_->GetProxyCoreVersion(ctx);
  if (!v) return base::Fail(v.error());
  return v->version;
}

base::Result<DesktopSettingsOutput> App::GetDesktopSettings(const base::Context& ctx) {
  auto s = loadDesktopSettings();
  if (!s) return base::Fail(s.error());
  // Runs once the settings could be read; a file that cannot be read ends the call before the kill
  // switch is looked at.
  if (seams_.reconcileKillSwitch) seams_.reconcileKillSwitch(*this, ctx);
  return s;
}

// A path given to the App takes precedence over the platform's answer. Switching off needs no path
// and so works even when none is known.
Error App::syncLaunchAtLogin(bool enabled) {
  if (!enabled) return loginItem_->Disable();
  std::string exe = base::TrimSpace(executablePath_.empty() ? platform::ExecutablePath() : executablePath_);
  if (exe.empty()) return errors::New("executable path is unavailable");
  return loginItem_->Enable(exe);
}

// The order matters: check the texts, set the login item, tell the service, write the file, then
// do the follow-up steps. A failure up to the write fails the save; what comes later cannot.
base::Result<DesktopSettingsOutput> App::SaveDesktopSettings(const base::Context& ctx, DesktopSettingsOutput in) {
  // A text the reader would refuse (its file cap) must not be saved: the settings could not be
  // read again.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"dnsOption", &in.DNSOption},
                                    {"preferredProtocol", &in.PreferredProtocol},
                                    {"language", &in.Language}}) {
    // The bound is inclusive, so a text of exactly kMaxSettingTextBytes is accepted.
    if (value->size() > kMaxSettingTextBytes) {
      return base::Fail(NewAppError(
          "validation", fmt::format("setting {} is too long ({} bytes, at most {})", name, value->size(), kMaxSettingTextBytes)));
    }
  }
  // If the old settings cannot be read they count as all off with empty texts. A save can then
  // replace a broken file, and each switch that is on in the new record is handled as a change.
  DesktopSettingsOutput previous{false, false, false, false, false, false, false, false, false, "", "", ""};
  if (auto p = loadDesktopSettings()) previous = *p;
  // The normalised record is what gets compared, applied, written and returned, so the caller sees
  // the values in force and not always those it sent.
  DesktopSettingsOutput next = normalizeDesktopSettings(std::move(in));

  // Nothing else has been applied at this point, so a failure here returns without putting
  // anything back.
  if (Error e = syncLaunchAtLogin(next.LaunchAtLoginEnabled)) return base::Fail(e);
  // What was applied before the file is written is put back when a later step fails, so the
  // login item and the service keep agreeing with the file the front end falls back to.
  const bool loginChanged = next.LaunchAtLoginEnabled != previous.LaunchAtLoginEnabled;
  // The result is ignored: the caller gets the error of the step that failed, not that of the
  // undo.
  auto restoreLogin = [&] {
    if (loginChanged) (void)syncLaunchAtLogin(previous.LaunchAtLoginEnabled);
  };

  const bool policyChanged =
      next.KillSwitchEnabled != previous.KillSwitchEnabled || next.AllowLANEnabled != previous.AllowLANEnabled;
  if (policyChanged) {
    // Needed when the switch goes from off to on, and before the service gets the new policy.
    // Saving again with the switch already on skips it.
    if (next.KillSwitchEnabled && !previous.KillSwitchEnabled && seams_.prepareControlDNS) {
      seams_.prepareControlDNS(*this, ctx);
    }
    auto r = ipcClient_->UpdateTunnelPolicy(ctx, {.allowLAN = next.AllowLANEnabled, .killSwitch = next.KillSwitchEnabled});
    // With no service a policy change fails the save and the file stays as it was, while settings
    // that leave the policy alone can still be saved.
    if (!r) {
      restoreLogin();
      return base::Fail(r.error());
    }
    if (next.KillSwitchEnabled && seams_.applyKillSwitchSettingPolicy) {
      // The service has accepted the policy by now, so a failure here is logged and the save goes
      // on.
      if (Error e = seams_.applyKillSwitchSettingPolicy(*this, ctx, next)) {
        writeDiagnosticLog("settings kill_switch disconnected_policy err=" + e.Message());
      }
    }
  }

  base::OrderedJson j = next;
  // The folder may not exist at the first save. Both modes limit access to the owner: 0700 for the
  // folder, 0600 for the file.
  Error written = base::MkdirAll(fs::path(settingsPath_).parent_path(), 0700);
  if (!written) written = base::WriteFileAtomic(settingsPath_, base::DumpIndent(j) + "\n", 0600);
  if (written) {
    restoreLogin();
    // The service has the new policy although the file keeps the old one, so the previous pair is
    // sent again.
    if (policyChanged) {
      (void)ipcClient_->UpdateTunnelPolicy(
          ctx, {.allowLAN = previous.AllowLANEnabled, .killSwitch = previous.KillSwitchEnabled});
    }
    return base::Fail(written);
  }

  if (policyChanged && seams_.routingAfterPolicyChange) seams_.routingAfterPolicyChange(*this, ctx);
  // Keeping the connection needs both the user's setting and the flag from the app configuration.
  // The combined value goes to the service, while the file keeps the user's own choice.
  const bool keep = next.KeepConnectedEnabled && appConfig_->Flags().KeepConnectedEnabled;
  (void)ipcClient_->SetKeepConnected(ctx, keepConnectedParams(keep));
  if (!keep && seams_.cancelRecovery) seams_.cancelRecovery();
  for (const auto& [key, was, now] : {std::tuple{"kill_switch", previous.KillSwitchEnabled, next.KillSwitchEnabled},
                                      {"lan_access", previous.AllowLANEnabled, next.AllowLANEnabled},
                                      {"keep_connected", previous.KeepConnectedEnabled, next.KeepConnectedEnabled},
                                      {"launch_at_login", previous.LaunchAtLoginEnabled, next.LaunchAtLoginEnabled}}) {
    // Only a switch that differs from the previous record is reported, as "on" or "off".
    if (was != now) trackSettingChange(key, now ? "on" : "off");
  }
  if (next.DiagnosticLogsEnabled != previous.DiagnosticLogsEnabled) {
    writeDiagnosticLog(std::string("diagnostic_logs_enabled=") + (next.DiagnosticLogsEnabled ? "true" : "false"));
  }
  if (next.Language != previous.Language) {
    // Later backend requests ask for the new language, and the server list held so far is expired
    // along with the change.
    apiClient_->SetAcceptLanguage(api::AcceptLanguageFor(next.Language));
    servers_->expire();
  }
  return next;
}

void App::trackSettingChange(const std::string& key, const std::string& value) const {
  if (seams_.trackSettingChange) seams_.trackSettingChange(key, value);
}

// No part can fail the whole: a service that does not answer or settings that cannot be read leave
// the defaults, so the screen still opens when something is broken.
DebugInfoOutput App::GetDebugInfo(const base::Context& ctx) {
  DebugInfoOutput o;
  if (auto s = GetConnectionState(ctx)) o.ConnectionState = *s;
  if (auto v = GetProxyCoreVersion(ctx)) o.ProxyCoreVersion = *v;
  DesktopSettingsOutput settings{false, false, false, false, false, false, false, false, false, "", "", ""};
  if (auto s = loadDesktopSettings()) settings = *s;
  if (auto entries = base::ListDir(LogsDir())) {
    for (const auto& e : *entries) {
      if (e.IsDir()) continue;
      struct stat st{};
      // stat follows symbolic links, so a link to a folder is skipped like a folder, and so is an
      // entry that vanished since the listing.
      if (::stat((fs::path(LogsDir()) / e.name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      ++o.LogFileCount;
      o.LogTotalSizeBytes += st.st_size;
    }
  }
  if (seams_.pendingDisconnectCount) o.PendingDisconnectCount = seams_.pendingDisconnectCount();
  // Uses the state read above; when the service did not answer it is empty, and a switch that is
  // on reads as armed-disconnected.
  o.KillSwitchState = killSwitchState(settings.KillSwitchEnabled, o.ConnectionState);
  o.DiagnosticLogsEnabled = settings.DiagnosticLogsEnabled;
  o.DataDir = dataDir_;
  o.Channel = channel_;
  o.SessionPath = sessionPath_;
  o.RoutingPath = routingPath_;
  o.SettingsPath = settingsPath_;
  o.DisconnectQueuePath = disconnectQueuePath_;
  o.LogDirectory = LogsDir();
  o.APIBaseURL = apiClient_->ActiveBaseURL();
  o.APICandidates = apiClient_->BaseURLs();
  o.Capabilities = apiClient_->Capabilities();
  o.TokenProtection = tokenStore_->Codec ? tokenStore_->Codec->Name() : "";
  o.ProbeRecordCount = static_cast<int>(probeJournal_.Records().size());
  return o;
}

std::string App::debugExportPath() const { return (fs::path(dataDir_) / kDebugExportFileName).string(); }

// Gathers the service's export, the log files and the probe records into one text, writes it to a
// fixed path that each export overwrites, and shows it to the user. Failing to show it does not
// fail the export.
base::Result<std::string> App::ExportDebugLogs(const base::Context& ctx) {
  if (Error e = base::MkdirAll(LogsDir(), 0700)) return base::Fail(e);
  std::string text;
  if (seams_.serviceDebugExport) text += seams_.serviceDebugExport(*this, ctx);
  if (auto entries = base::ListDir(LogsDir())) {
    for (const auto& e : *entries) {
      if (e.IsDir()) continue;
      // Neither a FIFO nor a file far beyond any log's cap may hang or swamp the export.
      auto content = base::ReadStateFile(fs::path(LogsDir()) / e.name);
      // A file that cannot be read is left out together with its heading.
      if (!content) continue;
      text += "===== " + e.name + " =====\n" + safeDebugLog(*content) + "\n\n";
    }
  }
  if (auto records = probeJournal_.Records(); !records.empty()) {
    text += "===== reachability-probes (last 20, local only) =====\n";
    for (const auto& r : records) {
      base::OrderedJson j = r;
      // Each record is dumped to JSON and cleaned like a log line, so probe data follows the same
      // rules as the log files.
      text += safeDebugLog(base::Dump(j));
    }
    text += "\n";
  }
  if (text.empty()) text = "No diagnostic log files found.\n";
  const std::string path = debugExportPath();
  if (Error e = base::WriteFileAtomic(path, text, 0600)) return base::Fail(e);
  (void)revealPath(path);
  return path;
}

Error App::RevealDebugLogs() {
  // The folder is created first so that there is something to show before any log was written.
  if (Error e = base::MkdirAll(LogsDir(), 0700)) return e;
  return revealPath(LogsDir());
}

Error App::ClearDebugLogs() {
  auto entries = base::ListDir(LogsDir());
  if (!entries) {
    // A missing folder has nothing to clear and counts as success; other listing errors are
    // returned.
    if (base::IsNotExist(entries.error())) return {};
    return entries.error();
  }
  for (const auto& e : *entries) {
    // Subfolders and their contents stay. A file that cannot be removed is passed over, so the
    // others still go.
    if (e.IsDir()) continue;
    (void)base::Remove(fs::path(LogsDir()) / e.name);
  }
  return {};
}

// Parses the link, stamps it with the clock's UTC time and queues it for TakeDeepLinks, then tells
// the checkout hook. A link of another scheme is refused before anything is stored.
base::Result<DeepLinkOutput> App::HandleDeepLink(std::string_view link) {
  ParsedDeepLink p = parseDeepLink(link);
  if (p.Kind.empty()) return base::Fail(NewAppError("validation", "unsupported deep link"));
  DeepLinkOutput out{p.Kind, p.Result, base::FormatRFC3339(clock_->Now().UTC())};
  {
    // The lock ends with this block, so the hook and the diagnostic log below run without it.
    std::lock_guard lk(deepLinkMu_);
    deepLinks_.push_back(out);
    // Erases from the front: with eleven entries the first goes and the ten newest stay in order.
    if (deepLinks_.size() > kMaxDeepLinks) deepLinks_.erase(deepLinks_.begin(), deepLinks_.end() - static_cast<std::ptrdiff_t>(kMaxDeepLinks));
  }
  // A return from the portal is queued like the others but not passed to the checkout hook.
  if (p.Kind == "checkout_return" && p.Result != "portal" && seams_.noteCheckoutReturn) {
    seams_.noteCheckoutReturn(p.Result);
  }
  // Logs the parsed words and not the link, so the rest of its query does not reach the log.
  writeDiagnosticLog("deep_link kind=" + p.Kind + " result=" + p.Result);
  return out;
}

std::vector<DeepLinkOutput> App::TakeDeepLinks() {
  std::lock_guard lk(deepLinkMu_);
  // Hands over the list and leaves an empty one under a single lock, so each link is delivered
  // once and none queued in between is lost.
  return std::exchange(deepLinks_, {});
}

}  // namespace ormel::desktop
