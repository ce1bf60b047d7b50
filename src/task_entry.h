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
class TaskEntryCache;
struct TaskEntryShard;

struct WaitEventHolder {
    kernel::EventHandle event;  // manual-reset, created non-signalled; never null
};

struct TaskEntry {
    Task* task = nullptr;               // null once Execute returned; null in a stop entry
    WaitEventHolder* waiter = nullptr;  // set only for a waiting post that got its event
    int64_t due_time = 0;               // > 0: a delayed entry, runnable from this time on
    bool idle = false;                  // an idle entry
    bool waitall_stop = false;          // a pool stop entry that Waitall queued: no handle discards it
    TaskEntry* next = nullptr;          // link within the one queue (or free list) that holds the entry
    TaskEntryShard* home = nullptr;     // the cache shard it returns to; null: back to the allocator
};

// Allocates an entry for task from the allocator, or returns null; never
// throws. Its release frees it.
TaskEntry* NewTaskEntry(Task* task);

// Gives an entry back to the cache it came from, or to the allocator. Every
// entry is released exactly once; the hand-back protocols below do it.
void ReleaseTaskEntry(TaskEntry* entry);

// One shard of a TaskEntryCache. Released entries are pushed onto free_head
// without a lock, by whichever thread releases them; allocating threads take
// the whole free list at once into `spare` (an exchange, so no ABA) while
// holding `taking`, a try-lock that never blocks. The two halves sit on
// separate cache lines: releasers and allocators are usually different
// threads.
struct TaskEntryShard {
    std::atomic<TaskEntry*> free_head{nullptr};  // released entries, any thread pushes
    char pad1[64 - sizeof(std::atomic<TaskEntry*>)];
    std::atomic<bool> taking{false};  // held by the one thread using `spare`
    TaskEntry* spare = nullptr;       // guarded by `taking`
    std::atomic<int> owned{0};        // entries that belong to this shard (cached or in use)
    char pad2[64 - sizeof(std::atomic<bool>) - sizeof(TaskEntry*) - sizeof(std::atomic<int>)];
};

// A store of entries that one owner (a loop or the pool) reuses, so that a
// post in a steady stream costs no allocator call even though its entry is
// allocated on the posting thread and released on the consuming one.
//
// Entries come from the cache when it holds one and from the allocator
// otherwise; the allocation fails only when both give nothing, so the
// failure paths of a post stay reachable (a fresh cache is empty). A shard
// keeps at most kEntriesPerShard entries for good; entries allocated beyond
// that go back to the allocator when released. Posting threads are spread
// over the shards, so concurrent posters rarely meet. Thread-safe; never
// blocks. An entry handed back to a waiting poster leaves the cache (the
// poster frees it to the allocator, since the owner may be gone by the time
// it wakes); every other entry of the cache is released before the cache is
// destroyed.
class TaskEntryCache {
public:
    static constexpr int kShards = 8;
    static constexpr int kEntriesPerShard = 2048;

    TaskEntryCache() = default;
    // Frees the cached entries.
    ~TaskEntryCache();
    TaskEntryCache(const TaskEntryCache&) = delete;
    TaskEntryCache& operator=(const TaskEntryCache&) = delete;

    // A fresh entry for task (all other fields cleared), or null; never throws.
    TaskEntry* NewEntry(Task* task);

private:
    TaskEntryShard shards_[kShards];
};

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

// Discards a queued entry unrun, under its owner's lock: destroys the task,
// then hands a waiting post's entry back to its poster (who wakes and
// releases it) or releases the entry.
void DiscardTaskEntry(TaskEntry* entry);

// Poster's side of a waiting post, after the entry is queued and the
// consumer woken: waits until the entry is handed back, then releases it.
void AwaitTaskEntry(TaskEntry* entry);

// A first-in-first-out list threaded through the entries' next links:
// constant time at both ends, no allocation, constant-time exchange. Not
// synchronised; the owner's lock guards it.
class TaskQueue {
public:
    TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    bool empty() const { return head_ == nullptr; }
    size_t size() const { return size_; }
    TaskEntry* front() const { return head_; }

    void PushBack(TaskEntry* entry);
    TaskEntry* PopFront();
    void Swap(TaskQueue& other);
    // Unlinks entry if it is queued here; a linear scan. True when found.
    bool Remove(const void* entry);
    // Discards every entry from front to back (DiscardTaskEntry).
    void DiscardAll();

private:
    TaskEntry* head_ = nullptr;
    TaskEntry* tail_ = nullptr;
    size_t size_ = 0;
};

}  // namespace quorvex

#endif  // QUORVEX_TASK_ENTRY_H
