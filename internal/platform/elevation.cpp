/*
 * Builds the command forms of an elevated start, an argument vector for Linux and a PowerShell
 * script for Windows, without running anything.
 */
#include "internal/platform/elevation.h"

namespace ormel::platform {

std::vector<std::string> ElevatedArgv(const ElevatedStart& s, bool root) {
  std::vector<std::string> argv;
  if (!root) argv.emplace_back("/usr/bin/pkexec");
  argv.push_back(s.program);
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  return argv;
}

std::string PowerShellLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Doubling keeps a quote inside the literal: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string ElevatedWaitScript(const ElevatedStart& s, std::string_view failurePrefix) {
  std::string args;
  // Arguments -a and b become '-a','b', a PowerShell array.
  for (const auto& a : s.args) args += (args.empty() ? "" : ",") + PowerShellLiteral(a);
  std::string script = "$p = Start-Process -FilePath " + PowerShellLiteral(s.program);
  // Left out without arguments, because PowerShell rejects the parameter with no value.
  if (!args.empty()) script += " -ArgumentList " + args;
  script += " -Verb RunAs -Wait -PassThru\n";
  script += "if ($p.ExitCode -ne 0) { throw (" + PowerShellLiteral(failurePrefix) + " + $p.ExitCode) }\n";
  return script;
}

}  // namespace ormel::platform
