$ErrorActionPreference = 'Stop'
$adapter=Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq 'KoraviTUN' } | Select-Object -First 1
if ($adapter -and @(Get-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -ErrorAction SilentlyContinue | Where-Object { @($_.ServerAddresses).Count -gt 0 }).Count -gt 0) {
  Set-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -ResetServerAddresses
}
