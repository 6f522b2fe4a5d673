// The demo's backend script and the far side's check page: what the console tool's connect
// test (ormel-config -smoke) meets in the demo's namespaces.

#include "tools/demo/backend_script.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::demo {

// Whatever follows the name is the value, even if it looks like another flag. A name in last place
// has no value and gives an empty string.
std::string flag(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

bool splitHostPort(const std::string& s, std::string& host, int& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  port = std::atoi(s.c_str() + colon + 1);
  return !host.empty() && port > 0 && port < 65536;
}

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

base::Json reply(std::string method, std::string path, base::Json body) {
  return {{"method", std::move(method)}, {"path", "/api/v1/" + std::move(path)}, {"status", 200}, {"body", std::move(body)}};
}

// Describes a server with a single protocol, so the server's id serves as the node_id too. The
// extra braces around the protocol entry make it an array of one object.
base::Json listedServer(const std::string& id, const std::string& name, const std::string& protocol, int port) {
  return {{"id", id},
          {"name", name},
          {"country_code", "DE"},
          {"protocols", {{{"protocol", protocol}, {"node_id", id}, {"port", port}, {"status", "online"}}}},
          {"display", {{"schema_version", 1}, {"category", "independent_free"}, {"section_key", "independent_nodes"}}}};
}

}  // namespace

// Checks all its flags before it builds anything, so standard output gets either a whole script or
// nothing.
int BackendScript(const std::vector<std::string>& args) {
  const std::string server = flag(args, "--server"), user = flag(args, "--user"), check = flag(args, "--check");
  std::string host;
  int port = 0;
  if (!splitHostPort(server, host, port) || user.empty() || check.empty()) {
    return fail("backend-script: --server ADDR:PORT, --user UUID and --check URL are required");
  }
  const std::string wireguard = flag(args, "--wireguard");
  const std::string wgPrivate = flag(args, "--wireguard-private-key"), wgPeer = flag(args, "--wireguard-peer-key"),
                    wgAddress = flag(args, "--wireguard-address");
  std::string wgHost;
  int wgPort = 0;
  // Without --wireguard the other WireGuard flags are ignored. With it, all three become required,
  // and this same condition fills wgHost and wgPort through splitHostPort.
  if (!wireguard.empty() &&
      (!splitHostPort(wireguard, wgHost, wgPort) || wgPrivate.empty() || wgPeer.empty() || wgAddress.empty())) {
    return fail(
        "backend-script: --wireguard ADDR:PORT needs --wireguard-private-key KEY, --wireguard-peer-key KEY and "
        "--wireguard-address CIDR");
  }
  // Shared by the list entry and the path of its settings reply, which have to agree.
  const std::string id = "demo-1";
  base::Json servers = base::Json::array({listedServer(id, "Demo far side", "vless", port)});
  if (!wireguard.empty()) {
    // Added after the VLESS server, which therefore stays first in the list with or without
    // WireGuard.
    servers.push_back(listedServer(kWireGuardNode, "Demo far side WireGuard", "wireguard", wgPort));
  }
  base::Json script = base::Json::array();
  script.push_back(reply("GET", "ping", base::Json::object()));
  script.push_back(reply("POST", "client/register",
                         {{"token", "guest-demo"}, {"user", {{"id", "g-demo"}, {"is_guest", true}}}, {"device", {{"id", "dev-demo"}}}}));
  // The tunnel's check address is the far side's HTTPS page: nothing leaves the namespaces.
  script.push_back(reply("GET", "client/config",
                         {{"feature_flags", base::Json::object()}, {"probe_targets", {{"https", {check}}}}}));
  script.push_back(reply("GET", "client/servers", {{"servers", servers}}));
  script.push_back(reply("GET", "client/routing-templates", {{"templates", base::Json::array()}}));
  // The tools' VLESS server over REALITY with the test key pair.
  script.push_back(reply("GET", "client/config/" + id,
                         {{"id", id},
                          {"name", "Demo far side"},
                          {"country_code", "DE"},
                          {"host", host},
                          {"port", port},
                          {"protocol", "vless"},
                          {"status", "online"},
                          {"config",
                           {{"uuid", user},
                            {"security", "reality"},
                            {"sni", "www.cdn-front.example"},
                            {"public_key", "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8"},
                            {"short_id", "a1b2c3d4"},
                            {"fingerprint", "chrome"}}}}));
  // The far side's wireguard-go: the device's private key and tunnel address as the backend
  // hands them out, and the server's public key. The keepalive makes the handshake that the
  // service waits for before it reports the tunnel up: without it WireGuard makes none until
  // the first packet goes out.
  if (!wireguard.empty()) {
    // The std::string is needed because both parts are plain character pointers, which + can't
    // join. The path must end in the same node id as the list entry above.
    script.push_back(reply("GET", std::string("client/config/") + kWireGuardNode,
                           {{"id", kWireGuardNode},
                            {"name", "Demo far side WireGuard"},
                            {"country_code", "DE"},
                            {"host", wgHost},
                            {"port", wgPort},
                            {"protocol", "wireguard"},
                            {"status", "online"},
                            {"config",
                             {{"private_key", wgPrivate},
                              {"public_key", wgPeer},
                              {"address_cidr", wgAddress},
                              {"persistent_keepalive", 25}}}}));
  }
  script.push_back(reply("POST", "client/connect", {{"connection_id", "demo-connection"}, {"status", "connected"}}));
  script.push_back(reply("POST", "client/disconnect", {{"message", "ok"}}));
  std::printf("%s\n", script.dump().c_str());
  return 0;
}

