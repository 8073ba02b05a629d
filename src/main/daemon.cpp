// The daemon body: start-up in a fixed order, serving, and shutdown in a fixed order. Owns the
// runtime; every long-lived component and task of the daemon is created here, each with what
// it is given and nothing else. Called by the command line's `run` (cli.cpp).
//
// Adding a component: put its construction at its numbered start-up step, its task at step
// 11 (in the order given there), and its stop at the matching shutdown step. Each step is one
// commented block, so that a component is wired with one small edit.
#include "main/daemon.hpp"

#include "announce/announcer.hpp"
#include "api/api.hpp"
#include "api/server.hpp"
#include "config/token.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "i18n/i18n.hpp"
#include "jobs/bridge.hpp"
#include "jobs/effects.hpp"
#include "jobs/runner.hpp"
#include "jobs/scheduler.hpp"
#include "log/log.hpp"
#include "main/cli.hpp"
#include "main/shutdown_limits.hpp"
#include "platform/child.hpp"
#include "platform/limits.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/notify.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "sources/brisko.hpp"
#include "sources/claude.hpp"
#include "sources/dorvik.hpp"
#include "sources/quillmere.hpp"
#include "sources/source.hpp"
#include "sources/wendril.hpp"
#include "sources/whatsapp.hpp"
#include "util/error.hpp"
#include "watch/watch.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view module = "tolvane_core";

void out_line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void err_line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// A TCP listener on 127.0.0.1:port with address reuse and a backlog of 128, its socket
// close-on-exec (asio's own sockets are not). The error of the step that failed, if any.
boost::system::error_code bind_listener(tcp::acceptor& listener, std::uint16_t port) {
    boost::system::error_code ec;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {errno, boost::system::system_category()};
    listener.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) listener.listen(128, ec);
    return ec;
}

