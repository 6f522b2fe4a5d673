#pragma once
// Keeps the tray icon registered and showing the desired image: the adapter applies the desired
// key once the shell reports the icon added, and after a failed add or update retries the
// registration through a list of delays.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/platform/tray.h"

namespace ormel::desktop {

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Asks the shell to register the icon again; true when it says it is registered.
  virtual bool Register() = 0;
  virtual void SetIcon(const std::string& key) = 0;
};

// The host over the shell's tray: the built-in image of the key at the system's small-icon
// width (16 when the system does not say).
class WebShellTrayHost final : public TrayHost {
 public:
  using Log = std::function<void(const std::string&)>;
  WebShellTrayHost(std::shared_ptr<platform::Tray> tray, Log log);
  bool Register() override;
  void SetIcon(const std::string& key) override;

 private:
  std::shared_ptr<platform::Tray> tray_;
  Log log_;
};

class TrayAdapter {
 public:
  // A diagnostic: level, event, fields.
  using Record = std::function<void(const std::string& level, const std::string& event, const base::Json& fields)>;
  // Sleeps d; false when the adapter is closing (the retry run ends).
  using Sleep = std::function<bool(std::chrono::nanoseconds d)>;

  TrayAdapter(TrayHost& host, Record record, std::vector<std::chrono::nanoseconds> delays, Sleep sleep);
  ~TrayAdapter();
  TrayAdapter(const TrayAdapter&) = delete;
  TrayAdapter& operator=(const TrayAdapter&) = delete;

  // The desired key; applied by the loop once the icon is registered.
  void SetIcon(const std::string& key);
  // Gives the desired key to the host at once, before the icon is registered.
  void Prime();
  void OnRegistration(const platform::TrayRegistration& r);
  // Ends the loop and waits for it and any retry run.
  void Close();

  bool Ready() const;
  bool Retrying() const;
  std::string Applied() const;

 private:
  void applyLoop();
  void retry();
  void kick();

  TrayHost& host_;
  Record record_;
  std::vector<std::chrono::nanoseconds> delays_;
  Sleep sleep_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false;  // the queue with room for one
  bool closed_ = false;
  std::string desired_, applied_;
  bool ready_ = false, retrying_ = false;
  base::TaskGroup tasks_;
};

// The delays of the program's adapter: 1, 2, 5, 10 and 30 s.
std::vector<std::chrono::nanoseconds> TrayRetryDelays();

}  // namespace ormel::desktop
