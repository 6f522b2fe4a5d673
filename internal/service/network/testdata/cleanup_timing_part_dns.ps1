$ErrorActionPreference = 'Stop'
$ormelStopClock = [System.Diagnostics.Stopwatch]::StartNew()
[Console]::Error.WriteLine('ORMEL_STOP|dns|start|' + $ormelStopClock.ElapsedMilliseconds)
$adapter=Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq 'KoraviTUN' } | Select-Object -First 1
if ($adapter -and @(Get-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -ErrorAction SilentlyContinue | Where-Object { @($_.ServerAddresses).Count -gt 0 }).Count -gt 0) {
  Set-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -ResetServerAddresses
}
$ormelLastCommandSucceeded = $?
if (-not $ormelLastCommandSucceeded) {
  if ($Error.Count -gt 0) {
    $ormelLastError = $Error[0]
    [Console]::Error.WriteLine(("ORMEL_PS_ERROR|{0}|{1}|{2}|{3}|{4}" -f $ormelLastError.Exception.GetType().FullName, $ormelLastError.FullyQualifiedErrorId, $ormelLastError.CategoryInfo.Category, $ormelLastError.InvocationInfo.MyCommand.Name, $ormelFirewallStep))
  }
  exit 1
}
[Console]::Error.WriteLine('ORMEL_STOP|dns|ok|' + $ormelStopClock.ElapsedMilliseconds)
