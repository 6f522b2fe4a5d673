/*
 * Builds the PowerShell texts that set up, repair, check and undo the routes, DNS settings and
 * firewall rule of one TUN adapter; only verifyWintunRoutes hands a script to a runner. Configure
 * and repair share a head whose Add-OwnedRoute creates a route and then records it as JSON in the
 * registry value CreatedRoutes, and the clean-up reads that value to know what it may delete. The
 * state path, adapter name, route metric 1 and NRPT comment therefore have to agree across the
 * scripts. The clean-up is split into stages by searching for fixed text in it.
 */
#include "internal/service/network/scripts.h"

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/service/network/powershell.h"

namespace ormel::service::network {

namespace {

// Resumes the search behind the inserted value, so a value that itself holds the token is not
// expanded again. An empty value turns "@(__BYPASS__)" into "@()". A token that is not found
// leaves the text unchanged without an error. The token must not be empty, or the loop would not
// end.
std::string replaceAll(std::string s, std::string_view token, std::string_view value) {
  for (size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + value.size())) {
    s.replace(at, token.size(), value);
  }
  return s;
}

std::string psBool(bool v) { return v ? "$true" : "$false"; }

// Shared head of the configure and repair scripts: the adapter, the record and Add-OwnedRoute.
constexpr std::string_view kRouteScriptHead = R"PS($ErrorActionPreference = 'Stop'
$statePath = 'HKLM:\Software\Koravi VPN\Network'
$tunName = 'KoraviTUN'
$bypass = @(__BYPASS__)
function Write-OrmelStep([string]$name) { [Console]::Error.WriteLine('ORMEL_PS_STEP|' + $name) }
Write-OrmelStep 'Get-NetAdapter'
$adapters = @(Get-NetAdapter -IncludeHidden)
$tun = $adapters | Where-Object { $_.Name -ceq $tunName } | Select-Object -First 1
if (-not $tun) {
  $absent = New-Object System.InvalidOperationException 'Required VPN adapter is absent'
  throw (New-Object System.Management.Automation.ErrorRecord $absent, 'CmdletizationQuery_NotFound_Name,Get-NetAdapter', ([System.Management.Automation.ErrorCategory]::ObjectNotFound), $tunName)
}
$tunIndex = [int]$tun.ifIndex
if (-not (Test-Path -Path $statePath)) { New-Item -Path $statePath -Force | Out-Null }
$created = New-Object System.Collections.ArrayList
$state = Get-ItemProperty -Path $statePath -ErrorAction SilentlyContinue
if ($state -and $state.CreatedRoutes) {
  foreach ($entry in (ConvertFrom-Json -InputObject $state.CreatedRoutes)) { [void]$created.Add($entry) }
}
$physical = @($adapters | Where-Object { $_.Status -eq 'Up' -and [int]$_.ifIndex -ne $tunIndex -and $_.HardwareInterface })
$physicalIndexes = @($physical | ForEach-Object { [int]$_.ifIndex })
$routes = New-Object System.Collections.ArrayList
function Test-SameRoute($route, [string]$prefix, [int]$ifIndex, [string]$nextHop) {
  return ($route.DestinationPrefix -eq $prefix -and [int]$route.InterfaceIndex -eq $ifIndex -and $route.NextHop -eq $nextHop)
}
function Add-OwnedRoute([string]$prefix, [int]$ifIndex, [string]$nextHop) {
  foreach ($route in $script:routes) { if (Test-SameRoute $route $prefix $ifIndex $nextHop) { return } }
  Write-OrmelStep 'New-NetRoute'
  New-NetRoute -DestinationPrefix $prefix -InterfaceIndex $ifIndex -NextHop $nextHop -RouteMetric 1 -PolicyStore ActiveStore | Out-Null
  $entry = [pscustomobject][ordered]@{ DestinationPrefix = $prefix; InterfaceIndex = $ifIndex; NextHop = $nextHop }
  [void]$script:routes.Add($entry)
  $known = $false
  foreach ($owned in $script:created) { if (Test-SameRoute $owned $prefix $ifIndex $nextHop) { $known = $true } }
  if (-not $known) { [void]$script:created.Add($entry) }
  New-ItemProperty -Path $statePath -Name 'CreatedRoutes' -PropertyType String -Value (ConvertTo-Json -InputObject @($script:created) -Compress) -Force | Out-Null
}
function Get-HostPrefix([string]$address) {
  if ($address.Contains(':')) { return $address + '/128' }
  return $address + '/32'
}
function Read-RouteSnapshot {
  Write-OrmelStep 'Get-NetRoute'
  $script:routes = New-Object System.Collections.ArrayList
  foreach ($route in @(Get-NetRoute)) { [void]$script:routes.Add($route) }
  $ranked = @($script:routes | Where-Object { $physicalIndexes -contains [int]$_.InterfaceIndex -and ($_.DestinationPrefix -eq '0.0.0.0/0' -or $_.DestinationPrefix -eq '::/0') } | Sort-Object -Property @{ Expression = { [int]$_.RouteMetric } }, @{ Expression = { [int]$_.InterfaceMetric } })
  $script:default4 = $ranked | Where-Object { $_.DestinationPrefix -eq '0.0.0.0/0' } | Select-Object -First 1
  $script:default6 = $ranked | Where-Object { $_.DestinationPrefix -eq '::/0' } | Select-Object -First 1
}
function Get-DefaultRoute([string]$address) {
  if ($address.Contains(':')) { return $script:default6 }
  return $script:default4
}
function Add-BypassRoutes {
  foreach ($address in $bypass) {
    $default = Get-DefaultRoute $address
    if ($default) { Add-OwnedRoute (Get-HostPrefix $address) ([int]$default.InterfaceIndex) ([string]$default.NextHop) }
  }
}
function Add-HalfDefaultRoutes {
  Add-OwnedRoute '0.0.0.0/1' $tunIndex '0.0.0.0'
  Add-OwnedRoute '128.0.0.0/1' $tunIndex '0.0.0.0'
  Add-OwnedRoute '::/1' $tunIndex '::'
  Add-OwnedRoute '8000::/1' $tunIndex '::'
}
)PS";

