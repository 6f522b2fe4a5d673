$ErrorActionPreference = 'SilentlyContinue'
foreach ($prefix in @('Koravi Kill Switch', 'Koravi Loop Guard')) {
  Get-NetFirewallRule -DisplayName "$prefix*" -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction SilentlyContinue
}
