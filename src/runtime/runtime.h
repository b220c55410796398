#pragma once
// The async runtime: worker threads that run tasks, and a separate pool for blocking work
// (file I/O, hashing, parsing). Any thread may spawn onto it; `block_on` must not be called
// from one of its own threads.

#include "runtime/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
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
template <class F> Task<std::invoke_result_t<F>> run_blocking(Executor pool, F work)
{
    using R = std::invoke_result_t<F>;
    // The job refers to `work` in this frame, which outlives the await.
    co_return co_await boost::asio::co_spawn(
        pool, [&work]() -> Task<R> { co_return work(); }, boost::asio::use_awaitable);
}

} // namespace kelvane
