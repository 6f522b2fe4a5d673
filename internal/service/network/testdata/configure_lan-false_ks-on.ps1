$ErrorActionPreference = 'Stop'
$statePath = 'HKLM:\Software\Koravi VPN\Network'
$tunName = 'KoraviTUN'
$bypass = @('203.0.113.7','2001:db8::7','198.51.100.9')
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
$lanAllowed = $false
$killSwitch = $true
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
