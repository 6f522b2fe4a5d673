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
namespace {

std::string flag(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

base::Json reply(std::string method, std::string path, base::Json body) {
  return {{"method", std::move(method)}, {"path", "/api/v1/" + std::move(path)}, {"status", 200}, {"body", std::move(body)}};
}

}  // namespace

int BackendScript(const std::vector<std::string>& args) {
  const std::string server = flag(args, "--server"), user = flag(args, "--user"), check = flag(args, "--check");
  auto colon = server.rfind(':');
  if (colon == std::string::npos || user.empty() || check.empty()) {
    return fail("backend-script: --server ADDR:PORT, --user UUID and --check URL are required");
  }
  const std::string host = server.substr(0, colon);
  const int port = std::atoi(server.c_str() + colon + 1);
  const std::string id = "demo-1";
  base::Json script = base::Json::array();
  script.push_back(reply("GET", "ping", base::Json::object()));
  script.push_back(reply("POST", "client/register",
                         {{"token", "guest-demo"}, {"user", {{"id", "g-demo"}, {"is_guest", true}}}, {"device", {{"id", "dev-demo"}}}}));
  // The tunnel's check address is the far side's HTTPS page: nothing leaves the namespaces.
  script.push_back(reply("GET", "client/config",
                         {{"feature_flags", base::Json::object()}, {"probe_targets", {{"https", {check}}}}}));
  script.push_back(reply(
      "GET", "client/servers",
      {{"servers",
        {{{"id", id},
          {"name", "Demo far side"},
          {"country_code", "DE"},
          {"protocols", {{{"protocol", "vless"}, {"node_id", id}, {"port", port}, {"status", "online"}}}},
          {"display", {{"schema_version", 1}, {"category", "independent_free"}, {"section_key", "independent_nodes"}}}}}}}));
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
  script.push_back(reply("POST", "client/connect", {{"connection_id", "demo-connection"}, {"status", "connected"}}));
  script.push_back(reply("POST", "client/disconnect", {{"message", "ok"}}));
  std::printf("%s\n", script.dump().c_str());
  return 0;
}

int Certs(const std::vector<std::string>& args) {
  if (args.size() < 2) return fail("certs: DIR --ip ADDR is required");
  const std::string dir = args[1], ip = flag(args, "--ip");
  if (ip.empty()) return fail("certs: --ip ADDR is required");
  auto ca = tools::TestCA::New();
  if (!ca) return fail("certs: " + ca.error().Message());
  tools::CertOptions co;
  co.ip_addresses = {ip};
  auto leaf = ca->Issue(co);
  if (!leaf) return fail("certs: " + leaf.error().Message());
  auto files = tools::WriteCertFiles(dir, ca->CertPEM(), *leaf);
  if (!files) return fail("certs: " + files.error().Message());
  return 0;
}

int CheckPage(const std::vector<std::string>& args) {
  const std::string listen = flag(args, "--listen");
  auto colon = listen.rfind(':');
  auto cert = base::ReadFile(flag(args, "--cert"));
  auto key = base::ReadFile(flag(args, "--key"));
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
  std::printf("%s\n", url->c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace ormel::demo
