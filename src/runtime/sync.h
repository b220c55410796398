#pragma once
// Task-aware locks: waiting suspends the task, never the worker thread. Grants are FIFO.
// Every guard is an RAII object that gives its hold back when destroyed, so a lock is released
// on every path out of a coroutine, including an exception or the destruction of an abandoned
// coroutine frame. Waiting cannot be cancelled: a waiting task keeps its place until granted.
// All types are safe to use from any thread; a primitive must outlive its guards and waiters.

#include "runtime/task.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelvane {

namespace detail {

// FIFO semaphore whose waiters may ask for several units at once; the front waiter blocks the
// ones behind it, so a large request (a writer) is never starved by small ones (readers).
class WeightedSemaphore {
public:
    explicit WeightedSemaphore(std::size_t capacity);
    WeightedSemaphore(const WeightedSemaphore&) = delete;
    WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

    // Completes once `weight` units have been set aside for the caller.
    Task<void> acquire(std::size_t weight);
    bool try_acquire(std::size_t weight);
    void release(std::size_t weight);
    [[nodiscard]] std::size_t available() const;
    [[nodiscard]] std::size_t waiting() const;

private:
    struct Waiter {
        std::size_t weight;
        std::move_only_function<void()> resume;
    };

    template <class Handler> void enqueue(std::size_t weight, Handler handler)
    {
        auto resume = [handler = std::move(handler)]() mutable {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, std::move(handler));
        };
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty() && available_ >= weight) {
                available_ -= weight;
            } else {
                waiters_.push_back({weight, std::move(resume)});
                return;
            }
        }
        resume();
    }

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<Waiter> waiters_;
};

// A hold of some units of a WeightedSemaphore; gives them back when destroyed.
class Hold {
public:
    Hold() = default;
    Hold(WeightedSemaphore* owner, std::size_t weight)
        : owner_(owner)
        , weight_(weight)
    {
    }
    Hold(Hold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr))
        , weight_(other.weight_)
    {
    }
    Hold& operator=(Hold&& other) noexcept
    {
        if (this != &other) {
            reset();
            owner_ = std::exchange(other.owner_, nullptr);
            weight_ = other.weight_;
        }
        return *this;
    }
    ~Hold() { reset(); }

    void reset()
    {
        if (auto* owner = std::exchange(owner_, nullptr))
            owner->release(weight_);
    }
    [[nodiscard]] bool holds() const { return owner_ != nullptr; }

private:
    WeightedSemaphore* owner_ = nullptr;
    std::size_t weight_ = 0;
};

} // namespace detail

// Counting semaphore.
class Semaphore {
public:
    using Permit = detail::Hold;

    explicit Semaphore(std::size_t permits)
        : core_(permits)
    {
    }

    [[nodiscard]] Task<Permit> acquire();
    [[nodiscard]] Permit try_acquire();
    [[nodiscard]] std::size_t available() const { return core_.available(); }

private:
    detail::WeightedSemaphore core_;
};

// Mutual exclusion between tasks; may be held across awaits.
class AsyncMutex {
public:
    using Guard = detail::Hold;

    AsyncMutex()
        : core_(1)
    {
    }

    [[nodiscard]] Task<Guard> lock();
    [[nodiscard]] Guard try_lock();
    [[nodiscard]] bool is_locked() const { return core_.available() == 0; }

private:
    detail::WeightedSemaphore core_;
};

// Many readers or one writer; FIFO, so a waiting writer holds back readers that come after it.
class RwLock {
public:
    using ReadGuard = detail::Hold;
    using WriteGuard = detail::Hold;

    RwLock()
        : core_(kCapacity)
    {
    }

    [[nodiscard]] Task<ReadGuard> read();
    [[nodiscard]] Task<WriteGuard> write();

private:
    static constexpr std::size_t kCapacity = std::numeric_limits<std::size_t>::max() / 2;
    detail::WeightedSemaphore core_;
};

// A value behind a task-aware readers-writer lock.
template <class T> class RwCell {
public:
    explicit RwCell(T value = {})
        : value_(std::move(value))
    {
    }

    [[nodiscard]] Task<T> get()
    {
        auto guard = co_await lock_.read();
        co_return value_;
    }

    // Runs `change` on the value under the write lock; the lock is held across the awaits of
    // `change`, which returns a task.
    template <class F> Task<void> update(F change)
    {
        auto guard = co_await lock_.write();
        co_await change(value_);
    }

private:
    RwLock lock_;
    T value_;
};

// One task-aware mutex per key, made on first use and dropped when its last holder or waiter lets
// go, so that concurrent work on one key (one download, one load) runs one at a time, and the table
// holds only the keys in use: a run that downloads thousands of assets does not keep a mutex for
// each. The table must outlive its guards.
class KeyedLocks {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(KeyedLocks* table, std::string key, std::shared_ptr<AsyncMutex> mutex, AsyncMutex::Guard hold)
            : table_(table)
            , key_(std::move(key))
            , mutex_(std::move(mutex))
            , hold_(std::move(hold))
        {
        }
        Guard(Guard&& other) noexcept
            : table_(std::exchange(other.table_, nullptr))
            , key_(std::move(other.key_))
            , mutex_(std::move(other.mutex_))
            , hold_(std::move(other.hold_))
        {
        }
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard()
        {
            hold_.reset();
            if (table_)
                table_->release(key_, std::move(mutex_));
        }

    private:
        KeyedLocks* table_ = nullptr;
        std::string key_;
        // The mutex is kept alive by the guard; declared before the hold so that it outlives it.
        std::shared_ptr<AsyncMutex> mutex_;
        AsyncMutex::Guard hold_;
    };

    [[nodiscard]] Task<Guard> lock(std::string key);
    // The keys held or waited for now.
    [[nodiscard]] std::size_t size() const;

private:
    // Drops the entry of `key` when `mutex` is its mutex and nobody else holds or waits for it.
    void release(const std::string& key, std::shared_ptr<AsyncMutex> mutex);

    // A thread mutex is enough for the table: it is held for one lookup, never across an await.
    // Every copy of an entry's pointer is made under it, so the count it sees is exact.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> locks_;
};

} // namespace kelvane