// The body: returns the exit status.
runtime::awaitable<int> body(const config::Paths paths, const std::uint16_t port,
                             runtime::Runtime& rt) {
    const auto ex = co_await asio::this_coro::executor;
    auto say = [&](std::string_view key, std::initializer_list<i18n::Arg> args = {}) {
        return i18n::t(paths, key, args);
    };
    const std::string port_text = std::to_string(port);

    // ---- Start-up ----

    // 1. Claim the port. When it is taken, ask (on a blocking thread) whether a daemon of
    //    this program holds it.
    tcp::acceptor listener(ex);
    if (auto ec = bind_listener(listener, port)) {
        if (ec == asio::error::address_in_use) {
            bool ours = false;
            try {
                auto ask = [port] { return cli::probe(port).has_value(); };
                ours = co_await runtime::blocking(std::move(ask));
            } catch (const std::exception&) {
                ours = false;
            }
            if (ours) {
                out_line(say("core.run.already_running", {{"port", port_text}}));
                co_return 0;
            }
            err_line(say("core.run.port_busy", {{"port", port_text}}));
            co_return 1;
        }
        err_line(say("core.run.port_failed", {{"port", port_text}, {"error", ec.message()}}));
        co_return 1;
    }

    // 2. The API token.
    std::string token;
    try {
        auto ensure = [paths] { return config::ensure_token(paths); };
        token = co_await runtime::blocking(std::move(ensure));
    } catch (const std::exception& e) {
        err_line(error_chain(e));
        co_return 1;
    }

    // 3. The store.
    std::shared_ptr<db::Db> db;
    try {
        auto open = [file = paths.db_file] { return db::Db::open(file); };
        db = co_await runtime::blocking(std::move(open));
    } catch (const std::exception& e) {
        err_line(say("core.run.db_failed", {{"path", paths.db_file}, {"error", error_chain(e)}}));
        co_return 1;
    }

    // 4. The core-event channel. The body keeps its first receiver, unread, to its end, so
    //    that a publication never finds the channel without a receiver.
    auto [event_sender, first_receiver] = runtime::Broadcast<events::CoreEvent>::channel(256);

    // 5. The sources, in this order; dorvik only when its folder exists.
    std::vector<std::unique_ptr<sources::Source>> sources;
    sources.push_back(std::make_unique<sources::claude::ClaudeSource>(paths));
    sources.push_back(std::make_unique<sources::whatsapp::WhatsAppSource>(paths));
    sources.push_back(std::make_unique<sources::quillmere::QuillmereSource>(paths));
    sources.push_back(std::make_unique<sources::wendril::WendrilSource>(paths));
    sources.push_back(std::make_unique<sources::brisko::BriskoSource>(paths));
    if (auto dorvik = sources::dorvik::DorvikSource::create(paths))
        sources.push_back(std::move(dorvik));

    // 6. The job-request queue (the API sends, the job runner's loop receives).
    auto [job_sender, job_receiver] = runtime::Queue<jobs::JobRequest>::channel(32);

    // 7. The job runner and its speech control.
    auto runner = jobs::JobRunner::create(paths, db, event_sender);

    // 8. The effects object over the runner, starting its tasks on this runtime.
    std::shared_ptr<announce::Effects> effects = std::make_shared<jobs::SystemEffects>(runner, ex);

    // 9. The settings provider: "config.json" read afresh at every call.
    config::SettingsProvider settings = [paths] { return config::Settings::load(paths); };

    // 10. The announcer, seeded from the store and subscribed before any watcher runs. (The
    //     seeding reads the store: on a blocking thread.)
    auto announcer = std::make_shared<announce::Announcer>(effects, settings, event_sender, db);
    auto seed = [announcer] { announcer->seed_from_db(); };
    co_await runtime::blocking(std::move(seed));
    auto announcer_receiver = event_sender.subscribe();

    // 11. The tasks, in this order: watchers, job runner loop, announcer, scheduler.
    runtime::Task watchers = watch::spawn(ex, std::move(sources), db, event_sender);
    runtime::Task job_loop =
        runtime::spawn(ex, [runner, requests = std::move(job_receiver)]() mutable {
            return jobs::JobRunner::serve(runner, std::move(requests));
        });
    runtime::Notify announcer_stop;
    runtime::Task announcer_task = runtime::spawn(
        ex, [announcer, rx = std::move(announcer_receiver), announcer_stop]() mutable {
            return announce::Announcer::run(announcer, std::move(rx), announcer_stop);
        });
    auto bridge = std::make_shared<jobs::SystemBridge>(paths);
    runtime::Task scheduler = runtime::spawn(
        ex, [scheduler = jobs::Scheduler{paths, db, runner, effects, bridge}]() mutable {
            return jobs::Scheduler::run(std::move(scheduler));
        });

    // 12. The HTTP application state and the router; the shutdown notification and flag.
    runtime::Notify shutdown_notify;
    auto speech = runner->speech();
    api::AppState api_state{
        db,
        event_sender,
        std::make_shared<api::TokenCheck>(token, paths.token_file),
        speech,
        std::make_shared<const std::string>(api::rfc3339_local(std::chrono::system_clock::now())),
        shutdown_notify,
        runtime::Watched<bool>{false},
        paths,
        sources::claude::ClaudeSource::default_admin_dir(paths),
        job_sender,
    };

    // 13. Started.
    log::info(module, "tolvane-core started", {{"port", port}, {"pid", ::getpid()}});

    // 14. Serve until the shutdown notification fires.
    //    Open requests finish within `request_grace` (the server's default limits are the
    //    daemon's); streams and idle connections are closed.
    std::optional<std::string> server_error =
        co_await api::serve(std::move(listener), std::move(api_state), rt);

    // ---- Shutdown ----

    // 1. The watchers (passes running on blocking threads finish on their own).
    watchers.abort();

    // 2. The job runner's loop, then the scheduler. Job tasks already started run on until
    //    the runtime drops them.
    job_loop.abort();
    scheduler.abort();

    // 3. The announcer: told to stop, given at most `announcer_limit` (it is not aborted).
    announcer_stop.notify();
    if (!co_await announcer_task.wait_for(announcer_limit))
        log::warn(module, "announcements: stopping took too long, given up");

    // 4. Stopped.
    log::info(module, "tolvane-core stopped");

    // 5. A server failure is reported now.
    if (server_error) {
        err_line(say("core.run.server_error", {{"error", *server_error}}));
        co_return 1;
    }

    // 6. What the body still holds is released on return.
    (void)rt;
    (void)token;
    (void)job_sender;
    co_return 0;
}

}  // namespace

int run(const config::Paths& paths, std::uint16_t port) {
    // Room for connections beside the store, the watchers and the children: a launch agent's
    // soft limit of 256 descriptors is soon used up by connections other programs leave open.
    log::debug(module, "descriptor limit", {{"limit", platform::raise_descriptor_limit()}});

    // Without its threads the daemon cannot go on.
    std::optional<runtime::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::exception& e) {
        err_line(error_chain(e));
        return 1;
    }
    int status = 1;
    try {
        status = rt->block_on([&paths, port, &rt] { return body(paths, port, *rt); });
    } catch (const std::exception& e) {
        err_line(error_chain(e));
        status = 1;
    }
    return end_runtime(*rt, status);
}

int end_runtime(runtime::Runtime& rt, int status) {
    // Remaining tasks are dropped; blocking work gets `blocking_limit`. The children of jobs
    // and speech die at once, before that wait: when blocking work outlasts it, the tasks that
    // own them are never destroyed, and their kill-on-drop would never come.
    if (rt.shutdown(blocking_limit, platform::kill_dropped_children)) return status;

    // Abandoned work runs on, and may still read any static of the program (the catalogs, the
    // sources' tables, ...): the process ends here, before anything is destroyed under it.
    log::stop();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace tolvane::daemon
