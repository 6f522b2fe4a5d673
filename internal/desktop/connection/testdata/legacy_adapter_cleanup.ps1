$ErrorActionPreference = 'SilentlyContinue'
$adapter = Get-NetAdapter -Name 'KoraviTUN' -ErrorAction SilentlyContinue
if ($adapter) {
  foreach ($prefix in @('0.0.0.0/1', '128.0.0.0/1')) {
    Remove-NetRoute -InterfaceAlias 'KoraviTUN' -DestinationPrefix $prefix -Confirm:$false -ErrorAction SilentlyContinue
  }
  Set-DnsClientServerAddress -InterfaceAlias 'KoraviTUN' -ResetServerAddresses -ErrorAction SilentlyContinue
}
