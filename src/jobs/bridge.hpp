// The WhatsApp bridge supervisor: keeps the "whatsapp-bridge" executable of the bridge folder
// running as the daemon's own child, notices in its log when the account must be linked again
// (raising the flag file "bridge-needs-qr" and telling the user), and gives up with a
// notification when restarts keep failing. The scheduler runs one `watchdog_tick` every two
// minutes on a blocking thread; the rules work only through `BridgeOps`, so tests can drive
// them with a fake, while `SystemBridge` acts on the real process, files and process table.
#pragma once

#include "announce/effects.hpp"
#include "config/config.hpp"
#include "platform/child.hpp"
#include "platform/proc.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::jobs {

namespace fs = std::filesystem;

// What the watchdog needs of a bridge.
class BridgeOps {
  public:
    virtual ~BridgeOps() = default;
    virtual bool running() = 0;    // a bridge process of this user is running (ours or not)
    virtual bool linked() = 0;     // an account is linked (its store exists)
    virtual bool can_start() = 0;  // the executable exists
    // Starts the bridge as our own child; the operating system's error text on failure.
    virtual std::optional<std::string> start() = 0;
    virtual bool poll_qr() = 0;       // our own bridge asked for a QR scan since the last look
    virtual void stop_started() = 0;  // stops our own bridge child, if any
    virtual void rotate_log() = 0;    // keeps the bridge's log small
};

// The outcome of one watchdog step. The names are the payloads of "bridge" event rows.
enum class BridgeAction : std::uint8_t {
    Running,
    NotLinked,
    NeedsHuman,
    Started,
    StartedNeedsQr,
    StartFailed,
    NoBinary,
    GaveUp,
    BackingOff,
};
std::string_view action_name(BridgeAction action);
// Whether the scheduler records the action as a "bridge" event row.
bool action_is_recorded(BridgeAction action);

// The watchdog's memory between steps (held by the scheduler behind a mutex).
struct BridgeHealth {
    std::vector<double> failures;  // steady-clock seconds of failed starts in the last hour
    bool restarted = false;        // the previous step started the bridge
    bool gave_up = false;          // given up until a bridge runs again
};

inline constexpr std::uint64_t bridge_log_limit = 5u * 1024 * 1024;

// The real bridge: its folder, its log, and the child this daemon started. The log, made anew
// at each start, is readable by its owner only (it shows the QR code that links an account);
// the log and its copy left by an earlier version are made so when the supervisor is built.
class SystemBridge : public BridgeOps {
  public:
    // The process table that `running` reads: the system's, or a fake one in tests.
    using ProcessTable = std::function<std::vector<platform::ProcessEntry>()>;

    explicit SystemBridge(const config::Paths& paths,
                          ProcessTable process_table = platform::processes);
    // The child is deliberately left running when the supervisor goes away.
    ~SystemBridge() override;

    // app_dir/bridge-needs-qr.
    static fs::path flag_file(const config::Paths& paths);
    // Whether our own child still runs; an ended child is reaped and forgotten.
    bool own_alive();

    bool running() override;
    bool linked() override;
    bool can_start() override;
    std::optional<std::string> start() override;
    bool poll_qr() override;
    void stop_started() override;
    void rotate_log() override;

    const fs::path& bridge_dir() const { return bridge_dir_; }
    const fs::path& log_path() const { return log_; }

  private:
    fs::path bridge_dir_;
    fs::path log_;
    ProcessTable process_table_;
    std::mutex child_mutex_;
    std::optional<platform::Child> child_;
    std::mutex qr_mutex_;
    std::uint64_t qr_offset_ = 0;
    bool qr_seen_ = false;  // the last rotation found a prompt that no poll has reported yet
    std::atomic<bool> missing_logged_{false};
};

// When `path` is a regular file larger than `limit` bytes: copies it to "<path>.1" (a new file
// in place of the old copy) and empties it, both left readable by their owner only. Returns
// whether it was emptied. A symbolic link at either name is never followed. `before_emptying`,
// when given, sees a descriptor of the log, open for reading, just before it is emptied.
bool rotate_log(const fs::path& path, std::uint64_t limit,
                const std::function<void(int fd)>& before_emptying = {});

// One decision on the bridge: QR prompt, running, flag raised, not linked, no binary, start.
BridgeAction bridge_tick(BridgeOps& bridge, const fs::path& flag_file, announce::Effects& effects);

// One watchdog step at `now` (seconds on the steady clock): log rotation, failure bookkeeping
// within the last hour, giving up after the third failure, then `bridge_tick`.
BridgeAction watchdog_tick(BridgeOps& bridge, const fs::path& flag_file, announce::Effects& effects,
                           BridgeHealth& health, double now);

}  // namespace tolvane::jobs
