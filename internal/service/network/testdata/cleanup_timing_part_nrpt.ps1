$ErrorActionPreference = 'Stop'
$ormelStopClock = [System.Diagnostics.Stopwatch]::StartNew()
[Console]::Error.WriteLine('ORMEL_STOP|nrpt|start|' + $ormelStopClock.ElapsedMilliseconds)
Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object { $_.Comment -ceq 'Koravi LAN DNS' } | ForEach-Object { Remove-DnsClientNrptRule -Name $_.Name -Force }
[Console]::Error.WriteLine('ORMEL_STOP|nrpt|ok|' + $ormelStopClock.ElapsedMilliseconds)

$null | Out-Null
