// The Linux form of the WireGuard driver over wireguard-go (see wireguard.h).

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/platform/job.h"
#include "internal/platform/linux/netlink_linux.h"
#include "internal/platform/linux/wireguard_uapi.h"
#include "internal/platform/wireguard.h"

namespace ormel::platform {

namespace errors = base::errors;
using base::Error;
using base::Result;

// Drops the bytes that may not stand in an interface name and cuts the rest to 15, as IFNAMSIZ is
// 16 with the final zero. "My VPN: Home/Office 1" becomes "MyVPNHomeOffice": the space, colon and
// slash go, then the 16th byte, "1". The result can be empty, which interfaceName refuses.
std::string LinuxInterfaceName(std::string_view adapter_name) {
  std::string out;
  for (char c : adapter_name) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and would be
    // dropped as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '/' || c == ':') continue;
    out += c;
  }
  if (out.size() > IFNAMSIZ - 1) out.resize(IFNAMSIZ - 1);
  return out;
}

namespace {

constexpr base::Duration kUapiTimeout = std::chrono::seconds(5);
constexpr auto kTermGrace = std::chrono::seconds(3);

Error linkUp(uint32_t index, bool up) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  ifi.ifi_flags = up ? IFF_UP : 0;
  // The change mask limits the request to IFF_UP, so the link's other flags keep their values.
  ifi.ifi_change = IFF_UP;
  linuxnet::Message m(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  if (int e = m.Send()) return linuxnet::SysError("set link state", e);
  return {};
}

Error linkDelete(uint32_t index) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  linuxnet::Message m(RTM_DELLINK, 0, &ifi, sizeof ifi);
  int e = m.Send();
  // ENODEV means the interface is already gone, which is the result wanted.
  if (e && e != ENODEV) return linuxnet::SysError("delete link", e);
  return {};
}

// Waits, on the clock, until the interface is gone or the time is up.
bool waitGone(const std::string& ifname, const base::Clock& clock, base::Duration limit) {
  const auto until = clock.Now().Add(limit);
  while (::if_nametoindex(ifname.c_str()) != 0) {
    // The time is checked after the lookup, so an interface that is already gone gives true even
    // with a limit of 0.
    if (clock.Now().After(until)) return false;
    (void)clock.Sleep(base::Background(), std::chrono::milliseconds(10));
  }
  return true;
}

// What both kinds of handle share: the interface, its socket and the closed state.
class adapterBase : public WireGuardAdapter {
 public:
  adapterBase(std::string ifname, std::filesystem::path socket, uint32_t index)
      : ifname_(std::move(ifname)), socket_(std::move(socket)), index_(index) {}

  Error SetConfiguration(const WireGuardInterfaceBlock& block) override {
    if (closed()) return ErrWireGuardAdapterClosed;
    if (Error e = uapi::Set(socket_, block, kUapiTimeout)) return errors::Errorf("{}: {}", ifname_, e);
    return {};
  }

  Result<WireGuardInterfaceBlock> GetConfiguration() override {
    if (closed()) return base::Fail(ErrWireGuardAdapterClosed);
    auto r = uapi::Get(socket_, kUapiTimeout);
    if (!r) return base::Fail(errors::Errorf("{}: {}", ifname_, r.error()));
    return r;
  }

  // On Linux the interface index stands in for the LUID. It is 0 for a leftover of which
  // OpenAdapter found just the socket.
  uint64_t LUID() const override { return index_; }

  Error SetAdapterState(bool up) override {
    if (closed()) return ErrWireGuardAdapterClosed;
    return linkUp(index_, up);
  }

 protected:
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // True for the one call that closes.
  bool beginClose() {
    // Test and set happen under one lock, so of an explicit Close, a concurrent one and the
    // destructor's, a single call does the work. The others return no error, and a Close that
    // failed is not tried again.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    return true;
  }

  const std::string ifname_;
  const std::filesystem::path socket_;
  const uint32_t index_;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
};

// An adapter this driver started: wireguard-go runs in a job for as long as the handle is
// open, and dies with the service.
class ownAdapter final : public adapterBase {
 public:
  ownAdapter(std::string ifname, std::filesystem::path socket, uint32_t index, JobProcess proc, std::jthread waiter,
             base::Signal exited)
      : adapterBase(std::move(ifname), std::move(socket), index),
        proc_(std::move(proc)),
        waiter_(std::move(waiter)),
        exited_(std::move(exited)) {}
  // Close is called here rather than in the base destructor, because by then proc_, waiter_ and
  // exited_ would be destroyed.
  ~ownAdapter() override { (void)Close(); }

