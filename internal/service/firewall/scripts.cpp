/*
 * Builds the PowerShell texts that set up, upgrade, verify and remove the kill switch; nothing is
 * run here. Fixed fragments are joined, with paths, mode and addresses inserted through psQuote.
 * The fragments share PowerShell variables and functions, so their order counts: kHead defines the
 * names, kWrapperHead defines the rule helpers around a body, and later fragments use both. Many
 * stages first set $ormelFirewallStep, which thus names the stage in progress.
 */
#include "internal/service/firewall/scripts.h"

#include "internal/base/text.h"
#include "internal/service/firewall/prefixes.h"
#include "internal/service/network/scripts.h"

namespace ormel::service::firewall {

using network::psQuote;

namespace {

// Rules are recognised by display name alone. $guardPrefix itself begins with $rulePrefix, so a
// "$rulePrefix*" match takes in the guard rules too, and code that must spare them has to filter
// them out.
constexpr std::string_view kHead = R"PS($ErrorActionPreference = 'Stop'
$rulePrefix = 'Koravi Kill Switch'
$guardPrefix = "$rulePrefix Guard"
$statePath = 'HKLM:\Software\Koravi VPN\KillSwitch'
$tunAlias = 'KoraviTUN'
$profileNames = @('Domain', 'Private', 'Public')
)PS";

// Several rules may share a name, so removal looks again after each pass, for up to 8 passes, and
// throws if a named rule is still there. The mutex keeps two policy scripts from mixing their
// steps. An abandoned mutex counts as locked, because .NET hands over ownership along with that
// exception; a wait of 30 s without the lock throws.
constexpr std::string_view kWrapperHead = R"PS($ErrorActionPreference = 'Stop'
function Get-OrmelFirewallRuleName([string]$Like) {
  $policy = New-Object -ComObject HNetCfg.FwPolicy2
  return @($policy.Rules | Where-Object { $_.Name -like $Like } | ForEach-Object { [string]$_.Name })
}
function Remove-OrmelFirewallRule([string[]]$Name) {
  $names = @($Name | Where-Object { $_ } | Select-Object -Unique)
  if ($names.Count -eq 0) { return }
  $policy = New-Object -ComObject HNetCfg.FwPolicy2
  for ($pass = 0; $pass -lt 8; $pass++) {
    $present = @($policy.Rules | Where-Object { $names -contains $_.Name } | ForEach-Object { [string]$_.Name } | Select-Object -Unique)
    if ($present.Count -eq 0) { return }
    foreach ($ruleName in $present) { $policy.Rules.Remove($ruleName) }
  }
  if (@($policy.Rules | Where-Object { $names -contains $_.Name }).Count -gt 0) { throw 'Firewall rule removal incomplete' }
}
$ormelPolicyMutex = New-Object System.Threading.Mutex($false, 'Global\KoraviFirewallPolicy')
$ormelPolicyLocked = $false
try {
  try { $ormelPolicyLocked = $ormelPolicyMutex.WaitOne(30000) } catch [System.Threading.AbandonedMutexException] { $ormelPolicyLocked = $true }
  if (-not $ormelPolicyLocked) { throw 'Firewall policy lock timeout' }
)PS";

// Runs whether the body ends well or throws. The release is conditional because ReleaseMutex
// throws for a thread that does not own the mutex.
constexpr std::string_view kWrapperTail = R"PS(} finally {
  if ($ormelPolicyLocked) { $ormelPolicyMutex.ReleaseMutex() }
  $ormelPolicyMutex.Dispose()
}
)PS";

