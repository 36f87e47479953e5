// The lock of the module's process-wide caches (the table cache, the alias lists): pthread's
// mutex under a scoped holder. std::mutex reports a failed lock by throwing from the C++ library,
// and the module, built without exceptions, then needs no libstdc++ at run time: a C program that
// loads it (iconv(1) through the gconv module) does not load the C++ library for it.
#pragma once

#include <pthread.h>

namespace dadeze {

struct process_lock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

// Holds the lock from construction to the end of the scope. A default mutex fails to lock only
// when it is held by this thread already or broken, which the module's scopes never do.
class held_lock {
  public:
    explicit held_lock(process_lock &lock) : lock_(lock) { pthread_mutex_lock(&lock_.mutex); }
    ~held_lock() { pthread_mutex_unlock(&lock_.mutex); }
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;

  private:
    process_lock &lock_;
};

}  // namespace dadeze