  Error Close() override {
    if (!beginClose()) return {};
    // wireguard-go removes its interface and socket on SIGTERM; one that does not leave in
    // time is killed with its job, and what it left is removed here.
    (void)proc_.process->SignalGroup(SIGTERM);
    // The waiter returns once the process has ended, so a process that ignores SIGTERM has to be
    // killed through its job before the join, which would otherwise block.
    if (!exited_.WaitFor(kTermGrace)) proc_.job->Close();
    if (waiter_.joinable()) waiter_.join();
    proc_.job->Close();
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
    // Deletes the interface just when the name still leads to the index recorded at creation. If
    // it is gone the lookup gives 0, which CreateAdapter does not accept as an index, and a new
    // interface under the same name has another index and is left alone.
    if (::if_nametoindex(ifname_.c_str()) == index_) return linkDelete(index_);
    return {};
  }

 private:
  JobProcess proc_;
  std::jthread waiter_;
  base::Signal exited_;
};

// What an earlier run left: closing removes it.
class leftoverAdapter final : public adapterBase {
 public:
  leftoverAdapter(std::string ifname, std::filesystem::path socket, uint32_t index, const base::Clock& clock)
      : adapterBase(std::move(ifname), std::move(socket), index), clock_(clock) {}
  ~leftoverAdapter() override { (void)Close(); }

  Error Close() override {
    if (!beginClose()) return {};
    // Removing the socket makes a running wireguard-go leave; deleting the interface covers
    // one whose socket was lost.
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
    // The name is looked up again instead of using index_, which is 0 if the interface was missing
    // when the handle was opened, and out of date if it was recreated since.
    uint32_t index = ::if_nametoindex(ifname_.c_str());
    if (index != 0) {
      if (Error e = linkDelete(index)) return errors::Errorf("remove leftover {}: {}", ifname_, e);
      // An error here tells the caller that the name is still taken, in which case CreateAdapter
      // would refuse it.
      if (!waitGone(ifname_, clock_, std::chrono::seconds(3))) {
        return errors::New(fmt::format("remove leftover {}: interface still present", ifname_));
      }
    }
    return {};
  }

 private:
  // Held by reference, so the clock has to outlive this handle.
  const base::Clock& clock_;
};

class wireguardGoDriver final : public WireGuardDriver {
 public:
  explicit wireguardGoDriver(WireGuardGoOptions o) : o_(std::move(o)) {
    if (!o_.jobs) o_.jobs = NewLinuxJobObjects();
  }

  Result<std::shared_ptr<WireGuardAdapter>> OpenAdapter(std::string_view name) override {
    auto ifname = interfaceName(name);
    if (!ifname) return base::Fail(ifname.error());
    const auto socket = socketOf(*ifname);
    std::error_code ec;
    const bool has_socket = std::filesystem::exists(socket, ec);
    const uint32_t index = ::if_nametoindex(ifname->c_str());
    // Either trace is enough: a socket without an interface, or an interface without a socket,
    // still gives a handle whose Close cleans up.
    if (!has_socket && index == 0) return base::Fail(ErrWireGuardAdapterNotFound);
    return std::shared_ptr<WireGuardAdapter>(std::make_shared<leftoverAdapter>(*ifname, socket, index, *o_.clock));
  }

