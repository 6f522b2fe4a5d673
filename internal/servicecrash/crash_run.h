#pragma once
// Crash-run records. While a process runs it keeps a run marker (its process identifier and
// start time) and a crash file that receives its fatal error output only (it stays empty
// while nothing fatal happens); a normal stop removes both. Files left behind by a process that is gone are the evidence of an abnormal end,
// and the tail of the crash file says why. Several processes share one record folder
// without a lock: exclusive creation and renames keep them apart.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/errors.h"

namespace ormel::servicecrash {

// "service crash directory unavailable"
extern const base::Error ErrNoCrashDirectory;
// "service exit claim directory unavailable"
extern const base::Error ErrNoClaimDirectory;

// The fatal output in a crash file: a headline that begins with one of the two markers,
//
//   uncaught exception: std::runtime_error: injected fault
//   fatal signal 11 (SIGSEGV)
//
// then the failing thread's stack: a header line, per frame a call line (a name, "??" when
// none is known yet, then "(...)") and a tab-indented location line, innermost first; the
// outermost frame, the call that started the thread, is written as "started by <call line>".
// A stack deeper than a record holds keeps its innermost and outermost frames with a line
// "... <n> frames left out" between them.
//
// The process writes each place raw, as the module's path, ":0" (no line known) and the
// offset of the address in the module; the address is a return address except in the frame
// marked " (faulting instruction)". The names a module exports are written meanwhile. After
// the frames comes one line per module with its build id, so a reader names them only from
// the very file that ran:
//
//   thread 4242 [running]:
//   ??(...)
//   	/opt/Koravi VPN/KoraviVPN:0 +0x1a2b3 (faulting instruction)
//   started by __libc_start_main(...)
//   	/usr/lib/x86_64-linux-gnu/libc.so.6:0 +0x271ca
//   build-id 5f0c2a... /opt/Koravi VPN/KoraviVPN
//   build-id 8d7e11... /usr/lib/x86_64-linux-gnu/libc.so.6
//
// NameFrames (frame_names.h) gives each place whose module it can read (and whose build id,
// when the record has one, is the file's) its symbol as linked and its source file and line, the symbol being looked up at the return address
// less one (the call, not what follows it):
//
//   _ZN5ormel9crashHereEv(...)
//   	/src/internal/ormel/crash.cpp:42 +0x1a2b3
//
// An uncaught exception ends in an abort, so its record is followed by that signal's.
inline constexpr std::string_view kUncaughtExceptionMarker = "uncaught exception: ";
inline constexpr std::string_view kFatalSignalMarker = "fatal signal ";
inline constexpr std::string_view kThreadHeaderPrefix = "thread ";
inline constexpr std::string_view kStartedByPrefix = "started by ";
inline constexpr std::string_view kFaultingSuffix = " (faulting instruction)";
inline constexpr std::string_view kBuildIDPrefix = "build-id ";

// At most this much of a crash file is reported or kept.
inline constexpr size_t kTailBytes = 32'768;
// Dead runs kept in a record folder.
inline constexpr size_t kKeepDeadRuns = 30;
// A claim folder past kClaimsHigh entries is cut back to its kClaimsKeep newest claims.
inline constexpr size_t kClaimsHigh = 256;
inline constexpr size_t kClaimsKeep = 240;

// The service's record folder: <program-data>/Koravi VPN/<channel>/crashes, with the
// program-data folder the platform layer decides (platform::ProgramDataDir).
std::string Directory(std::string_view channel);
// The same under a given program-data folder; an empty one gives "".
std::string Directory(std::string_view programData, std::string_view channel);

// A running record.
class Run {
 public:
  // A missing run: Stop is a success.
  Run() = default;

  const std::string& MarkerPath() const { return markerPath_; }
  const std::string& CrashPath() const { return crashPath_; }

  // Ends the redirection of fatal output, then deletes the marker and the crash file. A
  // missing file is no failure; another failure is returned at once (a failed redirection
  // end keeps both files, a failed marker deletion keeps the crash file).
  base::Error Stop();

 private:
  friend base::Result<Run> Begin(const std::string& dir, const base::Clock& clock);
  std::string markerPath_;
  std::string crashPath_;
  uint64_t redirect_ = 0;
};

// Prunes earlier runs, writes this process's marker and crash file, and redirects the
// process's fatal error output into the crash file. Never leaves a half-made run.
base::Result<Run> Begin(const std::string& dir, const base::Clock& clock = base::RealClock());

// One collected dead run.
struct Exit {
  // The run's marker file name, for ReleaseClaim and RemoveRun.
  std::string Marker;
  // "crash" when the crash file's tail is not empty, otherwise "unknown".
  std::string Reason;
  // The last kTailBytes of the crash file at most, as valid UTF-8.
  std::string Tail;
};

struct ConsumeResult {
  std::vector<Exit> exits;
  // A failure to list the record folder or to claim a run; the runs claimed before it are
  // still in exits, so they are not lost.
  base::Error err;
};

// Every dead run in dir that this claim folder has not collected before, in order of start.
// The runs' files stay; only pruning removes them.
ConsumeResult Consume(const std::string& dir, const std::string& claimDir);

// Lets a later Consume with this claim folder collect the run again (a consumer that could
// not pass the run on). A claim already gone is no failure.
base::Error ReleaseClaim(const std::string& claimDir, const Exit& exit);
// Deletes a collected run's marker and crash file (files already gone are no failure).
base::Error RemoveRun(const std::string& dir, const Exit& exit);

// True when dir holds a marker of a live run (or one that cannot be read).
bool HasLiveRun(const std::string& dir);

}  // namespace ormel::servicecrash
