// The failure switches consulted by the platform backends.
#include "platform/fault.h"

namespace quorvex {
namespace fault {

namespace detail {
std::atomic<int> pending[kSiteCount];
std::atomic<int32_t> error_code[kSiteCount];

// Takes one armed failure by compare-and-swap; with a count of 2 and three racing callers, two get
// true and the third false.
bool Consume(Site site, int32_t* error) {
    int left = pending[site].load(std::memory_order_acquire);
    while (left > 0) {
        if (pending[site].compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
            *error = error_code[site].load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}
}  // namespace detail

void FailNext(Site site, int count, int32_t error) {
    // Stored before the count's release, so a thread whose acquire load sees the new count also
    // sees this code.
    detail::error_code[site].store(error, std::memory_order_relaxed);
    detail::pending[site].store(count, std::memory_order_release);
}

void Reset() {
    for (auto& site : detail::pending) site.store(0, std::memory_order_release);
}

}  // namespace fault
}  // namespace quorvex