// $protected holds each adapter except the tunnel, hidden ones included. With no guard rule
// present, a provisional one blocks all outbound traffic on them while the exact rules are built;
// on a later run the older guard stays up meanwhile. The new $generation goes into the rule names
// so that kGuardTail can tell new from old.
constexpr std::string_view kGuardHead = R"PS($ormelFirewallStep = 'guard_interfaces'
$protected = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -cne $tunAlias } | ForEach-Object { [string]$_.Name })
if ($protected.Count -eq 0) { throw 'No protected network interfaces found' }
$generation = [guid]::NewGuid().ToString('N')
$ormelFirewallStep = 'guard_query'
if (@(Get-OrmelFirewallRuleName -Like "$guardPrefix*").Count -eq 0) {
  $ormelFirewallStep = 'guard_initial'
  New-NetFirewallRule -DisplayName "$guardPrefix Initial" -Direction Outbound -Action Block -Profile Any -InterfaceAlias $protected | Out-Null
}
$ormelFirewallStep = 'guard_complement'
$guardChunks = @()
)PS";

// New rules are added before those without this $generation go, the "Initial" one included. The
// other order would leave a gap with no guard, and if adding a rule fails, the old guard is still
// there.
constexpr std::string_view kGuardTail = R"PS(for ($chunk = 0; $chunk -lt $guardChunks.Count; $chunk++) {
  New-NetFirewallRule -DisplayName "$guardPrefix - $generation - $chunk" -Direction Outbound -Action Block -Profile Any -InterfaceAlias $protected -RemoteAddress $guardChunks[$chunk] | Out-Null
}
$ormelFirewallStep = 'guard_replace'
Remove-OrmelFirewallRule -Name @(Get-OrmelFirewallRuleName -Like "$guardPrefix*" | Where-Object { -not $_.Contains($generation) })
)PS";

// Wants exactly one tunnel adapter and exactly one enabled outbound Allow rule, bound to that
// alias alone. ActiveStore shows the policy in force rather than one store's settings. The
// interface index is compared before and after, so an adapter recreated during the checks makes
// the script throw.
constexpr std::string_view kTUNVerify = R"PS($ormelFirewallStep = 'tun_verify'
$tunAdapters = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq $tunAlias })
if ($tunAdapters.Count -ne 1) { throw 'KoraviTUN is missing or ambiguous' }
$tunIndex = [int]$tunAdapters[0].ifIndex
$tunRules = @(Get-NetFirewallRule -PolicyStore ActiveStore -DisplayName "$rulePrefix - Allow TUN outbound" -ErrorAction SilentlyContinue)
if ($tunRules.Count -ne 1) { throw 'TUN Allow rule is missing or ambiguous' }
$tunRule = $tunRules[0]
if ([string]$tunRule.Enabled -ne 'True' -or [string]$tunRule.Direction -ne 'Outbound' -or [string]$tunRule.Action -ne 'Allow') { throw 'TUN Allow rule is inactive' }
$tunFilters = @($tunRule | Get-NetFirewallInterfaceFilter)
if ($tunFilters.Count -ne 1 -or @($tunFilters[0].InterfaceAlias).Count -ne 1 -or [string]@($tunFilters[0].InterfaceAlias)[0] -cne $tunAlias) { throw 'TUN Allow rule has an incorrect interface' }
$tunAfter = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq $tunAlias })
if ($tunAfter.Count -ne 1 -or [int]$tunAfter[0].ifIndex -ne $tunIndex) { throw 'KoraviTUN changed during rule verification' }
)PS";

// Polls every 200 ms for about 10 s. The adapter count is tested before the clock, so an adapter
// that shows up in the last pause is still accepted. Two adapters of that name throw at once. The
// check that follows expects the rule added here to be the only one of its name.
constexpr std::string_view kAllowTUN = R"PS($ormelFirewallStep = 'tun_wait'
$tunWait = [System.Diagnostics.Stopwatch]::StartNew()
while ($true) {
  $tunAdapters = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq $tunAlias })
  if ($tunAdapters.Count -gt 1) { throw 'KoraviTUN is ambiguous' }
  if ($tunAdapters.Count -eq 1) { break }
  if ($tunWait.ElapsedMilliseconds -ge 10000) { throw 'KoraviTUN did not appear' }
  Start-Sleep -Milliseconds 200
}
$ormelFirewallStep = 'allow_tun'
New-NetFirewallRule -DisplayName "$rulePrefix - Allow TUN outbound" -Direction Outbound -Action Allow -Profile Any -InterfaceAlias $tunAlias | Out-Null
)PS";

