#include "runtime/runtime.h"

namespace kelvane {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(io_.get_executor()))
    , blocking_(blocking_threads == 0 ? 1 : blocking_threads)
{
    if (workers == 0)
        workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime()
{
    shutdown();
}

Executor Runtime::executor()
{
    return io_.get_executor();
}

Executor Runtime::blocking_executor()
{
    return blocking_.get_executor();
}

void Runtime::shutdown()
{
    if (workers_.empty())
        return;
    // Background tasks (sleeps of minutes) never end on their own, so the context is stopped
    // rather than drained; the blocking pool finishes the jobs it has.
    work_.reset();
    io_.stop();
    for (auto& thread : workers_)
        thread.join();
    workers_.clear();
    blocking_.join();
}

} // namespace kelvane
