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
