/*
 * Carries out one action per command line: it asks the service over IPC to note a tunnel recovery,
 * stop the tunnel or apply a kill switch, runs the smoke test, or turns a server's JSON into a
 * proxy configuration without contacting the service. Run parses the flags, picks the action and
 * maps the Error it returns to an exit code and a line on the error stream. The IPC actions here
 * check their arguments first, then work under a context with a time limit that they cancel before
 * returning. Results go to the stream passed in, or to a file for a configuration with an output
 * path.
 */
#include "cmd/ormel-config/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "cmd/ormel-config/smoke.h"
#include "internal/api/server_info.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/cli/flags.h"
#include "internal/config/proxycore.h"
#include "internal/ipc/protocol.h"
#include "internal/routing/policy.h"
#include "internal/routing/templates.h"

namespace ormel::configtool {

namespace errors = base::errors;
using base::Error;

namespace {

// Flushes at once, so a program reading the output through a pipe gets the whole line without
// waiting for exit.
void writeLine(std::FILE* out, const base::OrderedJson& j) {
  const std::string line = base::Dump(j) + "\n";
  std::fputs(line.c_str(), out);
  std::fflush(out);
}

Error writeOwnerOnly(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::MakeOSError("open", path, errno);
  size_t off = 0;
  // A write may take fewer bytes than asked. If 4096 of 10000 go out, the next call starts at
  // offset 4096 with 5904 left; an EINTR failure wrote nothing and repeats from the same offset.
  while (off < text.size()) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the error is built.
      const int e = errno;
      ::close(fd);
      return base::MakeOSError("write", path, e);
    }
    off += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return base::MakeOSError("close", path, errno);
  return {};
}

}  // namespace

// Reports to the service only when the status is connected. In another state it still succeeds,
// printing the same status as before and after with notified false, so callers must read that
// member and not just the exit code.
Error runNotifyRecovery(ipc::Client& client, const std::string& trigger, std::FILE* out, base::Duration limit) {
  if (trigger != "tunnel_lost" && trigger != "stalled") {
    return errors::New("-notify-recovery must be tunnel_lost or stalled");
  }
  // One limit spans both calls: if it is 10 s and GetStatus takes 4, the notification has 6 left.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto status = client.GetStatus(ctx);
  if (!status) {
    cancel();
    return errors::Errorf("get status: {}", status.error());
  }
  std::string after = status->status;
  bool recovering = false, notified = false;
  if (status->status == ipc::StatusConnected) {
    auto r = client.NotifyTunnelRecovery(ctx, {trigger});
    if (!r) {
      cancel();
      return errors::Errorf("notify recovery: {}", r.error());
    }
    after = r->status;
    recovering = r->recovering;
    notified = true;
  }
  cancel();
  writeLine(out, base::ObjectWriter()
                     .Set("before", status->status)
                     .Set("after", after)
                     .Set("recovering", recovering)
                     .Set("notified", notified)
                     .Take());
  return {};
}

// A tunnel already disconnected counts as success with stopped false. Any other status, not just
// connected, leads to a stop request.
Error runStopTunnel(ipc::Client& client, std::FILE* out, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto status = client.GetStatus(ctx);
  if (!status) {
    cancel();
    return errors::Errorf("get status: {}", status.error());
  }
  if (status->status == ipc::StatusDisconnected) {
    cancel();
    writeLine(out, base::ObjectWriter()
                       .Set("before", ipc::StatusDisconnected)
                       .Set("after", ipc::StatusDisconnected)
                       .Set("stopped", false)
                       .Take());
    return {};
  }
  // The attempt id comes from the status just read, so the request names the attempt that status
  // described.
  auto stopped = client.StopTunnel(ctx, {status->attemptId, "acceptance-recover"});
  cancel();
  if (!stopped) return errors::Errorf("stop tunnel: {}", stopped.error());
  writeLine(out,
            base::ObjectWriter().Set("before", status->status).Set("after", stopped->status).Set("stopped", true).Take());
  return {};
}

// The accepted spellings are lower case, so "ON" is refused before a request is sent. The mode is
// passed on unchecked.
Error runKillSwitch(const std::shared_ptr<ipc::Transport>& transport, const std::string& value,
                    const std::string& mode, std::FILE* out, base::Duration limit) {
  bool enabled;
  if (value == "on" || value == "1" || value == "true") {
    enabled = true;
  } else if (value == "off" || value == "0" || value == "false") {
    enabled = false;
  } else {
    return errors::New("-kill-switch must be on or off");
  }
  ipc::ApplyKillSwitchParams p;
  p.enabled = enabled;
  p.mode = mode;
  // The request itself, not the pipe client's call: its decoding cannot tell a member the
  // answer lacks from one that is false or empty.
  ipc::Client client(transport);
  auto req = ipc::NewRequest(client.requestID(), ipc::method::ApplyKillSwitch, p);
  if (!req) return req.error();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto resp = transport->RoundTrip(ctx, *req);
  cancel();
  if (!resp) return errors::Errorf("apply kill switch: {}", resp.error());
  ipc::ApplyKillSwitchResult r;
  if (Error e = ipc::DecodeResult(*resp, r)) return errors::Errorf("apply kill switch: {}", e);
  // Looks at the raw result beside the decoded one: an answer of {"enabled":true} is refused
  // because it lacks the mode, where r alone would show just an empty string.
  const bool complete = resp->result && resp->result->is_object() && resp->result->contains("enabled") &&
                        resp->result->contains("mode");
  if (!complete) {
    return errors::Errorf("apply kill switch: the service's answer does not say what it applied: {}",
                          resp->result ? base::Dump(*resp->result) : std::string("no result"));
  }
  // Prints the service's answer, not the values requested, which may differ.
  std::fprintf(out, "kill switch applied: enabled=%s mode=%s\n", r.enabled ? "true" : "false", r.mode.c_str());
  std::fflush(out);
  return {};
}

