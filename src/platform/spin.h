// Busy-wait helpers: a hint to the processor that the thread is spinning,
// and whether spinning can help the calling thread at all. Portable code may
// use them; nothing here ever waits by itself. Every spin loop that uses
// them has a documented bound.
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

// False when a spin-wait of the calling thread is not worth it: when the
// thread may run on one CPU only (a spin then only keeps the thread it waits
// for from running), or while its recent spins before a sleep ended without
// their signal (the threads it waits for are not running at the time). The
// thread's CPU set is read once, at its first call. Linux; elsewhere true.
#if defined(__linux__)
bool MayHelp();
#else
inline bool MayHelp() { return true; }
#endif

}  // namespace spin
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_SPIN_H
