// The launchd side of the autostart and the `install`/`uninstall` subcommands around it.
// Every child (`launchctl`, `id`) is started from an argument vector without a shell and
// waited for on the calling thread.
#include "install/install.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "main/cli.hpp"
#include "platform/child.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

namespace tolvane::install {

namespace {

std::string display(const fs::path& p) {
    return text::to_valid_utf8(p.native());
}

// The PATH the agent runs with: "path" of core.json, else our own PATH when valid UTF-8.
std::optional<std::string> agent_path_value(const config::Paths& paths) {
    if (auto local = config::Local::load(paths).path) return local;
    return config::strict_env("PATH");
}

std::string service_target(std::string_view uid) {
    return "gui/" + std::string(uid) + "/" + std::string(label);
}

std::string mkdir_failed(const config::Paths& paths, const fs::path& folder,
                         const std::error_code& ec) {
    return i18n::t(paths, "core.install.mkdir_failed",
                   {{"path", display(folder)}, {"error", ec.message()}});
}

void print_out(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}
void print_err(const std::string& line) {
    std::cerr << line << '\n' << std::flush;
}

// Replaces the content of `path` (created 0644 when missing); the system's error text on failure.
std::optional<std::string> write_file(const fs::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::generic_category().message(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::generic_category().message(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::generic_category().message(errno);
    return std::nullopt;
}

}  // namespace

std::error_code copy_program(const fs::path& from, const fs::path& dest) {
    fs::path tmp = dest;
    tmp += ".tmp-" + std::to_string(::getpid());
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
        std::error_code ec(errno, std::generic_category());
        if (in >= 0) ::close(in);
        return ec;
    }
    const auto copy = util::copy_to_new_file(in, tmp, st.st_mode & 07777);
    ::close(in);
    std::error_code ec = copy.error;
    // A file system that refuses changes of mode leaves the copy with the bits its creation
    // gave it: the program's, less what the umask took away. Narrower bits do no harm to a
    // program that only its owner runs, through the agent; a copy its owner cannot run would
    // make the agent fail at every logon, so that one is no copy.
    if (!ec && copy.mode.error && (st.st_mode & S_IXUSR) && !(copy.mode.bits & S_IXUSR))
        ec = copy.mode.error;
    if (!ec) fs::rename(tmp, dest, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
    }
    return ec;
}

fs::path installed_exe(const config::Paths& paths) {
    return paths.app_dir / "bin" / "tolvane-core";
}

fs::path launchd_plist_path(const config::Paths& paths) {
    return paths.home / "Library" / "LaunchAgents" / (std::string(label) + ".plist");
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string launchd_plist(const fs::path& program, const fs::path& log,
                          const std::optional<std::string>& path_value) {
    const std::string prog = xml_escape(display(program));
    const std::string logp = xml_escape(display(log));
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    s += "<plist version=\"1.0\">\n";
    s += "<dict>\n";
    s += "    <key>Label</key>\n";
    s += "    <string>" + std::string(label) + "</string>\n";
    s += "    <key>ProgramArguments</key>\n";
    s += "    <array>\n";
    s += "        <string>" + prog + "</string>\n";
    s += "        <string>run</string>\n";
    s += "    </array>\n";
    s += "    <key>RunAtLoad</key>\n";
    s += "    <true/>\n";
    s += "    <key>KeepAlive</key>\n";
    s += "    <dict>\n";
    s += "        <key>SuccessfulExit</key>\n";
    s += "        <false/>\n";
    s += "    </dict>\n";
    s += "    <key>StandardOutPath</key>\n";
    s += "    <string>" + logp + "</string>\n";
    s += "    <key>StandardErrorPath</key>\n";
    s += "    <string>" + logp + "</string>\n";
    if (path_value && !text::is_blank(*path_value)) {
        s += "    <key>EnvironmentVariables</key>\n";
        s += "    <dict>\n";
        s += "        <key>PATH</key>\n";
        s += "        <string>" + xml_escape(*path_value) + "</string>\n";
        s += "    </dict>\n";
    }
    s += "</dict>\n";
    s += "</plist>\n";
    return s;
}

Outcome<CmdOutput> run_cmd(const config::Paths& paths, const std::string& program,
                           const std::vector<std::string>& args) {
    platform::ChildCommand cmd;
    cmd.program = program;
    cmd.args = args;
    auto run = platform::run_sync(cmd);
    if (!run.output) {
        return {std::nullopt, i18n::t(paths, "core.install.run_failed",
                                      {{"program", program}, {"error", run.error}})};
    }
    CmdOutput out;
    out.exited = run.output->exit.exited;
    out.code = run.output->exit.code;
    out.signal = run.output->exit.signal;
    out.out = std::move(run.output->out);
    out.err = std::move(run.output->err);
    return {std::move(out), {}};
}

std::string explain(const config::Paths& paths, std::string_view step, const CmdOutput& output) {
    std::string status = output.exited ? "exit status: " + std::to_string(output.code)
                                       : "signal: " + std::to_string(output.signal);
    std::string text = std::string(text::trim(text::to_valid_utf8(output.out))) +
                       std::string(text::trim(text::to_valid_utf8(output.err)));
    return i18n::t(paths, "core.install.step_failed",
                   {{"step", step}, {"status", status}, {"output", text}});
}

Outcome<std::string> unix_uid(const config::Paths& paths) {
    auto r = run_cmd(paths, "id", {"-u"});
    if (!r.value) return {std::nullopt, r.message};
    if (!(r.value->exited && r.value->code == 0))
        return {std::nullopt, explain(paths, "id -u", *r.value)};
    return {std::string(text::trim(text::to_valid_utf8(r.value->out))), {}};
}

std::optional<std::string> register_agent(const config::Paths& paths, const fs::path& program) {
    const fs::path plist = launchd_plist_path(paths);
    std::error_code ec;
    fs::create_directories(plist.parent_path(), ec);
    if (ec) return mkdir_failed(paths, plist.parent_path(), ec);
    // The daemon's logs, the bridge's QR code among them, are their owner's only; a folder
    // that still shows bits for group or others is used as it is, with a warning (on standard
    // error: the log is not started here).
    const auto folder = util::create_private_folder(paths.logs);
    if (folder.error) return mkdir_failed(paths, paths.logs, folder.error);
    if (folder.mode_error) {
        log::warn("tolvane_core::install",
                  util::not_private_text("log folder", paths.logs, folder.mode_error));
    }

    const std::string content =
        launchd_plist(program, paths.logs / "launchd.log", agent_path_value(paths));
    if (auto error = write_file(plist, content)) {
        return i18n::t(paths, "core.install.write_failed",
                       {{"path", display(plist)}, {"error", *error}});
    }

    auto uid = unix_uid(paths);
    if (!uid.value) return uid.message;
    // Unloading an agent that is not loaded fails, which is the usual case: ignore it.
    run_cmd(paths, "launchctl", {"bootout", service_target(*uid.value)});
    auto boot = run_cmd(paths, "launchctl", {"bootstrap", "gui/" + *uid.value, plist.string()});
    if (!boot.value) return boot.message;
    if (!(boot.value->exited && boot.value->code == 0))
        return explain(paths, "launchctl bootstrap", *boot.value);
    return std::nullopt;
}

void unload(const config::Paths& paths) {
    auto uid = unix_uid(paths);
    if (!uid.value) return;
    run_cmd(paths, "launchctl", {"bootout", service_target(*uid.value)});
}

std::optional<std::string> unregister_agent(const config::Paths& paths) {
    auto uid = unix_uid(paths);
    if (!uid.value) return uid.message;
    run_cmd(paths, "launchctl", {"bootout", service_target(*uid.value)});
    const fs::path plist = launchd_plist_path(paths);
    std::error_code ec;
    fs::remove(plist, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return i18n::t(paths, "core.install.remove_failed",
                       {{"path", display(plist)}, {"error", ec.message()}});
    }
    return std::nullopt;
}

int install_command() {
    // Absolute: launchd runs the agent from another folder, where a relative program or log
    // path would name other files.
    const auto paths = config::Paths::under(config::absolute_home(config::Paths::detect().home));
    const fs::path dest = installed_exe(paths);

    // The running program.
    std::error_code ec;
    fs::path current = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        print_err(i18n::t(paths, "core.install.current_exe_failed", {{"error", ec.message()}}));
        return 1;
    }
    fs::create_directories(dest.parent_path(), ec);
    if (ec) {
        print_err(mkdir_failed(paths, dest.parent_path(), ec));
        return 1;
    }

    // Running from the installed copy: only the agent needs (re)loading. When neither path
    // resolves, the running program's file is gone and there is nothing to copy or to run:
    // that is an error, not "already installed".
    std::error_code cur_ec, dest_ec;
    fs::path cur_canon = fs::canonical(current, cur_ec);
    fs::path dest_canon = fs::canonical(dest, dest_ec);
    if (cur_ec && dest_ec) {
        print_err(i18n::t(paths, "core.install.current_exe_failed", {{"error", cur_ec.message()}}));
        return 1;
    }
    const bool same = !cur_ec && !dest_ec && cur_canon == dest_canon;
    if (!same) {
        unload(paths);
        const auto port = config::port();
        if (cli::probe(port)) {
            print_out(i18n::t(paths, "core.install.stopping"));
            if (cli::stop()) {
                print_err(i18n::t(paths, "core.install.stop_failed", {{"path", display(dest)}}));
                return 1;
            }
        }
        for (int i = 0; i < 50 && cli::probe(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (cli::probe(port)) {
            print_err(i18n::t(paths, "core.install.still_running", {{"path", display(dest)}}));
            return 1;
        }
        ec = copy_program(cur_ec ? current : cur_canon, dest);
        if (ec) {
            print_err(i18n::t(paths, "core.install.copy_failed",
                              {{"path", display(dest)}, {"error", ec.message()}}));
            return 1;
        }
    }

    if (auto message = register_agent(paths, dest)) {
        print_err(*message);
        return 1;
    }
    print_out(i18n::t(paths, "core.install.autostart_installed", {{"path", display(dest)}}));
    return 0;
}

int uninstall_command() {
    const auto paths = config::Paths::detect();
    if (auto message = unregister_agent(paths)) {
        print_err(*message);
        return 1;
    }
    print_out(i18n::t(paths, "core.install.autostart_removed"));
    return 0;
}

}  // namespace tolvane::install
