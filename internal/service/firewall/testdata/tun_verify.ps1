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
  $ormelFirewallStep = 'tun_verify'
  $tunAdapters = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq $tunAlias })
  if ($tunAdapters.Count -ne 1) { throw 'KoraviTUN is missing or ambiguous' }
  $tunIndex = [int]$tunAdapters[0].ifIndex
  $tunRules = @(Get-NetFirewallRule -PolicyStore ActiveStore -DisplayName "$rulePrefix - Allow TUN outbound" -ErrorAction SilentlyContinue)
  if ($tunRules.Count -ne 1) { throw 'TUN Allow rule is missing or ambiguous' }
  $tunRule = $tunRules[0]
  if ([string]$tunRule.Enabled -ne 'True' -or [string]$tunRule.Direction -ne 'Outbound' -or [string]$tunRule.Action -ne 'Allow') { throw 'TUN Allow rule is inactive' }
  $tunFilters = @($tunRule | Get-NetFirewallInterfaceFilter)
  if ($tunFilters.Count -ne 1 -or @($tunFilters[0].InterfaceAlias).Count -ne 1 -or [string]@($tunFilters[0].InterfaceAlias)[0] -cne $tunAlias) { throw 'TUN Allow rule has an incorrect interface' }
  $tunAfter = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq $tunAlias })
  if ($tunAfter.Count -ne 1 -or [int]$tunAfter[0].ifIndex -ne $tunIndex) { throw 'KoraviTUN changed during rule verification' }
} finally {
  if ($ormelPolicyLocked) { $ormelPolicyMutex.ReleaseMutex() }
  $ormelPolicyMutex.Dispose()
}
