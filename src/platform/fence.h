// An asymmetric fence: a thread on a hot path orders its own accesses with
// no more than a compiler barrier (LightFence), and a thread on a rare path
// makes up for it with HeavyFence, which acts as a full memory barrier on
// every other thread of the process, at whatever point each one has got to
// (Linux: membarrier with MEMBARRIER_CMD_PRIVATE_EXPEDITED). So for a store
// then a load separated by LightFence on one side, and a store then a load
// separated by HeavyFence on the other, at least one side sees the other's
// store, as with full fences on both sides.
//
// HeavyFenceAvailable answers whether HeavyFence works in this process
// (the first call registers it; the answer then stays the same); where it
// answers false (the platform has none, the kernel refuses, or under
// valgrind) both sides must use read-modify-writes or full fences instead.
// Any thread; never blocks apart from HeavyFence's own system call.
#ifndef QUORVEX_PLATFORM_FENCE_H
#define QUORVEX_PLATFORM_FENCE_H

#include <atomic>

namespace quorvex {
namespace platform {

inline void LightFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

#if defined(__linux__)
bool HeavyFenceAvailable();
void HeavyFence();
#else
inline bool HeavyFenceAvailable() { return false; }
inline void HeavyFence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

}  // namespace platform
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_FENCE_H
