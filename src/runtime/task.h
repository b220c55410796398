#pragma once
// Coroutine vocabulary shared by every module: tasks are Boost.Asio awaitables.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

namespace kelvane {

template <class T> using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Raw bytes: files, bodies and blobs are held whole in memory as strings of bytes.
using Bytes = std::string;

// Suspends the calling task for the given time.
inline Task<void> sleep_for(Clock::duration duration)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace kelvane
