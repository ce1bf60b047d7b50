// TaskEntry: the record of one post, carried through the queues of a loop or
// of the pool, and the protocols both share.
//
//   state       owner            leaves by
//   filled      poster           being appended to a queue
//   queued      queue's owner    being taken by a consumer, or discarded
//   finishing   consumer         FinishTaskEntry: signalled, or released
//   signalled   poster           AwaitTaskEntry: disposal and release
//   released    none             (end)
//
// A waiting post hands the entry back to its poster through the waiter's
// manual-reset event: the thread that signals it never touches the entry
// again. This holds both when the task ran (FinishTaskEntry) and when it was
// discarded unrun (DiscardTaskEntry), so every entry is released exactly once
// and no poster ever waits on a closed event.
#ifndef QUORVEX_TASK_ENTRY_H
#define QUORVEX_TASK_ENTRY_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

namespace quorvex {

class Task;
struct TaskEntryBlock;

struct WaitEventHolder {
    kernel::EventHandle event;  // manual-reset, created non-signalled; never null
};

struct TaskEntry {
    Task* task = nullptr;               // null once Execute returned; null in a stop entry
    WaitEventHolder* waiter = nullptr;  // set only for a waiting post that got its event
    // > 0: a delayed entry, runnable from this time on. < 0: an ordinary
    // entry whose post was stamped at -due_time (metrics.h).
    int64_t due_time = 0;
    TaskEntry* next = nullptr;          // link within the one queue that holds the entry
    bool idle = false;                  // an idle entry
    // Its index in the block it was carved from (BlockOf), or kAlone. An
    // index instead of the block's address keeps the entry small: fewer
    // bytes to move from the poster's core to the consumer's.
    uint8_t slot = kAlone;
    // The label of its post for the timeline, as the index of the interned
    // label (timeline.h), 0 for none; set only while the timeline records.
    // An index fits beside slot, so the entry keeps its size.
    uint16_t label = 0;

    static constexpr uint8_t kAlone = 0xFF;
};

// Allocates an entry for task from the allocator, or returns null; never
// throws. Its release frees it.
TaskEntry* NewTaskEntry(Task* task);

// Releases an entry: frees it, or counts it off its block. Every entry is
// released exactly once, by any thread; the hand-back protocols below do it.
// Defined with the entry cache (task_entry_cache.cpp).
void ReleaseTaskEntry(TaskEntry* entry);

// The cache line size that the layouts of the entry cache, the pool queue and
// the pool keep writers apart by.
constexpr std::size_t kCacheLine = 64;

// Gives the entry a waiter: a holder with a new manual-reset event. When the
// holder or its event cannot be made, the entry stays without waiter and the
// post proceeds as a non-waiting post. No record is written.
void AttachWaiter(TaskEntry* entry);

// Closes the waiter's event and frees its holder, then destroys a task that
// is still attached (through its virtual destructor). Absorbs exceptions.
// Never releases the entry itself.
void DisposeTaskEntry(TaskEntry* entry);

// Runs the entry on the consuming thread with no lock held: Execute, detach
// the task, then hand the entry to its waiting poster or release it.
void FinishTaskEntry(TaskEntry* entry);
// The same, on a thread that runs entries in a row: a release without a
// waiter joins `releases` (see ReleaseRun in task_entry_cache.h); with null
// `releases`, as FinishTaskEntry(entry).
class ReleaseRun;
void FinishTaskEntry(TaskEntry* entry, ReleaseRun* releases);

// Discards a queued entry unrun, under its owner's lock: destroys the task,
// then hands a waiting post's entry back to its poster (who wakes and
// releases it) or releases the entry.
void DiscardTaskEntry(TaskEntry* entry);

// Poster's side of a waiting post, after the entry is queued and the
// consumer woken: waits until the entry is handed back, then releases it.
void AwaitTaskEntry(TaskEntry* entry);

}  // namespace quorvex

#endif  // QUORVEX_TASK_ENTRY_H
