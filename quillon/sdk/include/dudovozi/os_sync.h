#pragma once
// The SDK's locks: a recursive POSIX mutex, its scoped lock, and the
// client-wide lock with a stopped flag that a purge sets so that late replies
// and background work find the client closed.

#include <pthread.h>

namespace dudovozi {
namespace os {

class recursive_mutex {
public:
    recursive_mutex();
    ~recursive_mutex();
    recursive_mutex(const recursive_mutex&) = delete;
    recursive_mutex& operator=(const recursive_mutex&) = delete;

    int lock();    // POSIX result
    int unlock();  // POSIX result

private:
    pthread_mutex_t mutex_;
};

// Holds one level of a recursive_mutex while owns_lock is true.
class recursive_mutex_lock {
public:
    explicit recursive_mutex_lock(recursive_mutex& m);  // blocks until taken
    recursive_mutex_lock(recursive_mutex_lock&& other) noexcept;
    recursive_mutex_lock(const recursive_mutex_lock&) = delete;
    recursive_mutex_lock& operator=(const recursive_mutex_lock&) = delete;
    recursive_mutex_lock& operator=(recursive_mutex_lock&&) = delete;
    ~recursive_mutex_lock();

    int unlock();

    bool owns_lock;
    recursive_mutex* mutex;
};

// The lock of one client. lock() gives a lock that owns nothing while the
// synchronizer is stopped; every caller tests owns_lock and, when it is false,
// returns its empty result. stopped is only touched with the mutex held.
class thread_synchronizer : public recursive_mutex {
public:
    recursive_mutex_lock lock();
    void stop();
    void resume();

private:
    bool stopped = false;
};

// Gives up one level of the calling thread's hold for its scope; others get
// the lock only when that was the thread's only level.
class temporary_unlock {
public:
    explicit temporary_unlock(thread_synchronizer& s);
    ~temporary_unlock();
    temporary_unlock(const temporary_unlock&) = delete;
    temporary_unlock& operator=(const temporary_unlock&) = delete;

private:
    thread_synchronizer& synchronizer_;
};

}  // namespace os
}  // namespace dudovozi