constexpr std::string_view kConfigureBody = R"PS($lanAllowed = __LAN_ALLOWED__
$killSwitch = __KILL_SWITCH__
function Test-InPrefix([string]$address, [string]$prefix) {
  $parts = $prefix.Split('/')
  $ip = [System.Net.IPAddress]::Parse($address)
  $net = [System.Net.IPAddress]::Parse($parts[0])
  if ($ip.AddressFamily -ne $net.AddressFamily) { return $false }
  $a = $ip.GetAddressBytes()
  $b = $net.GetAddressBytes()
  $bits = [int]$parts[1]
  for ($i = 0; $i -lt $a.Length; $i++) {
    $take = [Math]::Min(8, [Math]::Max(0, $bits - 8 * $i))
    $mask = [byte]((0xFF -shl (8 - $take)) -band 0xFF)
    if (($a[$i] -band $mask) -ne ($b[$i] -band $mask)) { return $false }
  }
  return $true
}
function Split-Prefix([string]$prefix) {
  $parts = $prefix.Split('/')
  $bits = [int]$parts[1]
  $ip = [System.Net.IPAddress]::Parse($parts[0])
  $bytes = $ip.GetAddressBytes()
  if ($bits -ge 8 * $bytes.Length) { return @($prefix) }
  $bytes[[int][Math]::Floor($bits / 8)] = $bytes[[int][Math]::Floor($bits / 8)] -bor (0x80 -shr ($bits % 8))
  $upper = (New-Object System.Net.IPAddress -ArgumentList (,$bytes)).ToString()
  return @(($parts[0] + '/' + ($bits + 1)), ($upper + '/' + ($bits + 1)))
}
Write-OrmelStep 'Get-DnsClientServerAddress'
$dnsServers = New-Object System.Collections.ArrayList
foreach ($entry in @(Get-DnsClientServerAddress | Where-Object { $physicalIndexes -contains [int]$_.InterfaceIndex })) {
  foreach ($server in @($entry.ServerAddresses)) {
    if ($server -and -not $dnsServers.Contains([string]$server)) { [void]$dnsServers.Add([string]$server) }
  }
}
Write-OrmelStep 'Get-DnsClientGlobalSetting'
$searchDomains = New-Object System.Collections.ArrayList
foreach ($suffix in @((Get-DnsClientGlobalSetting).SuffixSearchList)) { [void]$searchDomains.Add([string]$suffix) }
foreach ($client in @(Get-DnsClient | Where-Object { $physicalIndexes -contains [int]$_.InterfaceIndex })) { [void]$searchDomains.Add([string]$client.ConnectionSpecificSuffix) }
Write-OrmelStep 'Get-NetIPAddress'
$addresses = @(Get-NetIPAddress)
foreach ($wanted in @(@('198.18.0.1', 30, 'IPv4'), @('2001:db8:7665::1', 126, 'IPv6'))) {
  if (-not ($addresses | Where-Object { [int]$_.InterfaceIndex -eq $tunIndex -and $_.IPAddress -eq $wanted[0] })) {
    Write-OrmelStep 'New-NetIPAddress'
    New-NetIPAddress -InterfaceIndex $tunIndex -IPAddress $wanted[0] -PrefixLength $wanted[1] -AddressFamily $wanted[2] -PolicyStore ActiveStore | Out-Null
  }
}
Write-OrmelStep 'Set-NetIPInterface'
Set-NetIPInterface -InterfaceIndex $tunIndex -InterfaceMetric 1
Write-OrmelStep 'Set-DnsClientServerAddress'
Set-DnsClientServerAddress -InterfaceIndex $tunIndex -ServerAddresses @('8.8.8.8', '1.1.1.1')
Read-RouteSnapshot
$onLink = @($script:routes | Where-Object { $physicalIndexes -contains [int]$_.InterfaceIndex -and ($_.NextHop -eq '0.0.0.0' -or $_.NextHop -eq '::') -and $_.DestinationPrefix -ne '0.0.0.0/0' -and $_.DestinationPrefix -ne '::/0' })
Add-BypassRoutes
if ($lanAllowed) {
  $keptDns = @($dnsServers)
  if ($killSwitch) {
    $keptDns = @($dnsServers | Where-Object { $server = $_; @($onLink | Where-Object { Test-InPrefix $server $_.DestinationPrefix }).Count -gt 0 })
  } else {
    foreach ($lanPrefix in @('10.0.0.0/8', '100.64.0.0/10', '169.254.0.0/16', '172.16.0.0/12', '192.168.0.0/16', '224.0.0.0/4', '255.255.255.255/32', 'fc00::/7', 'fe80::/10', 'ff00::/8')) {
      $default = Get-DefaultRoute $lanPrefix
      if ($default) { Add-OwnedRoute $lanPrefix ([int]$default.InterfaceIndex) ([string]$default.NextHop) }
    }
  }
  foreach ($server in $keptDns) {
    $link = $onLink | Where-Object { Test-InPrefix $server $_.DestinationPrefix } | Select-Object -First 1
    if ($link) {
      Add-OwnedRoute (Get-HostPrefix $server) ([int]$link.InterfaceIndex) ([string]$link.NextHop)
    } elseif (-not $killSwitch) {
      $default = Get-DefaultRoute $server
      if ($default) { Add-OwnedRoute (Get-HostPrefix $server) ([int]$default.InterfaceIndex) ([string]$default.NextHop) }
    }
  }
  if ($keptDns.Count -gt 0) {
    $names = New-Object System.Collections.ArrayList
    foreach ($name in @(@('local', 'lan', 'home.arpa') + @($searchDomains))) {
      if ($name -and -not $names.Contains($name)) { [void]$names.Add($name) }
    }
    Write-OrmelStep 'Get-DnsClientNrptRule'
    $rules = @(Get-DnsClientNrptRule -ErrorAction SilentlyContinue)
    foreach ($name in $names) {
      $namespace = '.' + $name
      if (-not ($rules | Where-Object { @($_.Namespace) -contains $namespace })) {
        Write-OrmelStep 'Add-DnsClientNrptRule'
        Add-DnsClientNrptRule -Namespace $namespace -NameServers $keptDns -Comment 'Koravi LAN DNS' | Out-Null
      }
    }
  }
} else {
  foreach ($link in $onLink) {
    if ($link.DestinationPrefix.StartsWith('127.') -or $link.DestinationPrefix.StartsWith('::1/')) { continue }
    $hop = '0.0.0.0'
    if ($link.DestinationPrefix.Contains(':')) { $hop = '::' }
    foreach ($half in (Split-Prefix $link.DestinationPrefix)) { Add-OwnedRoute $half $tunIndex $hop }
  }
}
Add-HalfDefaultRoutes
)PS";

