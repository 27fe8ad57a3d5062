#pragma once
// Makes the system refuse every new thread of this process for one scope:
// the default stack grows past the address space, so pthread_create fails
// with EAGAIN as it does when no threads are left. Threads that already run
// are not touched.
#include <cstddef>
#include <pthread.h>

namespace pavoret::testing {

class ThreadsRefused {
public:
    ThreadsRefused() {
        pthread_attr_t attr;
        ::pthread_getattr_default_np(&attr);
        ::pthread_attr_getstacksize(&attr, &old_);
        ::pthread_attr_setstacksize(&attr, std::size_t(1) << 50);
        ::pthread_setattr_default_np(&attr);
        ::pthread_attr_destroy(&attr);
    }
    ~ThreadsRefused() {
        pthread_attr_t attr;
        ::pthread_getattr_default_np(&attr);
        ::pthread_attr_setstacksize(&attr, old_);
        ::pthread_setattr_default_np(&attr);
        ::pthread_attr_destroy(&attr);
    }
    ThreadsRefused(const ThreadsRefused&) = delete;
    ThreadsRefused& operator=(const ThreadsRefused&) = delete;

private:
    std::size_t old_ = 0;
};

}  // namespace pavoret::testing
