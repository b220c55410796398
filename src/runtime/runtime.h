#pragma once
// The async runtime: worker threads that run tasks, and a separate pool for blocking work
// (file I/O, hashing, parsing). Any thread may spawn onto it; `block_on` must not be called
// from one of its own threads.

#include "runtime/task.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane {

class Runtime {
public:
    // `workers` 0 means one worker thread per core.
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Executor executor();
    [[nodiscard]] Executor blocking_executor();

    // Runs a task on the workers and waits for it on the calling thread. Exceptions of the
    // task are rethrown here.
    template <class T> T block_on(Task<T> task)
    {
        return boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future).get();
    }

    // Ends the workers once their queued work is done; called by the destructor.
    void shutdown();

private:
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    boost::asio::thread_pool blocking_;
};

// Runs `work` on the blocking pool and resumes the calling task on its own executor with the
// result. An exception thrown by `work` is rethrown in the caller.
// Capture by reference only: g++ 12 destroys a lambda temporary that owns strings or paths twice
// when it appears inside a co_await expression.
namespace detail {

// Posts `work` to the pool and hands its outcome to `handler` on the handler's own executor.
// Cheaper than spawning a coroutine on the pool: no second frame, one post each way.
template <class R, class F, class Handler> void post_blocking_job(Executor pool, F& work, Handler handler)
{
    boost::asio::post(pool, [&work, handler = std::move(handler)]() mutable {
        std::exception_ptr error;
        std::optional<R> result;
        try {
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        auto resume = boost::asio::get_associated_executor(handler);
        boost::asio::post(resume, [handler = std::move(handler), error, result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
        });
    });
}

} // namespace detail

template <class F> Task<std::invoke_result_t<F>> run_blocking(Executor pool, F work)
{
    using R = std::invoke_result_t<F>;
    // The job refers to `work` in this frame, which outlives the await: the frame is owned by
    // the completion handler, which the job holds until it has run.
    if constexpr (std::is_void_v<R>) {
        auto job = [&work] {
            work();
            return std::monostate{};
        };
        co_await run_blocking(pool, std::ref(job));
    } else {
        std::optional<R> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
            void(std::exception_ptr, std::optional<R>)>(
            [&work, &pool](auto handler) { detail::post_blocking_job<R>(pool, work, std::move(handler)); },
            boost::asio::use_awaitable);
        co_return std::move(*result);
    }
}

} // namespace kelvane