// Restores only bypass routes and half defaults; addresses, DNS servers, NRPT rules and LAN routes
// stay as they are. The snapshot comes first because Add-OwnedRoute skips routes found in it and
// Add-BypassRoutes takes the physical default routes from it.
constexpr std::string_view kRepairBody = R"PS(Read-RouteSnapshot
Add-BypassRoutes
Add-HalfDefaultRoutes
)PS";

constexpr std::string_view kVerifyScript = R"PS($ErrorActionPreference = 'Stop'
if ($null -ne $ormelTakeoverClock) { $ormelRouteClock = $ormelTakeoverClock } else { $ormelRouteClock = [System.Diagnostics.Stopwatch]::StartNew() }
$ormelAdapterName = __ADAPTER__
$ormelTunAddress = __ADDRESS__
function Write-OrmelRouteProgress([string]$query, [string]$phase) { [Console]::Error.WriteLine('ORMEL_ROUTES|' + $query + '|' + $phase + '|' + $ormelRouteClock.ElapsedMilliseconds) }
Write-OrmelRouteProgress 'adapter' 'start'
$ormelAdapter = @(Get-CimInstance -Namespace root/StandardCimv2 -ClassName MSFT_NetAdapter | Where-Object { $_.Name -ceq $ormelAdapterName }) | Select-Object -First 1
Write-OrmelRouteProgress 'adapter' 'complete'
if (-not $ormelAdapter -or [int]$ormelAdapter.InterfaceOperationalStatus -ne 1) { throw 'TUN adapter is not Up' }
$ormelTunIndex = [int]$ormelAdapter.InterfaceIndex
Write-OrmelRouteProgress 'addresses' 'start'
$ormelAddress = @(Get-CimInstance -Namespace root/StandardCimv2 -ClassName MSFT_NetIPAddress -Filter ('Store = 1 AND AddressFamily = 2 AND InterfaceIndex = ' + $ormelTunIndex)) | Where-Object { $_.IPAddress -eq $ormelTunAddress } | Select-Object -First 1
Write-OrmelRouteProgress 'addresses' 'complete'
if (-not $ormelAddress) { throw 'missing TUN IPv4 address' }
Write-OrmelRouteProgress 'routes' 'start'
$ormelTunRoutes = @(Get-CimInstance -Namespace root/StandardCimv2 -ClassName MSFT_NetRoute -Filter ('Store = 1 AND (AddressFamily = 2 OR AddressFamily = 23) AND InterfaceIndex = ' + $ormelTunIndex))
Write-OrmelRouteProgress 'routes' 'complete'
Write-OrmelRouteProgress 'verify' 'start'
foreach ($ormelCheck in @(@('0.0.0.0/1', 2), @('128.0.0.0/1', 2), @('::/1', 23), @('8000::/1', 23))) {
  $ormelCandidates = @($ormelTunRoutes | Where-Object { $_.DestinationPrefix -eq $ormelCheck[0] })
  $ormelCorrect = @($ormelCandidates | Where-Object { [int]$_.InterfaceIndex -eq $ormelTunIndex -and [int]$_.AddressFamily -eq $ormelCheck[1] -and [int]$_.Store -eq 1 })
  [Console]::Error.WriteLine('ORMEL_ROUTE_CHECK|' + $ormelCheck[0] + '|' + $ormelCandidates.Count + '|' + $ormelCorrect.Count)
  if ($ormelCorrect.Count -eq 0) { throw ('missing TUN route ' + $ormelCheck[0]) }
}
Write-OrmelRouteProgress 'verify' 'complete'
)PS";

