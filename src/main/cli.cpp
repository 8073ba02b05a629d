// The command line: the parser definition with translated help, and the subcommands. `status`
// and `stop` reach a running daemon only through its loopback API; `run` starts the logger and
// hands over to the daemon body; `token` prints (and creates when needed) the API token.
#include "main/cli.hpp"

#include "config/config.hpp"
#include "config/token.hpp"
#include "log/log.hpp"
#include "main/http_client.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include "install/install.hpp"
#include "main/daemon.hpp"
#include "main/shutdown_limits.hpp"

#include <CLI/CLI.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

namespace tolvane::cli {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "tolvane_core";

std::string tr(std::string_view key, std::initializer_list<i18n::Arg> args = {}) {
    return i18n::t(config::Paths::detect(), key, args);
}

void out_line(const std::string& text) {
    std::cout << text << '\n' << std::flush;
}
void err_line(const std::string& text) {
    std::cerr << text << '\n' << std::flush;
}

int run_daemon(const config::Paths& paths, std::uint16_t port) {
    return daemon::run(paths, port);
}

int run_install() {
    return install::install_command();
}
int run_uninstall() {
    return install::uninstall_command();
}

// ---- run -------------------------------------------------------------------------------

int cmd_run() {
    // 1. Paths and port.
    auto paths = config::Paths::detect();
    std::uint16_t port = config::port();

    // 2. The log folder, then 3. the log writer on it. The folder is its owner's only: the
    //    bridge's log in it shows the code that links a WhatsApp account.
    //    Only a folder that is not there stops the start: one whose mode cannot change (a volume
    //    without modes, an immutable flag) is used as it is, with a warning once the log runs.
    const auto folder = util::create_private_folder(paths.logs);
    std::error_code ec = folder.error;
    if (!ec) {
        try {
            log::start(paths.logs);
        } catch (const std::system_error& e) {
            ec = e.code();
        }
    }
    if (ec) {
        err_line(tr("core.run.logs_dir_failed", {{"path", paths.logs}, {"error", ec.message()}}));
        return 1;
    }
    if (folder.mode_error) {
        log::warn(kModule, util::not_private_text("log folder", paths.logs, folder.mode_error));
    }

    // 4-6. The daemon body owns the runtime and its shutdown.
    int status = 1;
    try {
        status = run_daemon(paths, port);
    } catch (const std::exception& e) {
        err_line(error_chain(e));
        status = 1;
    }

    // 7. Flush and stop the log writer.
    log::stop();
    return status;
}

// ---- status ----------------------------------------------------------------------------

int cmd_status() {
    std::uint16_t port = config::port();
    auto health = probe(port);
    if (!health) {
        out_line(tr("core.status.stopped"));
        return 3;
    }
    const bj::value* pid = json::find(*health, "pid");
    out_line(tr("core.status.running", {{"pid", pid ? json::write(*pid) : std::string("null")},
                                        {"port", port},
                                        {"since", since(*health)}}));
    return 0;
}

// ---- token ---------------------------------------------------------------------------

int cmd_token() {
    try {
        out_line(config::token(config::Paths::detect()));
        return 0;
    } catch (const std::exception& e) {
        err_line(error_chain(e));
        return 1;
    }
}

// ---- stop ------------------------------------------------------------------------------

// The process's name: /proc/<pid>/comm, which the kernel cuts to 15 bytes; a name that may
// have been cut is taken from the executable's file name instead, when that can be read.
std::optional<std::string> process_name(pid_t pid) {
    fs::path proc = fs::path("/proc") / std::to_string(pid);
    auto comm = config::read_file_text(proc / "comm", 4096);
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n')
        comm->pop_back();
    if (comm->size() >= 15) {
        std::error_code ec;
        fs::path exe = fs::read_symlink(proc / "exe", ec);
        if (!ec) {
            std::string name = exe.filename().string();
            constexpr std::string_view deleted = " (deleted)";
            if (name.size() > deleted.size() && name.ends_with(deleted)) {
                name.resize(name.size() - deleted.size());
            }
            if (!name.empty()) return name;
        }
    }
    return comm;
}

// The "pid" of a /health answer when it is a JSON unsigned integer that fits in 32 bits.
std::optional<std::uint32_t> health_pid(const bj::object& health) {
    const bj::value* v = json::find(health, "pid");
    if (!v) return std::nullopt;
    if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= UINT32_MAX) {
        return static_cast<std::uint32_t>(v->get_int64());
    }
    if (v->is_uint64() && v->get_uint64() <= UINT32_MAX) {
        return static_cast<std::uint32_t>(v->get_uint64());
    }
    return std::nullopt;
}

