// The runtime's threads and shutdown; the templates are in runtime.hpp.
#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tolvane::runtime {

namespace {

// Ties an io_context to the Runtime that owns it, so that a coroutine can find its pool.
class RuntimeLink : public asio::execution_context::service {
  public:
    using key_type = RuntimeLink;
    static inline asio::execution_context::id id;
    RuntimeLink(asio::execution_context& ctx, Runtime* rt, BlockingExecutor pool)
        : asio::execution_context::service(ctx), runtime(rt), pool(pool) {}
    // Required by use_service; never used, since `has_service` is checked first.
    explicit RuntimeLink(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    Runtime* runtime = nullptr;
    std::optional<BlockingExecutor> pool;

  private:
    void shutdown() override {}
};

// An io_context whose handler destruction can be triggered without destroying it, so that
// handlers destroyed in one context may still post to (or own timers of) the others.
class Context : public asio::io_context {
  public:
    Context() : asio::io_context(1) {}
    using asio::io_context::shutdown;
};

// Set on the runtime's own I/O threads.
thread_local bool on_runtime_thread = false;

}  // namespace

struct Runtime::Impl {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<Guard> guards;
    std::vector<std::thread> threads;
    std::unique_ptr<asio::thread_pool> pool;
    std::atomic<std::size_t> next{0};
    bool stopped = false;
};

Runtime::Runtime() : Runtime(Sizes{}) {}

Runtime::Runtime(Sizes sizes) : impl_(new Impl) {
    auto io_threads = std::max(1u, sizes.io_threads);
    impl_->pool = std::make_unique<asio::thread_pool>(std::max(1u, sizes.blocking_threads));
    for (unsigned i = 0; i < io_threads; ++i) {
        auto ctx = std::make_unique<Context>();
        asio::make_service<RuntimeLink>(*ctx, this, impl_->pool->get_executor());
        impl_->guards.push_back(asio::make_work_guard(*ctx));
        impl_->contexts.push_back(std::move(ctx));
    }
    for (auto& ctx : impl_->contexts) {
        impl_->threads.emplace_back([c = ctx.get()] {
            on_runtime_thread = true;
            c->run();
        });
    }
}

Runtime::~Runtime() {
    shutdown();
}

Executor Runtime::executor() const {
    return impl_->contexts.front()->get_executor();
}

Executor Runtime::next_executor() {
    auto i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size();
    return impl_->contexts[i]->get_executor();
}

BlockingExecutor Runtime::blocking_executor() const {
    return impl_->pool->get_executor();
}

bool Runtime::shutdown(std::chrono::milliseconds blocking_limit,
                       const std::function<void()>& on_io_stopped) {
    if (!impl_ || impl_->stopped) return !abandoned_;
    impl_->stopped = true;

    // Stop the I/O threads; pending tasks stay suspended in their contexts.
    impl_->guards.clear();
    for (auto& ctx : impl_->contexts)
        ctx->stop();
    for (auto& t : impl_->threads)
        t.join();
    impl_->threads.clear();

    // The caller's step: nothing runs on the contexts any more, and nothing has been waited for.
    if (on_io_stopped) on_io_stopped();

    // Drop the pool's queued calls and give the running ones the time limit.
    impl_->pool->stop();
    auto joined = std::make_shared<std::promise<void>>();
    auto joined_future = joined->get_future();
    std::thread joiner([pool = impl_->pool.get(), joined] {
        pool->join();
        joined->set_value();
    });
    if (joined_future.wait_for(blocking_limit) != std::future_status::ready) {
        // A call still runs: leave it the pool and the contexts it will post back to. They
        // stay reachable from here, on purpose, until the process ends.
        static std::mutex abandoned_mu;
        static auto* abandoned = new std::vector<Impl*>;
        joiner.detach();
        std::lock_guard lock(abandoned_mu);
        abandoned->push_back(std::exchange(impl_, nullptr));
        abandoned_ = true;
        return false;
    }
    joiner.join();

    // Destroy the pool (its dropped calls with it), then every task the contexts still hold.
    // A destroyed task may post to another context (a wake-up) or own its timers: all
    // contexts are shut down (handlers destroyed) before any is destroyed, and the round is
    // repeated for what the first one posted.
    impl_->pool.reset();
    for (int round = 0; round < 2; ++round)
        for (auto& ctx : impl_->contexts)
            ctx->shutdown();
    impl_->contexts.clear();
    delete impl_;
    impl_ = nullptr;
    return true;
}

Runtime* Runtime::of(const Executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<RuntimeLink>(ctx)) return nullptr;
    return asio::use_service<RuntimeLink>(ctx).runtime;
}

namespace detail {

void check_not_runtime_thread() {
    if (on_runtime_thread)
        throw std::logic_error("block_on called from one of the runtime's own threads");
}

std::optional<BlockingExecutor> blocking_executor_of(const Executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<RuntimeLink>(ctx)) return std::nullopt;
    return asio::use_service<RuntimeLink>(ctx).pool;
}

}  // namespace detail

// ---- Task ----

void Task::State::finish(std::exception_ptr e) {
    std::lock_guard lock(mu);
    done = true;
    if (e && aborted) {
        // The abort's own unwinding is the normal end of an aborted task.
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
            if (se.code() != asio::error::operation_aborted) error = e;
        } catch (...) {
            error = e;
        }
    } else {
        error = e;
    }
    waiters.wake_all();
}

void Task::abort() const {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        if (state_->done) return;
        state_->aborted = true;
    }
    // The signal belongs to the task's executor, as does the completion that ends the task:
    // checking `done` there cannot race with it.
    asio::post(state_->ex, [st = state_] {
        {
            std::lock_guard lock(st->mu);
            if (st->done) return;
        }
        st->signal.emit(asio::cancellation_type::terminal);
    });
}

bool Task::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->done;
}

std::exception_ptr Task::error() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mu);
    return state_->error;
}

awaitable<void> Task::wait() const {
    if (!state_) co_return;
    auto state = state_;  // the frame's own reference: see `detail::park`
    std::unique_lock lock(state->mu);
    while (!state->done)
        co_await detail::park(lock, state->waiters);
}

awaitable<bool> Task::wait_for(Clock::duration limit) const {
    if (!state_) co_return true;
    auto deadline = Clock::now() + limit;
    auto state = state_;
    std::unique_lock lock(state->mu);
    while (!state->done)
        if (!co_await detail::park(lock, state->waiters, deadline)) break;
    co_return state->done;
}

bool Task::wait_blocking(Clock::duration limit) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mu);
    return state_->waiters.cv.wait_for(lock, limit, [&] { return state_->done; });
}

}  // namespace tolvane::runtime
