#include "short_slices.h"

#include <cerrno>
#include <cstdint>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pavoret::video {

namespace {

// The kernel's struct sched_attr (its first version, 48 bytes).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime, sched_deadline, sched_period;
};

// Slices the kernel takes lie in 0.1-100 ms; its default is about 3 ms.
constexpr std::uint64_t kSliceNs = 500'000;

}  // namespace

bool request_short_slices() {
#if defined(SYS_sched_setattr)
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.sched_policy = SCHED_OTHER;
    // The thread's nice value, which the request sets too.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno != 0) return false;
    attr.sched_nice = nice;
    attr.sched_runtime = kSliceNs;
    return syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
#else
    return false;
#endif
}

}  // namespace pavoret::video
