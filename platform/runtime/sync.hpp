#pragma once
// Locks that own what they guard, and a first-come-first-served semaphore.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace runtime {

template <typename T>
class Mutex {
public:
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Mutex;
        Guard(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}

    Guard lock() { return Guard(std::unique_lock(mutex_), &value_); }
    std::optional<Guard> try_lock() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(std::move(lock), &value_);
    }

private:
    std::mutex mutex_;
    T value_{};
};

template <typename T>
class RwLock {
public:
    class ReadGuard {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class RwLock;
        ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };
    class WriteGuard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class RwLock;
        WriteGuard(std::unique_lock<std::shared_mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
    };

    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}

    ReadGuard read() const { return ReadGuard(std::shared_lock(mutex_), &value_); }
    WriteGuard write() { return WriteGuard(std::unique_lock(mutex_), &value_); }
    std::optional<ReadGuard> try_read() const {
        std::shared_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return ReadGuard(std::move(lock), &value_);
    }
    std::optional<WriteGuard> try_write() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return WriteGuard(std::move(lock), &value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

// Permits are handed out in the order the waiters asked for them.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : permits_(permits) {}
    void acquire();
    bool try_acquire();
    void release(std::size_t count = 1);
    std::size_t available() const;
    // Threads queued in acquire() right now.
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t permits_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// A mutex whose waiters get it in arrival order.
class FairMutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    Semaphore semaphore_{1};
};

}  // namespace runtime