// The daemon's process, pinned by a pidfd as soon as /health has named it, so that neither the
// kill nor the wait for its end can reach another process that took its pid over meanwhile.
// The listener closes before the process exits, so only the process tells when it has stopped.
class DaemonProcess {
  public:
    // `pid` is used only between 1 and INT_MAX: never the process group (0) or every process
    // (-1), whatever /health said.
    explicit DaemonProcess(std::optional<std::uint32_t> pid) {
        if (!pid || *pid < 1 || *pid > static_cast<std::uint32_t>(INT_MAX)) return;
        pid_ = static_cast<pid_t>(*pid);
        fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (fd_ < 0) pin_error_ = errno;
    }
    ~DaemonProcess() {
        if (fd_ >= 0) ::close(fd_);
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Sends SIGKILL when the process exists and its name, lower-cased, contains "tolvane-core".
    // Without pidfds (an old kernel) the plain pid is used.
    bool kill_if_ours() const {
        if (pid_ == 0 || (fd_ < 0 && pin_error_ != ENOSYS)) return false;
        auto name = process_name(pid_);
        if (!name ||
            text::lower(text::to_valid_utf8(*name)).find("tolvane-core") == std::string::npos) {
            return false;
        }
        if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
        return ::kill(pid_, SIGKILL) == 0;
    }

    // Whether the process has ended, waiting for it up to `limit`. A process that was already
    // gone when pinned has ended; one that could not be pinned for another reason (no usable
    // pid) cannot be waited for, and counts as ended.
    bool wait_end(std::chrono::milliseconds limit) const {
        if (fd_ < 0) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;  // readable once it exits
    }

  private:
    pid_t pid_ = 0;  // 0: /health gave no usable pid
    int fd_ = -1;
    int pin_error_ = 0;
};

// How long the daemon's process is waited for once its /health has gone silent: as long as
// the daemon's own shutdown may take, and a margin for the steps between its waits and for a
// busy machine.
constexpr std::chrono::milliseconds process_wait =
    daemon::shutdown_worst_case + std::chrono::seconds(3);

// Waits until no daemon answers and its process has ended: up to 50 probes of /health, 100 ms
// apart, until it goes silent; then up to `process_wait` for the pinned process.
bool wait_stopped(std::uint16_t port, const DaemonProcess& daemon) {
    bool answering = true;
    for (int i = 0; i < 50 && answering; ++i) {
        answering = probe(port).has_value();
        if (answering) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!answering && daemon.wait_end(process_wait)) {
        out_line(tr("core.stop.stopped"));
        return true;
    }
    err_line(tr("core.stop.timed_out"));
    return false;
}

}  // namespace

std::string msg(std::string_view key, const i18n::Arg& arg) {
    return i18n::t(config::Paths::detect(), key, std::vector<i18n::Arg>{arg});
}

