// The asymmetric fence of fence.h on Linux: membarrier's private expedited
// command, registered once per process.
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>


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
    // Registered (HeavyFenceAvailable answered true), the command fails only
    // when the kernel cannot allocate its mask of CPUs for the moment. Nothing
    // on this side could stand in for it (the other side orders its accesses
    // with a compiler barrier alone), so it is tried again until it succeeds.
    while (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) sched_yield();
}

}  // namespace platform
}  // namespace quorvex
