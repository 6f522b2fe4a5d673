// fake-backend: serves FakeBackend listeners on loopback for the demo and for tests that need
// the backend in another process. Prints the base URLs, one per line, once they accept
// connections; runs until SIGTERM or SIGINT, or until standard input closes.
//
// Beside the base path every listener answers its test's controls: GET /control/requests gives
// the request log ({"requests": [{method, path, query, headers, body}]}, the controls left
// out), POST /control/script adds the body's rules (the --script format) while it runs.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fakebackend/fake_backend.h"
#include "tools/fakebackend/script.h"

namespace {

constexpr const char* kUsage =
    "usage: fake-backend [--listeners N] [--port PORT]... [--base-path PATH]\n"
    "                    [--tls-cert CHAIN.pem --tls-key KEY.pem] [--script FILE] [--ignore-stdin]\n"
    "  --listeners N   listeners to serve (default 1, or the number of --port options)\n"
    "  --port PORT     port of the next listener (0 or absent: an ephemeral one)\n"
    "  --base-path P   path of the base URLs (default /api/v1/)\n"
    "  --tls-cert/--tls-key  serve HTTPS on every listener with this chain and key (PEM)\n"
    "  --script FILE   scripted replies, a JSON array (see tools/fakebackend/script.h)\n"
    "  --ignore-stdin  keep running when standard input closes\n";

// Reads the whole file as raw bytes. An empty file succeeds with an empty string, since inserting
// no characters marks the string stream as failed but leaves the file stream good.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

// Accepts a decimal number only if it uses up the whole text and lies in lo..hi: "80" passes,
// "80x" stops at the x and fails. strtol reports overflow through errno but never clears it, hence
// the reset. On failure out keeps its value.
bool parseInt(const std::string& s, int lo, int hi, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// Gives main its exit status for a bad command line, 2, apart from the 1 used when setup fails.
int usage(const std::string& why) {
  std::cerr << "fake-backend: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int listeners = -1;
  std::vector<int> ports;
  std::string base_path = "/api/v1/";
  std::string cert_file, key_file, script_file;
  bool watch_stdin = true;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it, so the loop doesn't read
    // it as an option. It fails when the option comes last.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--ignore-stdin") {
      watch_stdin = false;
    } else if (a == "--listeners") {
      if (!value(v) || !parseInt(v, 1, 64, listeners)) return usage("--listeners needs a number from 1 to 64");
    } else if (a == "--port") {
      int p = 0;
      if (!value(v) || !parseInt(v, 0, 65535, p)) return usage("--port needs a port number");
      ports.push_back(p);
    } else if (a == "--base-path") {
      if (!value(base_path)) return usage("--base-path needs a path");
    } else if (a == "--tls-cert") {
      if (!value(cert_file)) return usage("--tls-cert needs a file");
    } else if (a == "--tls-key") {
      if (!value(key_file)) return usage("--tls-key needs a file");
    } else if (a == "--script") {
      if (!value(script_file)) return usage("--script needs a file");
    } else {
      return usage("unknown argument \"" + a + "\"");
    }
  }
  // Still -1 means --listeners was not given, so two --port options yield two listeners and none
  // yields one.
  if (listeners < 0) listeners = ports.empty() ? 1 : static_cast<int>(ports.size());
  if (ports.size() > static_cast<size_t>(listeners)) return usage("more --port options than listeners");
  // True when just one of the two is set. The TLS branch below relies on this and tests cert_file
  // alone.
  if (cert_file.empty() != key_file.empty()) return usage("--tls-cert and --tls-key go together");

  ormel::tools::ListenerOptions opts;
  opts.base_path = base_path;
  if (!cert_file.empty()) {
    if (!readFile(cert_file, opts.cert_chain_pem) || !readFile(key_file, opts.key_pem)) {
      std::cerr << "fake-backend: cannot read the TLS certificate or key\n";
      return 1;
    }
  }
  std::string script;
  if (!script_file.empty() && !readFile(script_file, script)) {
    std::cerr << "fake-backend: cannot read " << script_file << "\n";
    return 1;
  }

