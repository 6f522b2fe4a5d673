$ErrorActionPreference = 'Stop'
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
$ErrorActionPreference = 'Stop'
if ($null -ne $ormelTakeoverClock) { $ormelRouteClock = $ormelTakeoverClock } else { $ormelRouteClock = [System.Diagnostics.Stopwatch]::StartNew() }
$ormelAdapterName = "KoraviTUN"
$ormelTunAddress = "198.18.0.1"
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