// The profiles' outbound defaults are saved as the baseline only if neither the state nor an
// existing rule points to an earlier block. Otherwise the product's own Block would be stored as
// the user's setting: with Active = 1 and all profiles at Block, $ownedState is true and the
// stored values stay. The old rules are then removed, guard excepted, and Allow rules follow for
// those programs that exist on disk.
constexpr std::string_view kEnableState = R"PS(if (-not (Test-Path -Path $statePath)) { New-Item -Path $statePath -Force | Out-Null }
$state = Get-ItemProperty -Path $statePath -ErrorAction SilentlyContinue
$current = @{}
foreach ($profile in @(Get-NetFirewallProfile -Name $profileNames)) { $current[[string]$profile.Name] = [string]$profile.DefaultOutboundAction }
$ownedState = $false
if ($state -and ($state.Active -eq 1 -or $state.BlockApplied -eq 1)) { $ownedState = $true }
if ($state -and $state.BaselineVerified -ne 1) {
  foreach ($name in $profileNames) {
    if ($state.($name + 'DefaultOutboundAction') -eq 'Block' -and $current[$name] -eq 'Block') { $ownedState = $true }
  }
}
if (-not $ownedState -and $ownedRulesBefore.Count -eq 0) {
  foreach ($name in $profileNames) {
    New-ItemProperty -Path $statePath -Name ($name + 'DefaultOutboundAction') -PropertyType String -Value $current[$name] -Force | Out-Null
  }
  New-ItemProperty -Path $statePath -Name 'BaselineVerified' -PropertyType DWord -Value 1 -Force | Out-Null
}
if (-not ($state -and $state.Active -eq 1)) {
  New-ItemProperty -Path $statePath -Name 'Active' -PropertyType DWord -Value 1 -Force | Out-Null
}
Remove-OrmelFirewallRule -Name @(Get-OrmelFirewallRuleName -Like "$rulePrefix*" | Where-Object { $_ -notlike "$rulePrefix Guard*" })
$ormelFirewallStep = 'allow_program'
foreach ($program in $programs) {
  if (Test-Path -LiteralPath $program -PathType Leaf) {
    New-NetFirewallRule -DisplayName ("$rulePrefix - Allow " + [System.IO.Path]::GetFileNameWithoutExtension($program)) -Direction Outbound -Action Allow -Profile Any -Program $program | Out-Null
  }
}
if ($allowLAN) {
  $ormelFirewallStep = 'allow_lan'
  New-NetFirewallRule -DisplayName "$rulePrefix - Allow local networks" -Direction Outbound -Action Allow -Profile Any -RemoteAddress LocalSubnet | Out-Null
  $ormelFirewallStep = 'allow_discovery'
  New-NetFirewallRule -DisplayName "$rulePrefix - Allow local discovery" -Direction Outbound -Action Allow -Profile Any -Protocol UDP -RemoteAddress @('224.0.0.251', 'ff02::fb', 'ff02::1:3') -RemotePort @(5353, 5355) | Out-Null
}
)PS";

// BlockApplied is written before the profiles change. If the script stops between the two,
// kRestore still sees the block as the product's own and undoes it.
constexpr std::string_view kProfileBlock = R"PS($ormelFirewallStep = 'profile_block'
New-ItemProperty -Path $statePath -Name 'BlockApplied' -PropertyType DWord -Value 1 -Force | Out-Null
Set-NetFirewallProfile -Profile $profileNames -DefaultOutboundAction Block
)PS";