std::optional<bj::object> probe(std::uint16_t port) {
    auto res = http_client::get(port, "/health", std::chrono::seconds(2));
    if (!res || res.response->status >= 400) return std::nullopt;
    auto doc = json::parse(res.response->body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto service = json::get_string(doc->get_object(), "service");
    if (!service || *service != "tolvane-core") return std::nullopt;
    return std::move(doc->get_object());
}

bool stop() {
    std::uint16_t port = config::port();

    // 1. Is a daemon there at all? Pin its process at once.
    auto health = probe(port);
    if (!health) {
        out_line(tr("core.stop.already_stopped"));
        return false;
    }
    const auto pid = health_pid(*health);
    const DaemonProcess daemon(pid);

    // 2. Ask it to shut down, with the token when there is one.
    bool refused = true;
    if (auto token = config::read_token(config::Paths::detect())) {
        auto res = http_client::post(port, "/shutdown", "", std::chrono::seconds(3),
                                     {{"Authorization", "Bearer " + *token}});
        if (res && res.response->status < 400) {
            refused = false;
        } else if (!res || res.response->status != 401) {
            std::string error =
                res ? fmt::format("status code {}", res.response->status) : res.error;
            err_line(tr("core.stop.failed", {{"error", error}}));
            return true;
        }
    }

    // 3. Token refused or missing: kill the process that /health named, when it is ours.
    if (refused) {
        if (!pid) {
            err_line(tr("core.stop.no_pid"));
            return true;
        }
        if (!daemon.kill_if_ours()) {
            err_line(tr("core.stop.kill_failed", {{"pid", *pid}}));
            return true;
        }
        out_line(tr("core.stop.killed", {{"pid", *pid}}));
    }

    // 4. Wait for it to go away: its listener first, then its process.
    return !wait_stopped(port, daemon);
}

std::optional<std::time_t> parse_rfc3339(std::string_view s) {
    // date "T" time ["." fraction] ("Z" | ("+" | "-") hh ":" mm)
    auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        if (pos + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto at = [&](std::size_t pos, char c) { return pos < s.size() && s[pos] == c; };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (!at(4, '-') || !at(7, '-') || !at(13, ':') || !at(16, ':')) return std::nullopt;
    if (!(at(10, 'T') || at(10, 't') || at(10, ' '))) return std::nullopt;
    static constexpr int days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in[*month - 1]) return std::nullopt;
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t pos = 19;
    if (at(pos, '.')) {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
            ++pos;
        if (pos == start) return std::nullopt;
    }
    long offset = 0;
    if (at(pos, 'Z') || at(pos, 'z')) {
        ++pos;
    } else if (at(pos, '+') || at(pos, '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
        if (!oh || !om || !at(pos + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
        offset = sign * (*oh * 3600L + *om * 60L);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second == 60 ? 59 : *second;  // a leap second reads as the second before it
    return ::timegm(&tm) - offset;
}

std::string since(const bj::object& health) {
    auto started = json::get_string(health, "started");
    if (!started) return "?";
    auto when = parse_rfc3339(*started);
    if (!when) return "?";
    std::tm local{};
    if (!::localtime_r(&*when, &local)) return "?";
    char buf[16];
    if (std::strftime(buf, sizeof buf, "%H:%M", &local) == 0) return "?";
    return buf;
}

int main(int argc, char** argv) {
    // Writing to a closed pipe or connection must fail with an error, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Only `run` starts the log: the other subcommands show their warnings (a token that stays
    // readable by others) on standard error, which leaves the token alone on standard output.
    log::warnings_to_stderr(true);

    // The definition, its texts translated once each, now.
    CLI::App app(tr("core.cli.about"), "tolvane-core");
    app.set_version_flag("-V,--version", "tolvane-core " + std::string(version));
    app.require_subcommand(0, 1);  // "none" is reported below, after unknown words
    struct Command {
        std::string_view name;
        int (*body)();
    };
    static constexpr Command commands[] = {
        {"run", cmd_run},     {"status", cmd_status},   {"stop", [] { return stop() ? 1 : 0; }},
        {"token", cmd_token}, {"install", run_install}, {"uninstall", run_uninstall},
    };
    std::vector<CLI::App*> subcommands;
    for (const auto& c : commands) {
        subcommands.push_back(
            app.add_subcommand(std::string(c.name), tr("core.cli." + std::string(c.name))));
    }
    std::vector<std::string> help_topics;
    CLI::App* help =
        app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", help_topics);
    subcommands.push_back(help);  // `help help` is a topic like any other

    // No argument at all: the help, on standard error, as a usage error.
    if (argc <= 1) {
        std::cerr << app.help() << std::flush;
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    if (help->parsed()) {
        // The help of the program, or of the subcommand named after `help`.
        CLI::App* topic = &app;
        for (const auto& name : help_topics) {
            CLI::App* sub = nullptr;
            for (auto* s : subcommands) {
                if (s->get_name() == name) sub = s;
            }
            if (!sub) {
                std::cerr << "error: unrecognized subcommand '" << name << "'\n" << std::flush;
                return 2;
            }
            topic = sub;
        }
        std::string usage_name =
            topic == &app ? "tolvane-core" : "tolvane-core " + topic->get_name();
        std::cout << app.get_formatter()->make_help(topic, usage_name, CLI::AppFormatMode::Normal)
                  << std::flush;
        return 0;
    }
    for (std::size_t i = 0; i < std::size(commands); ++i) {
        if (subcommands[i]->parsed()) return commands[i].body();
    }
    std::cerr << "A subcommand is required\nRun with --help for more information.\n" << std::flush;
    return 2;
}

}  // namespace tolvane::cli