// Throws when another network holds the default path. A connected Windows VPN, per user or for all
// users, is enough. Otherwise a default or half-default route counts if it lies on an adapter that
// is up, not hardware and not KoraviTUN; the halves matter because a /1 route wins over /0 by
// prefix length. A failed VPN query has its own message, so it can be told apart from a conflict.
constexpr std::string_view kTakeoverScript = R"PS($ErrorActionPreference = 'Stop'
$ormelTakeoverClock = [System.Diagnostics.Stopwatch]::StartNew()
function Write-OrmelTakeoverProgress([string]$query, [string]$phase) { [Console]::Error.WriteLine('ORMEL_TAKEOVER|' + $query + '|' + $phase + '|' + $ormelTakeoverClock.ElapsedMilliseconds) }
function Get-OrmelVpnConnections([bool]$allUsers) {
  $answer = Invoke-CimMethod -Namespace root/Microsoft/Windows/RemoteAccess/Client -ClassName PS_VpnConnection -MethodName Get -Arguments @{ AllUserConnection = $allUsers }
  if ($null -eq $answer -or ($null -ne $answer.ReturnValue -and [int]$answer.ReturnValue -ne 0)) { throw 'Windows VPN query failed' }
  return @($answer.cmdletOutput)
}
Write-OrmelTakeoverProgress 'profiles_user' 'start'
$ormelUserVpn = Get-OrmelVpnConnections $false
Write-OrmelTakeoverProgress 'profiles_user' 'complete'
Write-OrmelTakeoverProgress 'profiles_all' 'start'
$ormelAllVpn = Get-OrmelVpnConnections $true
Write-OrmelTakeoverProgress 'profiles_all' 'complete'
if (@(@($ormelUserVpn) + @($ormelAllVpn) | Where-Object { $_.ConnectionStatus -eq 'Connected' }).Count -gt 0) { throw 'Another Windows VPN is connected' }
Write-OrmelTakeoverProgress 'adapters' 'start'
$ormelVirtual = @(Get-CimInstance -Namespace root/StandardCimv2 -ClassName MSFT_NetAdapter | Where-Object { [int]$_.InterfaceOperationalStatus -eq 1 -and -not $_.HardwareInterface -and $_.Name -cne 'KoraviTUN' } | ForEach-Object { [int]$_.InterfaceIndex })
Write-OrmelTakeoverProgress 'adapters' 'complete'
if ($ormelVirtual.Count -gt 0) {
  Write-OrmelTakeoverProgress 'routes' 'start'
  $ormelForeign = @(Get-CimInstance -Namespace root/StandardCimv2 -ClassName MSFT_NetRoute -Filter 'Store = 1' | Where-Object { $ormelVirtual -contains [int]$_.InterfaceIndex -and @('0.0.0.0/0', '::/0', '0.0.0.0/1', '128.0.0.0/1', '::/1', '8000::/1') -contains $_.DestinationPrefix })
  Write-OrmelTakeoverProgress 'routes' 'complete'
  if ($ormelForeign.Count -gt 0) { throw 'Another virtual network owns the default route' }
}
)PS";

