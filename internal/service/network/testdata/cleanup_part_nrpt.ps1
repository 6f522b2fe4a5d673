$ErrorActionPreference = 'Stop'
Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object { $_.Comment -ceq 'Koravi LAN DNS' } | ForEach-Object { Remove-DnsClientNrptRule -Name $_.Name -Force }

$null | Out-Null
