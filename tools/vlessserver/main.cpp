// ormel-vlessserver: the VLESS test server as a program. It prints "listening HOST:PORT" once
// it accepts connections, then reads commands from standard input, one a line: normal,
// refuse, stall, drop N (close each connection after N bytes to the client), dropall, quit.
// Each command is answered "ok" or "error: ...".

#include <cstdio>
#include <iostream>
#include <string>

#include "internal/base/netaddr.h"
#include "tools/vlessserver/vless_server.h"

int main(int argc, char** argv) {
  ormel::tools::VlessServerOptions opts;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--user" && i + 1 < argc) {
      opts.users.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: ormel-vlessserver [--listen HOST:PORT] --user UUID [--user UUID...]\n");
      return 2;
    }
  }
  auto hp = ormel::base::SplitHostPort(listen);
  if (!hp || hp->second.empty() || hp->second.find_first_not_of("0123456789") != std::string::npos || hp->second.size() > 5 ||
      std::stoi(hp->second) > 65535) {
    std::fprintf(stderr, "ormel-vlessserver: invalid --listen %s\n", listen.c_str());
    return 2;
  }
  opts.listen = hp->first;
  opts.port = static_cast<uint16_t>(std::stoi(hp->second));
  if (opts.users.empty()) {
    std::fprintf(stderr, "ormel-vlessserver: at least one --user is required\n");
    return 2;
  }
  auto server = ormel::tools::VlessServer::Start(opts);
  if (!server) {
    std::fprintf(stderr, "ormel-vlessserver: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::cout << "listening " << ormel::base::JoinHostPort(opts.listen, std::to_string((*server)->Port())) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (ormel::tools::ApplyVlessCommand(**server, line)) {
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "error: unknown command" << std::endl;
    }
  }
  (*server)->Close();
  return 0;
}
