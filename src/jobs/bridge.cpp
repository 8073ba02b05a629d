// The bridge supervisor's operations on the real process, files and process table, and the
// watchdog rules over them.
#include "jobs/bridge.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "platform/proc.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolvane::jobs {

namespace {

constexpr std::string_view kModule = "tolvane_core::jobs::bridge";
constexpr double kFailureWindow = 3600.0;
constexpr std::size_t kGiveUpAfter = 2;  // more failures than this within the window
const std::string kTitle = "WhatsApp";

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// "<path>.1", the log's copy at rotation.
fs::path backup_of(fs::path path) {
    path += ".1";
    return path;
}

// The bridge's log shows the QR code that links a device to the account: one that stays
// readable by others (a file system that refuses changes of mode) is used all the same, with
// a warning.
void warn_kept_mode(const fs::path& file, const std::error_code& error) {
    log::warn(kModule, "WhatsApp bridge: " + util::not_private_text("log", file, error));
}

// Whether what `fd` holds from byte `offset` on contains a QR prompt; on success `offset` moves
// past what was read, on a failure it stays and the answer is false. The bytes are looked at a
// buffer at a time, never held whole: a bridge that writes a lot between two steps must not
// grow the daemon's memory. The markers are ASCII, which no UTF-8 sequence, valid or not, can
// hold a part of, so the raw bytes are searched; the last bytes of each buffer are kept for a
// marker that spans two reads.
bool scan_for_qr(int fd, std::uint64_t& offset) {
    constexpr std::size_t kKeep = 3;  // "Scan" less one byte
    constexpr std::size_t kChunk = 65536;
    char buf[kKeep + kChunk];
    std::size_t kept = 0;
    std::uint64_t read_total = 0;
    bool found = false;
    while (true) {
        ssize_t n = ::pread(fd, buf + kept, kChunk, static_cast<off_t>(offset + read_total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        read_total += static_cast<std::uint64_t>(n);
        const std::string_view text(buf, kept + static_cast<std::size_t>(n));
        if (text.find("QR") != std::string_view::npos ||
            text.find("Scan") != std::string_view::npos)
            found = true;
        kept = std::min(kKeep, text.size());
        std::memmove(buf, text.data() + text.size() - kept, kept);
    }
    offset += read_total;
    return found;
}

// Writes the flag file: only to a regular file of its own, so that a link there is not written
// through and a FIFO never holds the step. Something else at its name (a link, also one that
// leads nowhere, a FIFO, an empty folder) gives way to a new file: the flag must stand, or the
// next step, finding none, would start the bridge again, meet the same prompt and tell the user
// once more, every other step. A folder that holds something is left alone; it stands as the
// flag all the same. A failure is ignored.
void raise_flag(const fs::path& flag_file) {
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC;
    auto flag = util::open_regular(flag_file, flags, 0644);
    const bool not_a_file = flag.error == std::errc::too_many_symbolic_link_levels ||
                            flag.error == util::not_a_regular_file() ||
                            flag.error == std::errc::is_a_directory;
    if (not_a_file) {
        std::error_code ec;
        if (fs::remove(flag_file, ec)) flag = util::open_regular(flag_file, flags, 0644);
    }
    if (flag.fd < 0) return;
    [[maybe_unused]] auto n = ::write(flag.fd, "qr", 2);
    ::close(flag.fd);
}

// Ends a child we own: kill unless already ended, then reap. Errors are of no interest.
void end_child(platform::Child& child) {
    try {
        if (!child.try_wait()) {
            child.kill();
            child.wait();
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string_view action_name(BridgeAction action) {
    switch (action) {
        case BridgeAction::Running:
            return "Running";
        case BridgeAction::NotLinked:
            return "NotLinked";
        case BridgeAction::NeedsHuman:
            return "NeedsHuman";
        case BridgeAction::Started:
            return "Started";
        case BridgeAction::StartedNeedsQr:
            return "StartedNeedsQr";
        case BridgeAction::StartFailed:
            return "StartFailed";
        case BridgeAction::NoBinary:
            return "NoBinary";
        case BridgeAction::GaveUp:
            return "GaveUp";
        case BridgeAction::BackingOff:
            return "BackingOff";
    }
    return "?";
}

bool action_is_recorded(BridgeAction action) {
    return action == BridgeAction::Started || action == BridgeAction::StartedNeedsQr ||
           action == BridgeAction::StartFailed || action == BridgeAction::GaveUp;
}

SystemBridge::SystemBridge(const config::Paths& paths, ProcessTable process_table)
    : bridge_dir_(config::whatsapp_bridge(paths)),
      log_(paths.logs / "bridge.log"),
      process_table_(std::move(process_table)) {
    // Logs an earlier version left readable hold the QR code too. A bridge found running (the
    // usual state after an upgrade) is never started here, so they are fixed now, not at start.
    for (const auto& file : {log_, backup_of(log_)}) {
        if (auto error = util::make_private(file)) warn_kept_mode(file, error);
    }
}

SystemBridge::~SystemBridge() {
    std::lock_guard lock(child_mutex_);
    if (child_) child_->set_kill_on_drop(false);
}

fs::path SystemBridge::flag_file(const config::Paths& paths) {
    return paths.app_dir / "bridge-needs-qr";
}

bool SystemBridge::own_alive() {
    std::lock_guard lock(child_mutex_);
    if (!child_) return false;
    try {
        if (!child_->try_wait()) return true;
    } catch (const std::exception&) {
    }
    child_.reset();
    return false;
}

bool SystemBridge::running() {
    if (own_alive()) return true;
    // A bridge started by the user or the desktop application counts too, but only one of the
    // daemon's own user: another account's bridge on the same machine keeps that account's
    // link, and taken for ours it would keep ours from starting and take down our flag.
    const unsigned uid = ::getuid();
    for (const auto& process : process_table_()) {
        if (process.uid == uid &&
            text::lower(text::to_valid_utf8(process.name)).starts_with("whatsapp-bridge"))
            return true;
    }
    return false;
}

bool SystemBridge::linked() {
    return present(bridge_dir_ / "store" / "whatsapp.db");
}

bool SystemBridge::can_start() {
    const fs::path exe = bridge_dir_ / "whatsapp-bridge";
    if (present(exe)) return true;
    if (!missing_logged_.exchange(true)) {
        log::info(kModule, fmt::format("WhatsApp bridge: {} not found, no automatic start",
                                       text::to_valid_utf8(exe.native())));
    }
    return false;
}

std::optional<std::string> SystemBridge::start() {
    const auto folder = util::create_private_folder(log_.parent_path());
    if (folder.error) return folder.error.message();
    if (folder.mode_error) {
        log::warn(kModule,
                  "WhatsApp bridge: " +
                      util::not_private_text("log folder", log_.parent_path(), folder.mode_error));
    }

    // End the previous child, if any.
    {
        std::lock_guard lock(child_mutex_);
        if (child_) {
            end_child(*child_);
            child_.reset();
        }
    }

    // Each start begins with an empty log, so an old QR prompt is never taken for a new one.
    // The log shows the QR code that links a device to the account: owner only, like core.log.
    // It is a new file, not the old one emptied, so that a descriptor opened while an earlier
    // version left the old one readable never reads what this bridge writes. A file system may
    // show it readable by others whatever its creation asked: made private then, and when it
    // still shows so, the bridge starts all the same and the log says that it does.
    std::error_code ec;
    fs::remove(log_, ec);
    if (ec) return ec.message();
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::generic_category().message(errno);
    if (auto error = util::make_private(fd)) warn_kept_mode(log_, error);
    ::close(fd);

    platform::ChildCommand cmd;
    cmd.program = (bridge_dir_ / "whatsapp-bridge").string();
    cmd.cwd = bridge_dir_;
    cmd.out = platform::Stdio::append_to(log_);
    cmd.err = platform::Stdio::append_to(log_);
    cmd.kill_on_drop = false;  // the bridge outlives the daemon
    std::string error;
    auto child = platform::Child::spawn(cmd, error);
    if (!child) return error;

    {
        std::lock_guard lock(qr_mutex_);
        qr_offset_ = 0;
        qr_seen_ = false;
    }
    std::lock_guard lock(child_mutex_);
    child_ = std::move(child);
    return std::nullopt;
}

bool SystemBridge::poll_qr() {
    if (!own_alive()) return false;
    std::lock_guard lock(qr_mutex_);
    // A prompt that the last rotation found in the log before emptying it counts now.
    const bool seen = std::exchange(qr_seen_, false);
    // Only a regular file at the log's own name is the bridge's output: anything else there
    // shows no prompt, at once (a FIFO would otherwise hold this step, and the watchdog's lock,
    // for good).
    auto log = util::open_regular(log_, O_RDONLY);
    if (log.fd < 0) return seen;
    const bool found = scan_for_qr(log.fd, qr_offset_);
    ::close(log.fd);
    return seen || found;
}

void SystemBridge::stop_started() {
    std::lock_guard lock(child_mutex_);
    if (!child_) return;
    child_->kill();
    try {
        child_->wait();
    } catch (const std::exception&) {
    }
    child_.reset();
}

void SystemBridge::rotate_log() {
    std::lock_guard lock(qr_mutex_);
    // What the bridge wrote since the last poll is looked at before the log is emptied: a QR
    // prompt among it would otherwise go to the copy unseen.
    auto look = [this](int fd) {
        if (scan_for_qr(fd, qr_offset_)) qr_seen_ = true;
    };
    if (jobs::rotate_log(log_, bridge_log_limit, look)) qr_offset_ = 0;
}

bool rotate_log(const fs::path& path, std::uint64_t limit,
                const std::function<void(int fd)>& before_emptying) {
    // Only a regular file at the log's own name is rotated, through one descriptor opened
    // without following a link: a symbolic link there is never emptied, copied or changed, so a
    // file elsewhere that it names keeps its content and mode.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) <= limit)
        return false;
    const int fd = util::open_regular(path, O_RDWR).fd;
    if (fd < 0) return false;
    // The log is made private first, so that no moment leaves its content readable by others.
    // The copy is a new file, not the old one overwritten: a descriptor opened on the old one
    // while it was readable must not read the new content. A failed copy is no reason to keep
    // the log growing. Neither is a mode that cannot change: the copy is created private (the
    // umask only narrows that), and the log keeps what it had.
    if (auto error = util::make_private(fd)) warn_kept_mode(path, error);
    const auto copy = util::copy_to_new_file(fd, backup_of(path), 0600);
    if (!copy.error && !util::is_private(copy.mode.bits))
        warn_kept_mode(backup_of(path), copy.mode.error);
    if (before_emptying) before_emptying(fd);
    const bool ok = ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return ok;
}

BridgeAction bridge_tick(BridgeOps& bridge, const fs::path& flag_file, announce::Effects& effects) {
    std::error_code ec;
    if (bridge.poll_qr()) {
        raise_flag(flag_file);
        bridge.stop_started();
        effects.notify(kTitle, i18n::t(effects.lang(), "core.bridge.needs_qr"));
        return BridgeAction::StartedNeedsQr;
    }
    if (bridge.running()) {
        fs::remove(flag_file, ec);
        return BridgeAction::Running;
    }
    if (fs::exists(flag_file, ec) && !ec) return BridgeAction::NeedsHuman;
    if (!bridge.linked()) return BridgeAction::NotLinked;
    if (!bridge.can_start()) return BridgeAction::NoBinary;
    if (auto error = bridge.start()) {
        log::warn(kModule, fmt::format("WhatsApp bridge: could not start: {}", *error));
        return BridgeAction::StartFailed;
    }
    return BridgeAction::Started;
}

BridgeAction watchdog_tick(BridgeOps& bridge, const fs::path& flag_file, announce::Effects& effects,
                           BridgeHealth& health, double now) {
    bridge.rotate_log();

    // Only failures of the last hour count.
    std::erase_if(health.failures, [&](double t) { return now - t >= kFailureWindow; });

    if (health.gave_up) {
        if (!bridge.running()) return BridgeAction::BackingOff;
        health.failures.clear();
        health.restarted = false;
        health.gave_up = false;
    } else {
        // The bridge started at the previous step must still be up.
        bool verify = health.restarted;
        health.restarted = false;
        if (verify && !bridge.running()) health.failures.push_back(now);
        if (health.failures.size() > kGiveUpAfter) {
            health.gave_up = true;
            effects.notify(kTitle, i18n::t(effects.lang(), "core.bridge.failing"));
            return BridgeAction::GaveUp;
        }
    }

    BridgeAction action = bridge_tick(bridge, flag_file, effects);
    if (action == BridgeAction::Started) health.restarted = true;
    if (action == BridgeAction::StartFailed) health.failures.push_back(now);
    return action;
}

}  // namespace tolvane::jobs