  // Starts wireguard-go, waits for its control socket and returns the adapter with its link
  // already up. The tunnel type and GUID arguments are not used here.
  Result<std::shared_ptr<WireGuardAdapter>> CreateAdapter(std::string_view name, std::string_view,
                                                          const AdapterGUID&) override {
    auto ifname = interfaceName(name);
    if (!ifname) return base::Fail(ifname.error());
    const auto socket = socketOf(*ifname);
    // An existing interface or an answering socket is not taken over; the caller has to open and
    // close the leftover first. After this test, a socket file still there is a dead one and can
    // be removed.
    if (::if_nametoindex(ifname->c_str()) != 0 || uapi::Listening(socket)) {
      return base::Fail(errors::New(fmt::format("interface {} already exists", *ifname)));
    }
    std::error_code stale;
    std::filesystem::remove(socket, stale);  // nobody listens on it

    // Shared with both output callbacks, which can still be called after this function has
    // returned.
    auto tail = std::make_shared<lineTail>();
    base::ProcessOptions po;
    po.std_out = base::Output::Lines([tail](std::string_view l) { tail->add(l); });
    po.std_err = base::Output::Lines([tail](std::string_view l) { tail->add(l); });
    // With -f wireguard-go stays in the foreground, so the process started here is the one that is
    // waited for, signalled and held by the job. Without it, the program would go on in a separate
    // background process.
    auto proc = StartInJob(*o_.jobs, {o_.program.string(), "-f", *ifname}, po, "wireguard-go");
    if (!proc) return base::Fail(proc.error());
    std::shared_ptr<base::Process> p = proc->process;
    base::Signal exited;
    // The thread holds its own reference to the process, since proc is moved into the adapter
    // later. Copies of the signal share one state: the waiter fires its copy, and the loop below
    // and ownAdapter see it in theirs.
    std::jthread waiter([p, exited] {
      (void)p->Wait();
      exited.Fire();
    });
    std::error_code ec;
    auto fail = [&](Error e) -> Result<std::shared_ptr<WireGuardAdapter>> {
      // The job is closed before the join, because the waiter blocks until the process has ended.
      // The socket is removed after that, when the process can no longer create it.
      proc->job->Close();
      waiter.join();
      std::filesystem::remove(socket, ec);
      return base::Fail(e);
    };
    // wireguard-go opens its control socket once the interface exists.
    const auto until = o_.clock->Now().Add(o_.socket_wait);
    for (;;) {
      // Tested first, so a process that died is reported at once with its last output instead of
      // as a timeout.
      if (exited.Fired()) {
        return fail(errors::New(fmt::format("wireguard-go exited before its control socket opened: {}", tail->text())));
      }
      // Comes before the time check, so a socket that opened during the last sleep still counts.
      if (uapi::Listening(socket)) break;
      if (o_.clock->Now().After(until)) {
        return fail(errors::New(fmt::format("wireguard-go: no control socket {} after {}", socket.string(),
                                            base::FormatDuration(o_.socket_wait))));
      }
      (void)o_.clock->Sleep(base::Background(), std::chrono::milliseconds(10));
    }
    const uint32_t index = ::if_nametoindex(ifname->c_str());
    if (index == 0) return fail(errors::New(fmt::format("wireguard-go: interface {} missing", *ifname)));
    if (Error e = linkUp(index, true)) return fail(errors::Errorf("{}: {}", *ifname, e));
    // From here on the adapter owns the process, its job and the waiter thread, and its Close ends
    // them.
    return std::shared_ptr<WireGuardAdapter>(std::make_shared<ownAdapter>(
        *ifname, socket, index, std::move(*proc), std::move(waiter), exited));
  }

  Result<std::string> RunningDriverVersion() override {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5), o_.clock);
    auto r = base::Run(ctx, {o_.program.string(), "--version"});
    cancel();
    if (!r) return base::Fail(r.error());
    // "wireguard-go v0.0.20220316" on the first line.
    auto words = base::Fields(base::Split(r->std_out, "\n")[0]);
    if (words.size() < 2 || r->exit_code != 0) return base::Fail(errors::New("wireguard-go --version: no version"));
    // The second word is the version: "v0.0.20220316" is returned as "0.0.20220316".
    std::string v = words[1];
    if (v.starts_with("v")) v.erase(0, 1);
    return v;
  }

 private:
  // The last few lines wireguard-go wrote, for the error when it fails to start.
  struct lineTail {
    // Output callbacks add lines while the thread in CreateAdapter may be reading them through
    // text().
    std::mutex mu;
    std::deque<std::string> lines;
    void add(std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      // Keeps the newest three: after a, b, c and d, text() gives "b | c | d".
      if (lines.size() > 3) lines.pop_front();
    }
    std::string text() {
      std::lock_guard lock(mu);
      std::vector<std::string> v(lines.begin(), lines.end());
      return v.empty() ? "no output" : base::Join(v, " | ");
    }
  };

  Result<std::string> interfaceName(std::string_view name) const {
    // A configured interface_name takes precedence over the adapter's name and is used exactly as
    // written.
    std::string n = o_.interface_name.empty() ? LinuxInterfaceName(name) : o_.interface_name;
    // A configured name that cleaning would change is refused, not repaired: "wg 0" fails because
    // it would become "wg0", while an adapter called "wg 0" simply gets "wg0". The names "." and
    // ".." pass the cleaning but are not valid for an interface.
    if (n.empty() || n.size() > IFNAMSIZ - 1 || n != LinuxInterfaceName(n) || n == "." || n == "..") {
      return base::Fail(errors::New("invalid interface name " + base::Quote(n)));
    }
    return n;
  }
  // OpenAdapter and CreateAdapter both take the path from here, so a later run finds the socket of
  // an earlier one. interfaceName has already ruled out slashes, which keeps the file inside
  // socket_dir.
  std::filesystem::path socketOf(const std::string& ifname) const { return o_.socket_dir / (ifname + ".sock"); }

  WireGuardGoOptions o_;
};

}  // namespace

std::shared_ptr<WireGuardDriver> NewWireGuardGoDriver(WireGuardGoOptions opts) {
  return std::make_shared<wireguardGoDriver>(std::move(opts));
}

}  // namespace ormel::platform
