#pragma once
// Spawned tasks whose result can be awaited, with or without a time limit. Waiting never
// cancels the task: when a timed wait gives up, the task runs on to its end and its result is
// simply not looked at by that waiter. Any thread may spawn or join.

#include "runtime/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelvane {

enum class JoinError {
    TimedOut, // the time limit passed first; the task goes on
    Failed, // the task ended with an exception
};

namespace detail {

template <class T> struct Unit {
    using type = T;
};
template <> struct Unit<void> {
    using type = std::monostate;
};

template <class T> class JoinState {
public:
    using Value = typename Unit<T>::type;

    void complete(std::exception_ptr error, std::optional<Value> value)
    {
        std::vector<std::move_only_function<void()>> waiters;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            failed_ = error != nullptr;
            value_ = std::move(value);
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters)
            waiter();
    }

    // Calls `notify` once the task has ended: at once if it already has.
    void on_done(std::move_only_function<void()> notify)
    {
        {
            std::lock_guard lock(mutex_);
            if (!done_) {
                waiters_.push_back(std::move(notify));
                return;
            }
        }
        notify();
    }

    bool done() const
    {
        std::lock_guard lock(mutex_);
        return done_;
    }

    std::expected<Value, JoinError> outcome() const
    {
        std::lock_guard lock(mutex_);
        if (!done_)
            return std::unexpected(JoinError::TimedOut);
        if (failed_ || !value_)
            return std::unexpected(JoinError::Failed);
        return *value_;
    }

private:
    mutable std::mutex mutex_;
    bool done_ = false;
    bool failed_ = false;
    std::optional<Value> value_;
    std::vector<std::move_only_function<void()>> waiters_;
};

} // namespace detail

template <class T> class JoinHandle {
public:
    using Value = typename detail::Unit<T>::type;
    using Outcome = std::expected<Value, JoinError>;

    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state)
        : state_(std::move(state))
    {
    }

    [[nodiscard]] bool done() const { return state_->done(); }

    // The lambdas below capture raw pointers into this frame: g++ 12 destroys a lambda temporary
    // inside a co_await expression twice, which is harmless only for trivial captures.

    // Waits for the end of the task; the error is only ever `Failed`.
    Task<Outcome> join()
    {
        auto state = state_;
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [state = state.get()](auto handler) {
                state->on_done([handler = std::move(handler)]() mutable {
                    auto executor = boost::asio::get_associated_executor(handler);
                    boost::asio::post(executor, std::move(handler));
                });
            },
            boost::asio::use_awaitable);
        co_return state->outcome();
    }

    // Waits for the end of the task, at most `limit`.
    Task<Outcome> join_for(Clock::duration limit)
    {
        auto state = state_;
        // The timer lives on a strand so that the early wake-up below never races its wait.
        auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
        auto timer = std::make_shared<boost::asio::steady_timer>(strand, limit);
        state->on_done([strand, timer] { boost::asio::post(strand, [timer] { timer->cancel(); }); });
        co_await boost::asio::co_spawn(
            strand,
            [state = state.get(), timer = timer.get()]() -> Task<void> {
                // A wake-up that ran before this point found no wait to cancel, but it was
                // posted after `done` became true, so the check below sees it.
                if (!state->done())
                    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            },
            boost::asio::use_awaitable);
        co_return state->outcome();
    }

private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on `executor`. The task runs to its end whether or not anyone joins it.
template <class T> JoinHandle<T> spawn(Executor executor, Task<T> task)
{
    auto state = std::make_shared<detail::JoinState<T>>();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(executor, std::move(task), [state](std::exception_ptr error) {
            state->complete(error, error ? std::nullopt : std::optional<std::monostate>(std::monostate{}));
        });
    } else {
        boost::asio::co_spawn(executor, std::move(task), [state](std::exception_ptr error, T value) {
            state->complete(error, error ? std::nullopt : std::optional<T>(std::move(value)));
        });
    }
    return JoinHandle<T>(std::move(state));
}

} // namespace kelvane