// Makes an authority, has it issue a certificate for the address, and writes both. The authority's
// certificate and the leaf must come from the same ca object, or a client that trusts the written
// authority would refuse the server.
int Certs(const std::vector<std::string>& args) {
  // args[0] is the command name, so DIR is args[1] and two arguments must exist before it is read.
  if (args.size() < 2) return fail("certs: DIR --ip ADDR is required");
  const std::string dir = args[1], ip = flag(args, "--ip");
  if (ip.empty()) return fail("certs: --ip ADDR is required");
  auto ca = tools::TestCA::New();
  if (!ca) return fail("certs: " + ca.error().Message());
  tools::CertOptions co;
  // A client that connects to a numeric address compares it with the certificate's IP entries, not
  // with host names, so the address has to be listed here.
  co.ip_addresses = {ip};
  auto leaf = ca->Issue(co);
  if (!leaf) return fail("certs: " + leaf.error().Message());
  auto files = tools::WriteCertFiles(dir, ca->CertPEM(), *leaf);
  if (!files) return fail("certs: " + files.error().Message());
  return 0;
}

// Loads the certificate and key, opens the listener, registers the reply and then holds the
// process open. It returns only when one of the first steps fails.
int CheckPage(const std::vector<std::string>& args) {
  const std::string listen = flag(args, "--listen");
  auto colon = listen.rfind(':');
  auto cert = base::ReadFile(flag(args, "--cert"));
  auto key = base::ReadFile(flag(args, "--key"));
  // A file that can't be read gives the same message as a flag left out.
  if (colon == std::string::npos || !cert || !key) {
    return fail("check-page: --listen ADDR:PORT, --cert FILE and --key FILE are required");
  }
  tools::FakeBackend page;
  tools::ListenerOptions lo;
  lo.bind_host = listen.substr(0, colon);
  lo.port = std::atoi(listen.c_str() + colon + 1);
  lo.base_path = "/";
  lo.cert_chain_pem = *cert;
  lo.key_pem = *key;
  auto url = page.AddListener(lo);
  if (!url) return fail("check-page: " + url.error().Message());
  page.On("GET", "*", tools::Reply::Json(200, "{}"));
  // Printed after the reply is registered, so a script that waits for this line finds the page
  // ready to answer.
  std::printf("%s\n", url->c_str());
  // The function never returns after this point, so a line left in the buffer of a pipe might
  // never reach its reader.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop. Leaving it would destroy page, which has
  // to live as long as it serves.
  for (;;) ::pause();
}

}  // namespace ormel::demo