// Throws before changing anything unless a guard rule exists and all three profiles are at Block.
// The old tunnel rule goes because kTUNVerify accepts exactly one.
constexpr std::string_view kUpgradeCheck = R"PS($ormelFirewallStep = 'upgrade_check'
$blockedProfiles = @(Get-NetFirewallProfile -Name $profileNames | Where-Object { [string]$_.DefaultOutboundAction -eq 'Block' })
if (@(Get-OrmelFirewallRuleName -Like "$rulePrefix Guard*").Count -eq 0 -or $blockedProfiles.Count -ne 3) { throw 'Strict firewall policy is missing' }
Remove-OrmelFirewallRule -Name @("$rulePrefix - Allow TUN outbound")
)PS";

// A saved "Block" at a profile now at Block marks the product's own block only while no
// baseline was verified; with a verified one it is the user's own setting.
constexpr std::string_view kRestore = R"PS(if (Test-Path -Path $statePath) {
  $state = Get-ItemProperty -Path $statePath -ErrorAction SilentlyContinue
  $restore = $false
  if ($state -and ($state.Active -eq 1 -or $state.BlockApplied -eq 1)) { $restore = $true }
  if ($state -and $state.BaselineVerified -ne 1) {
    foreach ($name in $profileNames) {
      if ($state.($name + 'DefaultOutboundAction') -eq 'Block' -and [string](Get-NetFirewallProfile -Name $name).DefaultOutboundAction -eq 'Block') { $restore = $true }
    }
  }
  if ($restore) {
    foreach ($name in $profileNames) {
      $saved = [string]$state.($name + 'DefaultOutboundAction')
      if (-not $saved -or ($saved -eq 'Block' -and $state.BaselineVerified -ne 1)) { $saved = 'NotConfigured' }
      Set-NetFirewallProfile -Profile $name -DefaultOutboundAction $saved
    }
    New-ItemProperty -Path $statePath -Name 'Active' -PropertyType DWord -Value 0 -Force | Out-Null
    New-ItemProperty -Path $statePath -Name 'BlockApplied' -PropertyType DWord -Value 0 -Force | Out-Null
  }
}
)PS";

constexpr std::string_view kResidueProcesses = R"PS($ownedProcesses = @(Get-CimInstance -ClassName Win32_Process -Filter "Name = 'tun2socks.exe'" | Where-Object { $_.ExecutablePath -and [string]::Equals([string]$_.ExecutablePath, $ownedExecutable, [System.StringComparison]::OrdinalIgnoreCase) -and [string]$_.CommandLine -match '(?:^|\s)-device\s+"?tun://KoraviTUN"?(?:\s|$)' })
$ownedRules = @(Get-OrmelFirewallRuleName -Like 'Koravi Kill Switch*')
)PS";

// Stop-Process may return before the process is gone, so one that is still listed is awaited for
// up to 3 s. A process that has already ended is no error.
constexpr std::string_view kResidueStop = R"PS(foreach ($process in $ownedProcesses) {
  Stop-Process -Id $process.ProcessId -Force -ErrorAction SilentlyContinue
  if (Get-Process -Id $process.ProcessId -ErrorAction SilentlyContinue) { Wait-Process -Id $process.ProcessId -Timeout 3 }
}
)PS";

// Dropping empty lines also swallows the one after the final newline. A body must not hold a
// here-string, whose closing mark has to start its line.
std::string indent(std::string_view body) {
  std::string out;
  for (const auto& line : base::Split(body, "\n")) {
    if (line.empty()) continue;
    out += "  " + line + "\n";
  }
  return out;
}

}  // namespace

// Gives only the inner part; the callers add "@(" and ")", so an empty list becomes "@()".
std::string psStringArray(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& i : items) quoted.push_back(psQuote(i));
  return base::Join(quoted, ",");
}

std::string firewallPolicyScript(std::string_view body) {
  return std::string(kWrapperHead) + indent(body) + std::string(kWrapperTail);
}