// Matches live routes to the recorded ones by prefix, interface and next hop, and only where the
// metric is 1, as Add-OwnedRoute sets it. A recorded route that is no longer live counts as done,
// so the script can be repeated. Entries whose removal fails, or all of them if the table can't be
// read, are written back before the throw, so a later run can try again. That throw ends the
// script ahead of the NRPT and DNS steps. An absent adapter is no error; its DNS reset is skipped.
constexpr std::string_view kCleanupScript = R"PS($ErrorActionPreference = 'Stop'
$statePath = 'HKLM:\Software\Koravi VPN\Network'
$state = Get-ItemProperty -Path $statePath -ErrorAction SilentlyContinue
if ($state -and $null -ne $state.CreatedRoutes) {
  $entries = New-Object System.Collections.ArrayList
  if ($state.CreatedRoutes) {
    foreach ($entry in (ConvertFrom-Json -InputObject $state.CreatedRoutes)) { [void]$entries.Add($entry) }
  }
  $remaining = New-Object System.Collections.ArrayList
  if ($entries.Count -gt 0) {
    try {
      $index = @{}
      foreach ($route in @(Get-NetRoute)) {
        $routeIf = 0
        if ([int]$route.RouteMetric -eq 1 -and [int]::TryParse([string]$route.InterfaceIndex, [ref]$routeIf) -and $routeIf -gt 0) {
          $key = '{0}|{1}|{2}' -f $route.DestinationPrefix, $routeIf, $route.NextHop
          if (-not $index.ContainsKey($key)) { $index[$key] = New-Object System.Collections.ArrayList }
          [void]$index[$key].Add($route)
        }
      }
      foreach ($entry in $entries) {
        try {
          $entryIf = 0
          if (-not ([int]::TryParse(([string]$entry.InterfaceIndex).Trim(), [ref]$entryIf) -and $entryIf -gt 0)) { throw 'Invalid owned route interface' }
          $key = '{0}|{1}|{2}' -f $entry.DestinationPrefix, $entryIf, $entry.NextHop
          if ($index.ContainsKey($key)) {
            foreach ($route in $index[$key]) { $route | Remove-NetRoute -Confirm:$false }
            $index.Remove($key)
          }
        } catch {
          [void]$remaining.Add($entry)
        }
      }
    } catch {
      $remaining = New-Object System.Collections.ArrayList
      foreach ($entry in $entries) { [void]$remaining.Add($entry) }
    }
  }
  New-ItemProperty -Path $statePath -Name 'CreatedRoutes' -PropertyType String -Value (ConvertTo-Json -InputObject @($remaining) -Compress) -Force | Out-Null
  if ($remaining.Count -gt 0) { throw 'Failed to remove owned VPN routes' }
}
Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object { $_.Comment -ceq 'Koravi LAN DNS' } | ForEach-Object { Remove-DnsClientNrptRule -Name $_.Name -Force }
$adapter=Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq 'KoraviTUN' } | Select-Object -First 1
if ($adapter -and @(Get-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -ErrorAction SilentlyContinue | Where-Object { @($_.ServerAddresses).Count -gt 0 }).Count -gt 0) {
  Set-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -ResetServerAddresses
}
)PS";

