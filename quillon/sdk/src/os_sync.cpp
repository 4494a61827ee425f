/*
 * Wraps a recursive pthread mutex and adds a gate that can be switched off.
 * thread_synchronizer::lock() hands out a movable guard; after stop() the guard comes back without
 * the mutex, so a caller must look at owns_lock before touching guarded state. temporary_unlock
 * gives the mutex up for a scope and takes it back at the end.
 */
#include "dudovozi/os_sync.h"

namespace dudovozi {
namespace os {

recursive_mutex::recursive_mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

recursive_mutex::~recursive_mutex() { pthread_mutex_destroy(&mutex_); }

int recursive_mutex::lock() { return pthread_mutex_lock(&mutex_); }

int recursive_mutex::unlock() { return pthread_mutex_unlock(&mutex_); }

recursive_mutex_lock::recursive_mutex_lock(recursive_mutex& m) : owns_lock(false), mutex(&m) {
    owns_lock = mutex->lock() == 0;
}

recursive_mutex_lock::recursive_mutex_lock(recursive_mutex_lock&& other) noexcept
    : owns_lock(other.owns_lock), mutex(other.mutex) {
    other.owns_lock = false;
}

recursive_mutex_lock::~recursive_mutex_lock() {
    if (owns_lock) mutex->unlock();
}

int recursive_mutex_lock::unlock() {
    // Cleared first so that the destructor does not release the mutex a second time.
    owns_lock = false;
    return mutex->unlock();
}

recursive_mutex_lock thread_synchronizer::lock() {
    recursive_mutex_lock held(*static_cast<recursive_mutex*>(this));
    if (stopped) held.unlock();
    return held;
}

void thread_synchronizer::stop() {
    recursive_mutex::lock();
    stopped = true;
    recursive_mutex::unlock();
}

void thread_synchronizer::resume() {
    recursive_mutex::lock();
    stopped = false;
    recursive_mutex::unlock();
}

temporary_unlock::temporary_unlock(thread_synchronizer& s) : synchronizer_(s) { synchronizer_.unlock(); }

// Names the base method because thread_synchronizer::lock() returns a guard, which would release
// the mutex again at once.
temporary_unlock::~temporary_unlock() { synchronizer_.recursive_mutex::lock(); }

}  // namespace os
}  // namespace dudovozi
