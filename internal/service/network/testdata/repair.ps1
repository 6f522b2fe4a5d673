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
Read-RouteSnapshot
Add-BypassRoutes
Add-HalfDefaultRoutes
