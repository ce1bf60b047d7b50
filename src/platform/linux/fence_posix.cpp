// The asymmetric fence of fence.h on Linux: membarrier's private expedited
// command, registered once per process.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/fence.h"

namespace quorvex {
namespace platform {

namespace {

int Membarrier(int command) { return int(syscall(__NR_membarrier, command, 0, 0)); }

bool Register() {
    const int commands = Membarrier(MEMBARRIER_CMD_QUERY);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

bool HeavyFenceAvailable() {
    static const bool available = Register();
    return available;
}

void HeavyFence() {
    // Registered (HeavyFenceAvailable answered true), the command does not
    // fail; should it, a full barrier on this thread (a sequentially
    // consistent read-modify-write) is all it can add.
    static std::atomic<int> barrier{0};
    if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) barrier.fetch_add(0, std::memory_order_seq_cst);
}

}  // namespace platform
}  // namespace quorvex