// The comma in ",@(" keeps each chunk as one element; without it, += would flatten the chunks into
// single addresses and $guardChunks[$chunk] would be one address.
std::string firewallGuardScript(const std::vector<std::string>& guard) {
  std::string s(kGuardHead);
  for (const auto& chunk : chunked(guard, kGuardChunk)) s += "$guardChunks += ,@(" + psStringArray(chunk) + ")\n";
  return s + std::string(kGuardTail);
}

// The first two lack kHead and fit only into a script that has already set $tunAlias and
// $rulePrefix.
std::string firewallTUNVerifyScript() { return std::string(kTUNVerify); }
std::string firewallAllowTUNScript() { return std::string(kAllowTUN) + std::string(kTUNVerify); }
std::string firewallTUNVerifyAloneScript() { return std::string(kHead) + std::string(kTUNVerify); }

// $ownedRulesBefore is read before the guard is added, or the fresh guard rules would pass for an
// earlier block and no baseline would be saved. The guard stands before old Allow rules are
// removed, and the profiles turn to Block last, once the new Allow rules exist.
std::string firewallEnableScript(std::string_view mode, const std::vector<std::string>& programs, bool allow_lan,
                                 const std::vector<std::string>& guard) {
  std::string s(kHead);
  s += "$mode = " + psQuote(mode) + "\n";
  s += "$programs = @(" + psStringArray(programs) + ")\n";
  s += std::string("$allowLAN = ") + (allow_lan ? "$true" : "$false") + "\n";
  s += "$ownedRulesBefore = @(Get-OrmelFirewallRuleName -Like \"$rulePrefix*\")\n";
  s += firewallGuardScript(guard);
  s += kEnableState;
  // Other modes add no tunnel exception, and kEnableState has already removed an old one.
  s += "if ($mode -eq 'connected') {\n" + indent(firewallAllowTUNScript()) + "}\n";
  return s + std::string(kProfileBlock);
}

// Adds the tunnel exception to a strict policy already in force; guard, profiles and saved state
// stay as they are.
std::string firewallConnectedUpgradeScript() {
  return std::string(kHead) + std::string(kUpgradeCheck) + firewallAllowTUNScript();
}

// Relies on $statePath and $profileNames from kHead. A stored Block is put back only with a
// verified baseline, otherwise the profile gets NotConfigured. The flags drop to 0 after the
// profiles are set, so an interrupted restore is repeated next time.
std::string firewallRestoreScript() { return std::string(kRestore); }

// The guard rules go as well, being matched by "$rulePrefix*". An error ends with its message on
// stderr and exit code 1.
std::string firewallDisableScript() {
  return std::string(kHead) + "try {\n  Remove-OrmelFirewallRule -Name @(Get-OrmelFirewallRuleName -Like \"$rulePrefix*\")\n" +
         indent(kRestore) + "} catch {\n  [Console]::Error.WriteLine($_.Exception.Message)\n  exit 1\n}\nexit 0\n";
}

// Only gathers processes and rule names. It calls a helper from kWrapperHead, so it has to run
// inside firewallPolicyScript.
std::string serviceResidueProcessScript(std::string_view forwarder_path) {
  return "$ownedExecutable = " + psQuote(forwarder_path) + "\n" + std::string(kResidueProcesses);
}

// With keep_kill_switch only the tunnel exception goes, while the guard and the profiles' Block
// stay. Without it, all the product's rules go and the saved profile defaults come back. The
// forwarder is stopped in both cases.
std::string serviceResidueScript(std::string_view forwarder_path, bool keep_kill_switch) {
  std::string s = std::string(kHead) + serviceResidueProcessScript(forwarder_path);
  // The TUN exception goes before its forwarder stops.
  s += keep_kill_switch ? "Remove-OrmelFirewallRule -Name @('Koravi Kill Switch - Allow TUN outbound')\n"
                        : "Remove-OrmelFirewallRule -Name $ownedRules\n";
  s += kResidueStop;
  if (!keep_kill_switch) s += kRestore;
  return s;
}

}  // namespace ormel::service::firewall
