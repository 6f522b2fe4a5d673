$ErrorActionPreference = 'Stop'
$statePath = 'HKLM:\Software\Koravi VPN\Network'
$state = Get-ItemProperty -Path $statePath -ErrorAction SilentlyContinue
if ($state -and $null -ne $state.CreatedRoutes) {
  $entries = New-Object System.Collections.ArrayList
  if ($state.CreatedRoutes) {
    foreach ($entry in (ConvertFrom-Json -InputObject $state.CreatedRoutes)) { [void]$entries.Add($entry) }
  }
  $remaining = New-Object System.Collections.ArrayList
  if ($entries.Count -gt 0) {
    try {
      $index = @{}
      foreach ($route in @(Get-NetRoute)) {
        $routeIf = 0
        if ([int]$route.RouteMetric -eq 1 -and [int]::TryParse([string]$route.InterfaceIndex, [ref]$routeIf) -and $routeIf -gt 0) {
          $key = '{0}|{1}|{2}' -f $route.DestinationPrefix, $routeIf, $route.NextHop
          if (-not $index.ContainsKey($key)) { $index[$key] = New-Object System.Collections.ArrayList }
          [void]$index[$key].Add($route)
        }
      }
      foreach ($entry in $entries) {
        try {
          $entryIf = 0
          if (-not ([int]::TryParse(([string]$entry.InterfaceIndex).Trim(), [ref]$entryIf) -and $entryIf -gt 0)) { throw 'Invalid owned route interface' }
          $key = '{0}|{1}|{2}' -f $entry.DestinationPrefix, $entryIf, $entry.NextHop
          if ($index.ContainsKey($key)) {
            foreach ($route in $index[$key]) { $route | Remove-NetRoute -Confirm:$false }
            $index.Remove($key)
          }
        } catch {
          [void]$remaining.Add($entry)
        }
      }
    } catch {
      $remaining = New-Object System.Collections.ArrayList
      foreach ($entry in $entries) { [void]$remaining.Add($entry) }
    }
  }
  New-ItemProperty -Path $statePath -Name 'CreatedRoutes' -PropertyType String -Value (ConvertTo-Json -InputObject @($remaining) -Compress) -Force | Out-Null
  if ($remaining.Count -gt 0) { throw 'Failed to remove owned VPN routes' }
}
Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object { $_.Comment -ceq 'Koravi LAN DNS' } | ForEach-Object { Remove-DnsClientNrptRule -Name $_.Name -Force }
$adapter=Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq 'KoraviTUN' } | Select-Object -First 1
if ($adapter -and @(Get-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -ErrorAction SilentlyContinue | Where-Object { @($_.ServerAddresses).Count -gt 0 }).Count -gt 0) {
  Set-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -ResetServerAddresses
}
