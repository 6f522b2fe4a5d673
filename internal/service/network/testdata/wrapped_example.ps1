$ormelFirewallStep = 'unknown'
trap {
  [Console]::Error.WriteLine(("ORMEL_PS_ERROR|{0}|{1}|{2}|{3}|{4}" -f $_.Exception.GetType().FullName, $_.FullyQualifiedErrorId, $_.CategoryInfo.Category, $_.InvocationInfo.MyCommand.Name, $ormelFirewallStep))
  throw
}

Get-NetRoute
$ormelLastCommandSucceeded = $?
if (-not $ormelLastCommandSucceeded) {
  if ($Error.Count -gt 0) {
    $ormelLastError = $Error[0]
    [Console]::Error.WriteLine(("ORMEL_PS_ERROR|{0}|{1}|{2}|{3}|{4}" -f $ormelLastError.Exception.GetType().FullName, $ormelLastError.FullyQualifiedErrorId, $ormelLastError.CategoryInfo.Category, $ormelLastError.InvocationInfo.MyCommand.Name, $ormelFirewallStep))
  }
  exit 1
}
