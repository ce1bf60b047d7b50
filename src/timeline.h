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

namespace quorvex {
namespace timeline_detail {

// The flag of TaskEntry::label that says its stamp is in ticks.
constexpr uint16_t kTickStamp = 0x8000;
// Conversions by the tick rate measured at the last Start.
int64_t TicksToMicroseconds(int64_t ticks);
int64_t MicrosecondsToTicks(int64_t microseconds);

enum EventKind : uint32_t { kTaskLabelled = 1, kTaskTyped = 2, kIOCompletion = 3 };

struct Event {
    std::atomic<int64_t> ts{0};     // ticks of OVX_Ticks
    std::atomic<int64_t> dur{0};    // task: its duration in ticks; I/O: the bytes
    std::atomic<int64_t> wait{0};   // task: its queue wait in ticks; I/O: the error
    std::atomic<const char*> name{nullptr};  // label, or the type's mangled name
    std::atomic<uint32_t> kind{0};
};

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

// The thread's event of a task that ran from start for duration, after
// waiting in its queue for wait; name is a label or (typed) a mangled type name.
void RecordTask(ThreadCounters& counters, int64_t start, int64_t duration, int64_t wait, const char* name,
                bool typed);
void RecordIO(ThreadCounters& counters, int64_t time, uint32_t bytes, uint32_t error);
// The thread's run ends: its ring may be adopted in a later generation.
void ThreadEnds(ThreadCounters& counters);
// Reads QUORVEX_TIMELINE once, at the first start of a loop or pool.
void StartFromEnvironmentOnce();
// The label the calling thread set for its next post, interned (0: none);
// cleared by the read.
uint16_t TakeNextLabel();
// The label of an interned index; null for 0 or an unknown index.
const char* LabelAt(uint16_t index);
// The type name of a task, for the timeline (the compiler's mangled name).
const char* TaskTypeName(const Task* task);

}  // namespace timeline_detail
}  // namespace quorvex

#endif  // QUORVEX_TIMELINE_INTERNAL_H
