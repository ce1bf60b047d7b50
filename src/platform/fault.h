// Failure switches for tests. A test arms a site so that its next `count`
// calls fail with `error` as the thread's last error; the backends consult
// the switch at the top of each creation call. Disarmed, a check costs one
// relaxed atomic load, and only resource-creation paths make one.
//
// Allocation failures are not injected here: a test binary replaces the
// global operator new (throwing and non-throwing forms) instead.
#ifndef QUORVEX_PLATFORM_FAULT_H
#define QUORVEX_PLATFORM_FAULT_H

#include <atomic>
#include <cstdint>

namespace quorvex {
namespace fault {

enum Site {
    kEventCreate,    // kernel::EventCreate
    kThreadCreate,   // OVX_Thread_Create
    kPortCreate,     // kernel::PortCreate
    kPortAssociate,  // kernel::PortAssociate
    kPortPost,       // kernel::PortPost
    kSiteCount
};

// Arms `site`: its next `count` calls fail, reporting `error`.
void FailNext(Site site, int count, int32_t error);

// Disarms every site.
void Reset();

namespace detail {
extern std::atomic<int> pending[kSiteCount];
bool Consume(Site site, int32_t* error);
}  // namespace detail

// Called by a backend: true when this call must fail; *error is then the
// code to report as the last error.
inline bool Hit(Site site, int32_t* error) {
    if (detail::pending[site].load(std::memory_order_relaxed) == 0) return false;
    return detail::Consume(site, error);
}

}  // namespace fault
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_FAULT_H
