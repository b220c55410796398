#include "runtime/sync.h"

#include <boost/asio/use_awaitable.hpp>

namespace kelvane {

namespace detail {

WeightedSemaphore::WeightedSemaphore(std::size_t capacity)
    : available_(capacity)
{
}

Task<void> WeightedSemaphore::acquire(std::size_t weight)
{
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, weight](auto handler) { enqueue(weight, std::move(handler)); }, boost::asio::use_awaitable);
}

bool WeightedSemaphore::try_acquire(std::size_t weight)
{
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || available_ < weight)
        return false;
    available_ -= weight;
    return true;
}

void WeightedSemaphore::release(std::size_t weight)
{
    std::deque<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        available_ += weight;
        while (!waiters_.empty() && waiters_.front().weight <= available_) {
            available_ -= waiters_.front().weight;
            granted.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
        }
    }
    // Resumed outside the lock: resuming posts to the waiter's executor.
    for (auto& waiter : granted)
        waiter.resume();
}

std::size_t WeightedSemaphore::available() const
{
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t WeightedSemaphore::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

} // namespace detail

Task<Semaphore::Permit> Semaphore::acquire()
{
    co_await core_.acquire(1);
    co_return Permit(&core_, 1);
}

Semaphore::Permit Semaphore::try_acquire()
{
    return core_.try_acquire(1) ? Permit(&core_, 1) : Permit();
}

Task<AsyncMutex::Guard> AsyncMutex::lock()
{
    co_await core_.acquire(1);
    co_return Guard(&core_, 1);
}

AsyncMutex::Guard AsyncMutex::try_lock()
{
    return core_.try_acquire(1) ? Guard(&core_, 1) : Guard();
}

Task<RwLock::ReadGuard> RwLock::read()
{
    co_await core_.acquire(1);
    co_return ReadGuard(&core_, 1);
}

Task<RwLock::WriteGuard> RwLock::write()
{
    co_await core_.acquire(kCapacity);
    co_return WriteGuard(&core_, kCapacity);
}

Task<KeyedLocks::Guard> KeyedLocks::lock(std::string key)
{
    std::string key_copy = std::move(key);
    std::shared_ptr<AsyncMutex> mutex;
    {
        std::lock_guard lock(mutex_);
        auto& slot = locks_[key_copy];
        if (!slot)
            slot = std::make_shared<AsyncMutex>();
        mutex = slot;
    }
    // A waiter that is never resumed (its frame destroyed) gives its copy back through the guard
    // below only once it holds; until then the entry stays, which is only memory.
    auto hold = co_await mutex->lock();
    co_return Guard(this, std::move(key_copy), std::move(mutex), std::move(hold));
}

void KeyedLocks::release(const std::string& key, std::shared_ptr<AsyncMutex> mutex)
{
    std::lock_guard lock(mutex_);
    auto found = locks_.find(key);
    // The table's pointer and `mutex`: nobody else holds or waits.
    if (found != locks_.end() && found->second == mutex && mutex.use_count() == 2)
        locks_.erase(found);
    // Given back under the table's mutex, so that the next holder to leave sees the exact count.
    mutex.reset();
}

std::size_t KeyedLocks::size() const
{
    std::lock_guard lock(mutex_);
    return locks_.size();
}

} // namespace kelvane
