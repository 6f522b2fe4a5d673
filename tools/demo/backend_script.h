#pragma once
// The fake backend's script of the demo (ormel-demo backend-script) and the far side's check
// page with its certificates (ormel-demo certs, ormel-demo check-page).

#include <string>
#include <vector>

namespace ormel::demo {

// The argument after the first one that is name; empty when there is none.
std::string flag(const std::vector<std::string>& args, const std::string& name);
// "host:port" with a host and a port of 1..65535.
bool splitHostPort(const std::string& s, std::string& host, int& port);

// The node id of the WireGuard server in the script.
inline constexpr const char* kWireGuardNode = "demo-wg";

// Prints the fake-backend program's script: a guest registration, a configuration whose check
// address is --check, the server list with the connection settings of each server, and the
// connect and disconnect reports. The list holds the VLESS server at --server for --user (the
// quick-connect choice) and, with --wireguard ADDR:PORT, a WireGuard server there (node id
// kWireGuardNode) whose public key is --wireguard-peer-key, handing out the device's
// --wireguard-private-key and tunnel address --wireguard-address.
int BackendScript(const std::vector<std::string>& args);

// Writes a test certificate authority and a server certificate for the address --ip into DIR
// (ca.pem, server.pem, server-key.pem).
int Certs(const std::vector<std::string>& args);

// Serves HTTPS at --listen ADDR:PORT with --cert and --key, answering every GET with 200,
// until killed.
int CheckPage(const std::vector<std::string>& args);

}  // namespace ormel::demo