  // Blocked before any thread starts, so every thread inherits the mask and the signals
  // arrive only through the descriptor. A shell starts background jobs with SIGINT ignored,
  // and an ignored signal never reaches the descriptor: back to the default first.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked but kept out of stop_set: writing to a connection the peer has closed then fails with
  // EPIPE instead of killing the process, and does not wake the loop below as a stop request.
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  int sigfd = signalfd(-1, &stop_set, SFD_CLOEXEC);
  if (sigfd < 0) {
    std::perror("fake-backend: signalfd");
    return 1;
  }

  ormel::tools::FakeBackend backend;
  for (int i = 0; i < listeners; ++i) {
    // The options are shared by all listeners and only the port changes. With --listeners 3 --port
    // 8080 the ports are 8080, 0 and 0, the zeros asking for ephemeral ones.
    opts.port = static_cast<size_t>(i) < ports.size() ? ports[static_cast<size_t>(i)] : 0;
    auto url = backend.AddListener(opts);
    if (!url) {
      std::cerr << "fake-backend: " << url.error().Message() << "\n";
      return 1;
    }
  }
  // Has to follow the AddListener loop, because LoadScript checks each "listener" index against
  // the listeners that exist by then. An empty script file counts as no script.
  if (!script.empty()) {
    if (auto err = ormel::tools::LoadScript(backend, script)) {
      std::cerr << "fake-backend: " << script_file << ": " << err.Message() << "\n";
      return 1;
    }
  }
  backend.OnRequest("GET", "/control/requests", [&backend](const ormel::tools::LoggedRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : backend.Requests()) {
      if (r.path.starts_with("/control/")) continue;
      nlohmann::json headers = nlohmann::json::object();
      // A header name that occurs more than once keeps only its last value in the log.
      for (const auto& [name, value] : r.headers) headers[name] = value;
      list.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers}, {"body", r.body}});
    }
    // Logged requests may hold bytes that are not UTF-8, on which a plain dump() throws; the
    // replace handler writes U+FFFD for them instead.
    return ormel::tools::Reply::Json(200, nlohmann::json{{"requests", list}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  // LoadScript parses every entry before it registers one, so a 400 for a bad entry means that no
  // rule of this body was added.
  backend.OnRequest("POST", "/control/script", [&backend](const ormel::tools::LoggedRequest& r) {
    if (auto err = ormel::tools::LoadScript(backend, r.body)) {
      return ormel::tools::Reply::Json(400, nlohmann::json{{"error", err.Message()}}.dump());
    }
    return ormel::tools::Reply::Json(200, R"({"ok":true})");
  });
  // Printed only after the script and the controls are registered, so whoever waits for these
  // lines can use both at once. The flush matters when the output is a pipe, where the lines would
  // otherwise sit in the buffer.
  for (const auto& url : backend.BaseURLs()) std::cout << url << "\n";
  std::cout.flush();

  for (;;) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Waits without a timeout. A count of 1 leaves standard input out of the poll, which is how
    // --ignore-stdin and the POLLNVAL case work.
    int n = ::poll(fds, watch_stdin ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("fake-backend: poll");
      break;
    }
    if (fds[0].revents & POLLIN) break;
    // Tests for any event, not just POLLIN, since a closed pipe may report POLLHUP alone; the read
    // then returns 0 and ends the loop.
    if (watch_stdin && fds[1].revents) {
      if (fds[1].revents & POLLNVAL) {
        watch_stdin = false;  // no standard input at all: nothing can close
        continue;
      }
      char buf[4096];
      // Input is read only to notice its end, and the bytes are dropped. Left unread, they would
      // make poll return at once every time.
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  backend.Stop();
  ::close(sigfd);
  return 0;
}
