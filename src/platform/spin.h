// Busy-wait helper: a hint to the processor that the thread is spinning.
// No operating-system call, so portable code may use it too; nothing here
// ever waits by itself. Every spin loop that uses it has a documented bound.
#ifndef QUORVEX_PLATFORM_SPIN_H
#define QUORVEX_PLATFORM_SPIN_H

namespace quorvex {
namespace spin {

// Tells the core that this is a spin-wait iteration (x86 pause, ARM yield):
// it saves power and leaves the pipeline to the sibling hyperthread.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace spin
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_SPIN_H
