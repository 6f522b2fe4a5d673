$ErrorActionPreference = 'Stop'
$ormelGuardAddresses = @()
Get-NetFirewallRule -Name 'KoraviLoopGuard' -ErrorAction SilentlyContinue | Remove-NetFirewallRule
if ($ormelGuardAddresses.Count -gt 0) {
  New-NetFirewallRule -Name 'KoraviLoopGuard' -DisplayName 'Koravi Loop Guard - Block TUN to VPN node' -Direction Outbound -Action Block -InterfaceAlias 'KoraviTUN' -RemoteAddress $ormelGuardAddresses -Profile Any | Out-Null
}
$null | Out-Null