base::Result<std::string> configurationText(const std::string& serverJSON, const std::string& mode) {
  api::ServerInfo server;
  if (Error e = api::DecodeServerInfo(serverJSON, server)) return base::Fail(e);
  auto conn = config::FromServerInfo(server);
  if (!conn) return base::Fail(conn.error());
  routing::ConfigBuilder rb;
  rb.Mode = mode;
  rb.Templates = routing::BuiltInTemplates();
  rb.SelectedTemplateID = std::string(routing::DefaultTemplateID);
  // Build returns the document as text; it is parsed again below so that it can be written out
  // indented.
  auto doc = config::ProxyCoreBuilder{}.Build(*conn, rb.Build());
  if (!doc) return base::Fail(doc.error());
  auto tree = base::Parse(*doc);
  if (!tree) return base::Fail(tree.error());
  // The structural characters of JSON hold none of the three, so every one is inside a string.
  std::string text;
  for (char c : base::DumpIndent(*tree)) {
    switch (c) {
      case '<': text += "\\u003c"; break;
      case '>': text += "\\u003e"; break;
      case '&': text += "\\u0026"; break;
      default: text += c;
    }
  }
  text += '\n';
  return text;
}

// The text is complete before the output is opened, so an unreadable or invalid server file leaves
// an existing output file untouched.
Error run(const std::string& serverPath, const std::string& outPath, const std::string& mode, std::FILE* out) {
  if (serverPath.empty()) return errors::New("-server is required");
  auto raw = base::ReadFile(serverPath);
  if (!raw) return raw.error();
  auto text = configurationText(*raw, mode);
  if (!text) return text.error();
  if (!outPath.empty()) return writeOwnerOnly(outPath, *text);
  std::fputs(text->c_str(), out);
  std::fflush(out);
  return {};
}

// When several actions are given, the first in the order of the chain below wins: -stop-tunnel
// with -smoke stops the tunnel and runs no smoke test. Building a configuration is the fallback,
// which is why a missing -server is reported there and not during parsing.
int Run(std::span<const std::string> args, const ConsoleEnv& env) {
  cli::FlagSet flags("ormel-config");
  flags.StopAtFirstNonFlag(true);
  std::string* server = flags.String("server", "", "Path to ServerInfo JSON");
  std::string* outPath = flags.String("out", "", "Output ProxyCore config path; stdout when empty");
  std::string* mode = flags.String("mode", "rules", "Routing mode: global, direct, rules");
  std::string* killSwitch = flags.String("kill-switch", "", "Apply kill switch over service IPC: on or off");
  std::string* killSwitchMode = flags.String("kill-switch-mode", "disconnected", "Kill switch mode for service IPC");
  bool* smoke = flags.Bool("smoke", false,
                           "Post-install smoke test: config, guest session, grouped, connect through the installed "
                           "service, probe, disconnect");
  int* smokeHold =
      flags.Int("smoke-hold", 3, "With -smoke: seconds to keep the tunnel up after connecting (default 3, max 30)");
  std::string* smokeNode =
      flags.String("smoke-node", "", "With -smoke: node id of the server to connect in place of the quick-connect one");
  bool* stopTunnel = flags.Bool(
      "stop-tunnel", false,
      "Acceptance recovery: stop the tunnel over service IPC when it is not disconnected; prints JSON");
  std::string* notifyRecovery =
      flags.String("notify-recovery", "",
                   "Acceptance screenshots: tell the service the tunnel stalled (tunnel_lost or stalled) so the "
                   "home page shows the recovery state; prints JSON");
  if (auto code = cli::ParseOrExit(flags, args, env.out, env.err)) return *code;

  auto fail = [&](const Error& e, std::string_view prefix = {}) {
    // Not "%.*s": an empty prefix's data() may be null, which printf may not be given.
    const std::string line = std::string(prefix) + e.Message() + "\n";
    std::fputs(line.c_str(), env.err);
    return 1;
  };
  // A transport supplied in env takes the place of the named pipe, for the kill switch as well as
  // for the client.
  auto transport = [&]() -> std::shared_ptr<ipc::Transport> {
    return env.transport ? env.transport : std::make_shared<ipc::NamedPipeTransport>();
  };
  auto client = [&] { return ipc::Client(transport()); };
  Error err;
  if (!notifyRecovery->empty()) {
    // Needs a name because runNotifyRecovery takes a non-const reference, which cannot bind to a
    // temporary.
    auto c = client();
    err = runNotifyRecovery(c, *notifyRecovery, env.out, env.serviceLimit);
  } else if (*stopTunnel) {
    auto c = client();
    err = runStopTunnel(c, env.out, env.serviceLimit);
  } else if (*smoke) {
    // A smoke function set in env replaces runSmoke and gets the same hold time and node.
    err = env.smoke ? env.smoke(*smokeHold, *smokeNode)
                    : runSmoke(*smokeHold, SmokeEnv{.out = env.out, .node = *smokeNode});
    if (err) return fail(err, "smoke failed: ");
    return 0;
  } else if (!killSwitch->empty()) {
    err = runKillSwitch(transport(), *killSwitch, *killSwitchMode, env.out, env.killSwitchLimit);
  } else {
    err = run(*server, *outPath, *mode, env.out);
  }
  return err ? fail(err) : 0;
}

}  // namespace ormel::configtool