// These three texts mark where the stages of kCleanupScript begin. They must match it character
// for character, including the missing spaces in "$adapter=Get", and the first match must be the
// start of the stage.
constexpr std::string_view kRoutesCut = "$statePath =";
constexpr std::string_view kNrptCut = "Get-DnsClientNrptRule -ErrorAction";
constexpr std::string_view kDnsCut = "$adapter=Get-NetAdapter";
// Sets the variable that every stopMarker line reads, so it has to run earlier in the same
// PowerShell session.
constexpr std::string_view kStopClock = "$ormelStopClock = [System.Diagnostics.Stopwatch]::StartNew()\n";

// Gives one statement, such as [Console]::Error.WriteLine('ORMEL_STOP|routes|start|' +
// $ormelStopClock.ElapsedMilliseconds); the time is read when that line runs. Stage and state go
// in unescaped, so they must not contain a quote.
std::string stopMarker(std::string_view stage, std::string_view state) {
  return "[Console]::Error.WriteLine('ORMEL_STOP|" + std::string(stage) + "|" + std::string(state) +
         "|' + $ormelStopClock.ElapsedMilliseconds)\n";
}

// Inserts at the first match only. If the text is missing, the script comes back unchanged with no
// error, so a cut that no longer matches shows only as absent markers.
std::string insertBefore(std::string s, std::string_view at, std::string_view text) {
  auto pos = s.find(at);
  if (pos != std::string::npos) s.insert(pos, text);
  return s;
}

