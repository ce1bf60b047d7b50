// The timeline's recording side (quorvex_timeline.h): one ring of events per
// library thread, written by that thread alone, read by the writers of the
// output at any time.
//
// A ring belongs to the registry (a list under one lock, touched only when
// a thread gets its ring, when the timeline starts and when it is written)
// and lives until the process ends, so a reader never meets a freed ring.
// A thread takes a ring at its first event of a generation (each Start
// begins one): it keeps its own ring of the previous generation, or adopts
// one that an ended thread left in an earlier generation, or allocates one.
// Only the owning thread writes a ring's events and moves its head; each
// field is a relaxed atomic, and a reader drops the events the writer may
// have overwritten while it read (those more than a ring's length behind
// the head it reads last).
#ifndef QUORVEX_TIMELINE_INTERNAL_H
#define QUORVEX_TIMELINE_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "metrics.h"
#include "quorvex.h"

#if __has_include(<typeinfo>)
#include <typeinfo>
#define QUORVEX_TIMELINE_TYPEID 1
#endif

namespace quorvex {
namespace timeline_detail {

// Conversions by the tick rate measured at the last Start.
extern std::atomic<double> microseconds_per_tick;
inline int64_t TicksToMicroseconds(int64_t ticks) {
    return int64_t(double(ticks) * microseconds_per_tick.load(std::memory_order_relaxed));
}
int64_t MicrosecondsToTicks(int64_t microseconds);

enum EventKind : uint32_t { kTaskLabelled = 1, kTaskTyped = 2, kIOCompletion = 3 };

// 32 bytes, two to a cache line: the kind rides in the top bits of the
// wait, which is never negative and never near 2^60 ticks.
struct Event {
    static constexpr int kKindShift = 60;
    static constexpr int64_t kWaitMask = (int64_t(1) << kKindShift) - 1;
    std::atomic<int64_t> ts{0};    // ticks of OVX_Ticks
    std::atomic<int64_t> dur{0};   // task: its duration in ticks; I/O: the bytes
    // kind << kKindShift | task: its queue wait in ticks; I/O: the error
    std::atomic<int64_t> kind_wait{0};
    std::atomic<const char*> name{nullptr};  // label, or the type's mangled name

    static int64_t Pack(uint32_t kind, int64_t wait) {
        if (wait < 0) wait = 0;
        if (wait > kWaitMask) wait = kWaitMask;
        return int64_t(uint64_t(kind) << kKindShift) | wait;
    }
    static uint32_t KindOf(int64_t kind_wait) { return uint32_t(uint64_t(kind_wait) >> kKindShift); }
    static int64_t WaitOf(int64_t kind_wait) { return kind_wait & kWaitMask; }
};
static_assert(sizeof(Event) == 32, "two events to a cache line");

struct Ring {
    Event* events = nullptr;
    // Slots: a power of two above `keep`, so that the slot being written
    // never holds one of the newest `keep` events, which the output shows.
    size_t capacity = 0;
    size_t keep = 0;
    std::atomic<uint64_t> head{0};  // events written in this generation
    std::atomic<unsigned> generation{0};
    bool in_use = false;            // under the registry's lock: its thread runs
    int tid = 0;
    char name[96] = {};
    Ring* next = nullptr;
};

// The generation of the rings (each Start begins one), and the calling
// thread's taking of its ring for generation `current` (or none).
extern std::atomic<unsigned> generation;
void AcquireRing(ThreadCounters& counters, unsigned current);

inline Ring* RingFor(ThreadCounters& counters) {
    const unsigned current = generation.load(std::memory_order_acquire);
    if (QUORVEX_UNLIKELY(counters.ring_generation != current)) AcquireRing(counters, current);
    return counters.ring;
}

inline void Push(Ring* ring, int64_t ts, int64_t dur, int64_t kind_wait, const char* name) {
    const uint64_t head = ring->head.load(std::memory_order_relaxed);
    Event& event = ring->events[size_t(head) & (ring->capacity - 1)];
    event.ts.store(ts, std::memory_order_relaxed);
    event.dur.store(dur, std::memory_order_relaxed);
    event.kind_wait.store(kind_wait, std::memory_order_relaxed);
    event.name.store(name, std::memory_order_relaxed);
    ring->head.store(head + 1, std::memory_order_release);
}

// The thread's event of a task that ran from start for duration, after
// waiting in its queue for wait; name is a label or (typed) a mangled type name.
inline void RecordTask(ThreadCounters& counters, int64_t start, int64_t duration, int64_t wait, const char* name,
                       bool typed) {
    Ring* ring = RingFor(counters);
    if (ring != nullptr) Push(ring, start, duration, Event::Pack(typed ? kTaskTyped : kTaskLabelled, wait), name);
}
void RecordIO(ThreadCounters& counters, int64_t time, uint32_t bytes, uint32_t error);
// The thread's run ends: its ring may be adopted in a later generation.
void ThreadEnds(ThreadCounters& counters);
// Reads QUORVEX_TIMELINE once, at the first start of a loop or pool.
void StartFromEnvironmentOnce();
// The label of an interned index; null for 0 or an unknown index.
const char* LabelAt(uint16_t index);
// The type name of a task, for the timeline (the compiler's mangled name;
// null where there is no <typeinfo>).
inline const char* TaskTypeName(const Task* task) {
#if QUORVEX_TIMELINE_TYPEID
    return typeid(*task).name();
#else
    (void)task;
    return nullptr;
#endif
}

}  // namespace timeline_detail
}  // namespace quorvex

#endif  // QUORVEX_TIMELINE_INTERNAL_H
