#pragma once
// The fake backend's script of the demo (ormel-demo backend-script) and the far side's check
// page with its certificates (ormel-demo certs, ormel-demo check-page).

#include <string>
#include <vector>

namespace ormel::demo {

// Prints the fake-backend program's script: a guest registration, a configuration whose check
// address is --check, a list of one server (the VLESS server at --server for --user), the
// quick-connect choice, with its connection settings, and the connect and disconnect reports.
int BackendScript(const std::vector<std::string>& args);

// Writes a test certificate authority and a server certificate for the address --ip into DIR
// (ca.pem, server.pem, server-key.pem).
int Certs(const std::vector<std::string>& args);

// Serves HTTPS at --listen ADDR:PORT with --cert and --key, answering every GET with 200,
// until killed.
int CheckPage(const std::vector<std::string>& args);

}  // namespace ormel::demo