// Stops traffic for the VPN nodes from looping back into the tunnel by blocking their addresses on
// KoraviTUN alone. The old rule is removed first, so the latest list is the one in force, and an
// empty list just removes it. A silenced lookup that finds no rule still leaves $? false; the
// closing no-op makes it true again.
constexpr std::string_view kLoopGuardScript = R"PS($ErrorActionPreference = 'Stop'
$ormelGuardAddresses = @(__BYPASS__)
Get-NetFirewallRule -Name 'KoraviLoopGuard' -ErrorAction SilentlyContinue | Remove-NetFirewallRule
if ($ormelGuardAddresses.Count -gt 0) {
  New-NetFirewallRule -Name 'KoraviLoopGuard' -DisplayName 'Koravi Loop Guard - Block TUN to VPN node' -Direction Outbound -Action Block -InterfaceAlias 'KoraviTUN' -RemoteAddress $ormelGuardAddresses -Profile Any | Out-Null
}
$null | Out-Null
)PS";

}  // namespace

// Single quotes keep PowerShell from expanding $ or backticks, so doubling the quotes is all the
// escaping needed: it's becomes 'it''s', and empty text becomes ''.
std::string psQuote(std::string_view text) {
  static constexpr std::string_view kQuotes[] = {"\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    bool quote = false;
    for (auto q : kQuotes) {
      if (text.substr(i).starts_with(q)) {
        out += q;
        out += q;
        // The loop's own i++ steps over the last byte, so a quote of three bytes moves on by three
        // in total.
        i += q.size() - 1;
        quote = true;
        break;
      }
    }
    if (!quote) out += text[i];
  }
  return out + "'";
}

// Parses and prints each entry anew, so the script receives address text and not the caller's
// string. Order and duplicates are kept; for bypass routes Add-OwnedRoute skips the repeat. An
// empty result becomes an empty array inside the template's @( ).
std::string policyPSArray(const std::vector<std::string>& values) {
  std::vector<std::string> literals;
  for (const auto& v : values) {
    auto a = base::ParseAddr(v);
    if (!a || !a->Zone().empty()) continue;
    literals.push_back(psQuote(a->Unmap().String()));
  }
  return base::Join(literals, ",");
}

// The head has to lead, because the body calls functions that exist only once the head has run. It
// throws if the adapter is absent, before touching the registry, and reloads CreatedRoutes so that
// new routes extend the earlier record.
std::string wintunConfigureScript(const ConfigureOptions& opts, const std::vector<std::string>& bypass) {
  std::string s = replaceAll(std::string(kRouteScriptHead), "__BYPASS__", policyPSArray(bypass));
  std::string body = replaceAll(std::string(kConfigureBody), "__LAN_ALLOWED__", psBool(opts.lan_allowed));
  return s + replaceAll(std::move(body), "__KILL_SWITCH__", psBool(opts.kill_switch));
}

// Sharing the head means that a route put back here enters the same CreatedRoutes record, once,
// and the clean-up will find it.
std::string wintunRouteRepairScript(const std::vector<std::string>& bypass) {
  return replaceAll(std::string(kRouteScriptHead), "__BYPASS__", policyPSArray(bypass)) + std::string(kRepairBody);
}

