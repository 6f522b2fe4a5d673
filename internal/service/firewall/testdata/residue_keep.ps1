$ErrorActionPreference = 'Stop'
function Get-OrmelFirewallRuleName([string]$Like) {
  $policy = New-Object -ComObject HNetCfg.FwPolicy2
  return @($policy.Rules | Where-Object { $_.Name -like $Like } | ForEach-Object { [string]$_.Name })
}
function Remove-OrmelFirewallRule([string[]]$Name) {
  $names = @($Name | Where-Object { $_ } | Select-Object -Unique)
  if ($names.Count -eq 0) { return }
  $policy = New-Object -ComObject HNetCfg.FwPolicy2
  for ($pass = 0; $pass -lt 8; $pass++) {
    $present = @($policy.Rules | Where-Object { $names -contains $_.Name } | ForEach-Object { [string]$_.Name } | Select-Object -Unique)
    if ($present.Count -eq 0) { return }
    foreach ($ruleName in $present) { $policy.Rules.Remove($ruleName) }
  }
  if (@($policy.Rules | Where-Object { $names -contains $_.Name }).Count -gt 0) { throw 'Firewall rule removal incomplete' }
}
$ormelPolicyMutex = New-Object System.Threading.Mutex($false, 'Global\KoraviFirewallPolicy')
$ormelPolicyLocked = $false
try {
  try { $ormelPolicyLocked = $ormelPolicyMutex.WaitOne(30000) } catch [System.Threading.AbandonedMutexException] { $ormelPolicyLocked = $true }
  if (-not $ormelPolicyLocked) { throw 'Firewall policy lock timeout' }
  $ErrorActionPreference = 'Stop'
  $rulePrefix = 'Koravi Kill Switch'
  $guardPrefix = "$rulePrefix Guard"
  $statePath = 'HKLM:\Software\Koravi VPN\KillSwitch'
  $tunAlias = 'KoraviTUN'
  $profileNames = @('Domain', 'Private', 'Public')
  $ownedExecutable = 'C:\Program Files\Koravi VPN\tun2socks.exe'
  $ownedProcesses = @(Get-CimInstance -ClassName Win32_Process -Filter "Name = 'tun2socks.exe'" | Where-Object { $_.ExecutablePath -and [string]::Equals([string]$_.ExecutablePath, $ownedExecutable, [System.StringComparison]::OrdinalIgnoreCase) -and [string]$_.CommandLine -match '(?:^|\s)-device\s+"?tun://KoraviTUN"?(?:\s|$)' })
  $ownedRules = @(Get-OrmelFirewallRuleName -Like 'Koravi Kill Switch*')
  Remove-OrmelFirewallRule -Name @('Koravi Kill Switch - Allow TUN outbound')
  foreach ($process in $ownedProcesses) {
    Stop-Process -Id $process.ProcessId -Force -ErrorAction SilentlyContinue
    if (Get-Process -Id $process.ProcessId -ErrorAction SilentlyContinue) { Wait-Process -Id $process.ProcessId -Timeout 3 }
  }
} finally {
  if ($ormelPolicyLocked) { $ormelPolicyMutex.ReleaseMutex() }
  $ormelPolicyMutex.Dispose()
}
