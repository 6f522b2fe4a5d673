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
  $mode = 'connected'
  $programs = @('C:\Program Files\Koravi VPN\KoraviVPN.exe','C:\Program Files\Koravi VPN\ormeld.exe','C:\Program Files\Koravi VPN\tun2socks.exe')
  $allowLAN = $true
  $ownedRulesBefore = @(Get-OrmelFirewallRuleName -Like "$rulePrefix*")
  $ormelFirewallStep = 'guard_interfaces'
  $protected = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -cne $tunAlias } | ForEach-Object { [string]$_.Name })
  if ($protected.Count -eq 0) { throw 'No protected network interfaces found' }
  $generation = [guid]::NewGuid().ToString('N')
  $ormelFirewallStep = 'guard_query'
  if (@(Get-OrmelFirewallRuleName -Like "$guardPrefix*").Count -eq 0) {
    $ormelFirewallStep = 'guard_initial'
    New-NetFirewallRule -DisplayName "$guardPrefix Initial" -Direction Outbound -Action Block -Profile Any -InterfaceAlias $protected | Out-Null
  }
  $ormelFirewallStep = 'guard_complement'
  $guardChunks = @()
  $guardChunks += ,@('0.0.0.0/1','128.0.0.0/2','192.0.0.0/23','192.0.2.0/32','192.0.2.2/31','192.0.2.4/30','192.0.2.8/29','192.0.2.16/28','192.0.2.32/27','192.0.2.64/26','192.0.2.128/25','192.0.3.0/24','192.0.4.0/22','192.0.8.0/21','192.0.16.0/20','192.0.32.0/19','192.0.64.0/18','192.0.128.0/17','192.1.0.0/16','192.2.0.0/15','192.4.0.0/14','192.8.0.0/13','192.16.0.0/12','192.32.0.0/11','192.64.0.0/10','192.128.0.0/9','193.0.0.0/8','194.0.0.0/7','196.0.0.0/6','200.0.0.0/5','208.0.0.0/4','224.0.0.0/3','::/1','8000::/1')
  for ($chunk = 0; $chunk -lt $guardChunks.Count; $chunk++) {
    New-NetFirewallRule -DisplayName "$guardPrefix - $generation - $chunk" -Direction Outbound -Action Block -Profile Any -InterfaceAlias $protected -RemoteAddress $guardChunks[$chunk] | Out-Null
  }
  $ormelFirewallStep = 'guard_replace'
  Remove-OrmelFirewallRule -Name @(Get-OrmelFirewallRuleName -Like "$guardPrefix*" | Where-Object { -not $_.Contains($generation) })
  if (-not (Test-Path -Path $statePath)) { New-Item -Path $statePath -Force | Out-Null }
  $state = Get-ItemProperty -Path $statePath -ErrorAction SilentlyContinue
  $current = @{}
  foreach ($profile in @(Get-NetFirewallProfile -Name $profileNames)) { $current[[string]$profile.Name] = [string]$profile.DefaultOutboundAction }
  $ownedState = $false
  if ($state -and ($state.Active -eq 1 -or $state.BlockApplied -eq 1)) { $ownedState = $true }
  if ($state -and $state.BaselineVerified -ne 1) {
    foreach ($name in $profileNames) {
      if ($state.($name + 'DefaultOutboundAction') -eq 'Block' -and $current[$name] -eq 'Block') { $ownedState = $true }
    }
  }
  if (-not $ownedState -and $ownedRulesBefore.Count -eq 0) {
    foreach ($name in $profileNames) {
      New-ItemProperty -Path $statePath -Name ($name + 'DefaultOutboundAction') -PropertyType String -Value $current[$name] -Force | Out-Null
    }
    New-ItemProperty -Path $statePath -Name 'BaselineVerified' -PropertyType DWord -Value 1 -Force | Out-Null
  }
  if (-not ($state -and $state.Active -eq 1)) {
    New-ItemProperty -Path $statePath -Name 'Active' -PropertyType DWord -Value 1 -Force | Out-Null
  }
  Remove-OrmelFirewallRule -Name @(Get-OrmelFirewallRuleName -Like "$rulePrefix*" | Where-Object { $_ -notlike "$rulePrefix Guard*" })
  $ormelFirewallStep = 'allow_program'
  foreach ($program in $programs) {
    if (Test-Path -LiteralPath $program -PathType Leaf) {
      New-NetFirewallRule -DisplayName ("$rulePrefix - Allow " + [System.IO.Path]::GetFileNameWithoutExtension($program)) -Direction Outbound -Action Allow -Profile Any -Program $program | Out-Null
    }
  }
  if ($allowLAN) {
    $ormelFirewallStep = 'allow_lan'
    New-NetFirewallRule -DisplayName "$rulePrefix - Allow local networks" -Direction Outbound -Action Allow -Profile Any -RemoteAddress LocalSubnet | Out-Null
    $ormelFirewallStep = 'allow_discovery'
    New-NetFirewallRule -DisplayName "$rulePrefix - Allow local discovery" -Direction Outbound -Action Allow -Profile Any -Protocol UDP -RemoteAddress @('224.0.0.251', 'ff02::fb', 'ff02::1:3') -RemotePort @(5353, 5355) | Out-Null
  }
  if ($mode -eq 'connected') {
    $ormelFirewallStep = 'tun_wait'
    $tunWait = [System.Diagnostics.Stopwatch]::StartNew()
    while ($true) {
      $tunAdapters = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -ceq $tunAlias })
      if ($tunAdapters.Count -gt 1) { throw 'KoraviTUN is ambiguous' }
      if ($tunAdapters.Count -eq 1) { break }
      if ($tunWait.ElapsedMilliseconds -ge 10000) { throw 'KoraviTUN did not appear' }
      Start-Sleep -Milliseconds 200
    }
    $ormelFirewallStep = 'allow_tun'
    New-NetFirewallRule -DisplayName "$rulePrefix - Allow TUN outbound" -Direction Outbound -Action Allow -Profile Any -InterfaceAlias $tunAlias | Out-Null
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
  }
  $ormelFirewallStep = 'profile_block'
  New-ItemProperty -Path $statePath -Name 'BlockApplied' -PropertyType DWord -Value 1 -Force | Out-Null
  Set-NetFirewallProfile -Profile $profileNames -DefaultOutboundAction Block
} finally {
  if ($ormelPolicyLocked) { $ormelPolicyMutex.ReleaseMutex() }
  $ormelPolicyMutex.Dispose()
}