// Neither argument is escaped. PowerShell expands $ and reads backticks inside double quotes, so
// both must be free of these and of quotes.
std::string wintunVerifyScript(std::string_view adapter, std::string_view tun_ipv4) {
  // Both values are the service's own constants; double-quoted as the fixed texts they are.
  std::string s = replaceAll(std::string(kVerifyScript), "__ADAPTER__", "\"" + std::string(adapter) + "\"");
  return replaceAll(std::move(s), "__ADDRESS__", "\"" + std::string(tun_ipv4) + "\"");
}

std::string wintunTakeoverScript() { return std::string(kTakeoverScript); }

// The takeover script goes first: a conflict then ends the run before the tunnel is examined, and
// the verification finds $ormelTakeoverClock already set.
std::string wintunRecoveryCheckScript(bool forwarder_running) {
  std::string s = wintunTakeoverScript();
  // This is the address kConfigureBody gives the adapter, so the two have to change together.
  if (forwarder_running) s += wintunVerifyScript(kTunAdapterName, "198.18.0.1");
  return s;
}

std::string wintunCleanupScript() { return std::string(kCleanupScript); }

// Marks the plain script instead of keeping a second copy, so both run the same clean-up commands.
// A throw in the routes stage leaves "routes start" as the last marker.
std::string wintunCleanupTimingScript() {
  std::string s(kCleanupScript);
  s = insertBefore(std::move(s), kRoutesCut, std::string(kStopClock) + stopMarker("routes", "start"));
  // One cut carries the end of a stage and the start of the next, in this order, because
  // wintunCleanupScriptParts later cuts between the two.
  s = insertBefore(std::move(s), kNrptCut, stopMarker("routes", "ok") + stopMarker("nrpt", "start"));
  s = insertBefore(std::move(s), kDnsCut, stopMarker("nrpt", "ok") + stopMarker("dns", "start"));
  // The check goes ahead of the last marker, so "dns ok" is written only if the script gets past
  // it.
  s += powerShellClosingCheck();
  s += stopMarker("dns", "ok");
  return s;
}

// Each part can run by itself, so a throw in the routes stage need not keep the NRPT and DNS
// stages from running.
std::vector<std::string> wintunCleanupScriptParts(bool timing) {
  const std::string s = timing ? wintunCleanupTimingScript() : wintunCleanupScript();
  // With timing the cut lies at the next stage's start marker and not at its command, which leaves
  // the ok marker with the stage it closes.
  const std::string first = timing ? stopMarker("nrpt", "start") : std::string(kNrptCut);
  const std::string second = timing ? stopMarker("dns", "start") : std::string(kDnsCut);
  size_t c1 = s.find(first);
  size_t c2 = c1 == std::string::npos ? std::string::npos : s.find(second, c1 + 1);
  // Returning the whole script keeps every command when a cut no longer matches, so callers have
  // to cope with one part as well as three.
  if (c1 == std::string::npos || c1 == 0 || c2 == std::string::npos || c2 <= c1) return {s};
  // The later parts lack the head of the script and need its error preference again. Their clock
  // starts anew, so their times count from the start of the part.
  std::string prelude = "$ErrorActionPreference = 'Stop'\n";
  if (timing) prelude += kStopClock;
  // An error hidden by SilentlyContinue still leaves $? false, so the first two parts end in a
  // statement that succeeds. The last part keeps the ending of the full script.
  const std::string reset = "\n$null | Out-Null\n";
  return {s.substr(0, c1) + reset, prelude + s.substr(c1, c2 - c1) + reset, prelude + s.substr(c2)};
}

std::string wintunLoopGuardScript(const std::vector<std::string>& bypass) {
  return replaceAll(std::string(kLoopGuardScript), "__BYPASS__", policyPSArray(bypass));
}

std::string wintunLoopGuardRemoveScript() { return wintunLoopGuardScript({}); }

base::Error verifyWintunRoutes(const ScriptRunner& run, const base::Context& ctx) {
  return run(ctx, wintunVerifyScript(kTunAdapterName, "198.18.0.1"), "route_verify");
}

}  // namespace ormel::service::network
