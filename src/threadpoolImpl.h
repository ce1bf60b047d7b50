// ThreadPoolImpl: worker threads taking entries from one shared FIFO queue.
//
// Posting appends to task_queue and workers take from it without queue_lock
// (each end is one compare-and-swap of a position counter, see PoolQueue);
// AbortTask and ClearTask run under queue_lock, one at a time. The queue
// keeps posting order, entries are taken in that order by whichever worker
// is free, and AbortTask and ClearTask see every entry whose post has
// returned and that no worker has taken.
//
// Event invariant: whenever task_queue holds an entry, queue_lock is free and
// no post is between its append and its signal, queue_event is signalled.
// `queue_signalled` mirrors the event for the posts: a post that finds it
// true leaves the event alone, so the busy posting path touches neither the
// event nor the lock; one that finds it false tests the event and signals
// it. Only a worker resets the event, under queue_lock, when it finds the
// queue empty: it clears `queue_signalled`, resets the event, then tests the
// queue again and signals once more if a post appended in between. The
// clearing and that test, like the post's claim and its load of the flag,
// are separated by full barriers, so one of the two sides sees the other.
// AbortTask and ClearTask do not touch the event: it may stay signalled over
// an empty queue until a worker finds it so and resets it.
//
// Where the platform asks for it (kernel::kWakeOneWaiterPerSignal) one post
// wakes one idle worker: queue_event is auto-reset and `searching_workers`
// counts the workers woken that have not yet taken an entry or found the
// queue empty. A post that finds one searching leaves the event alone; the
// last searcher to stop tests the queue again after its decrement (that
// decrement and the post's claim are full barriers) and signals when it
// found an entry, so no entry waits while a worker sleeps. How a burst
// wakes workers one after another: docs/internals/pool.md.
//
// A task that posts its successor: the worker that posts it comes back for
// the front entry as soon as its task returns, which costs nothing, while
// the worker woken for it would take it over on another CPU. Where
// spinning may help (spin::MayHelp), a searching worker that finds an entry
// while some worker that posted one entry from its task is still on its way
// back (`returning_posters`) watches the queue instead of taking the entry
// at once: it stays counted as searching, so those posts leave the event
// alone, and it takes the front entry as soon as that entry has stayed at
// the front for kPosterGrace, or no such worker is left, or its watch has
// lasted kWatchLimit. So the poster may run its successor itself, but an
// entry never waits more than about kPosterGrace behind a task that goes on
// running (or blocks) while a worker is free: that worker is awake and
// watching. A second post of the same task ends the poster's count (it is
// handing out work, not chaining), so a burst is never held back; a
// waiting post does not count (its poster waits for it); and after a grace
// that ran out no watch starts for a while (kLateBackoff), so that a poster
// that stays away delays at most one entry per such while.
//
// An idle worker waits on queue_event without a time limit (the platform's
// wait may spin briefly first), so an idle pool costs no CPU.
//
// Threads: PostTask, AbortTask and ClearTask from any thread, also from a
// task; Start, Waitall, SetMaxThreadSize and destruction from one
// controlling thread, never overlapping each other.
#ifndef QUORVEX_THREADPOOLIMPL_H
#define QUORVEX_THREADPOOLIMPL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "basethread.h"
#include "metrics.h"
#include "platform/kernel.h"
#include "platform/ovx.h"
#include "pool_queue.h"
#include "task_entry.h"
#include "task_entry_cache.h"

namespace quorvex {

class Task;

// The implementation lives at a cache-line boundary (see the fields below):
// `new ThreadPoolImpl` takes the aligned form of the global operator new
// (C++17), which throws on failure; the interface catches that.
class alignas(kCacheLine) ThreadPoolImpl {
public:
    ThreadPoolImpl();
    // Stops and joins every worker (queued tasks destroyed unrun), then
    // disposes of whatever is still queued.
    virtual ~ThreadPoolImpl();

    // False when the queue event could not be created: the pool could
    // never run anything, so the interface discards it.
    bool Usable() const { return queue_event != nullptr; }

    bool Start();
    void Waitall(bool clear);
    void SetMaxThreadSize(unsigned int size) { max_thread_size = size; }
    void* PostTask(Task* task, bool wait);
    bool AbortTask(void* handle);
    void ClearTask();
    // A snapshot of the pool's counters, and of the first `capacity`
    // workers of the current run into workers[]. Any thread.
    void Snapshot(metrics::PoolMetrics* out, metrics::ThreadMetrics* workers, size_t capacity);

    ThreadPoolImpl(const ThreadPoolImpl&) = delete;
    ThreadPoolImpl& operator=(const ThreadPoolImpl&) = delete;

private:
    // A worker object; linked so that recording one can never fail.
    struct Worker {
        ThreadImpl thread;
        Worker* next = nullptr;
        ThreadPoolImpl* pool = nullptr;
        ThreadCounters counters;  // written by its thread only
    };

    static uint32_t WorkerCallback(void* worker);
    void WorkerLoop(ThreadCounters& counters);
    // PostTask, and Waitall's stops (marked so that AbortTask refuses them).
    void* Post(Task* task, bool wait, bool waitall_stop);
    // Takes the front entry for the calling worker. Null when there is
    // none: then *stop is true when the worker owes a stop and must end,
    // and otherwise queue_event has been reset (nothing queued).
    TaskEntry* TakeEntry(bool* stop);
    // TakeEntry where a post wakes one worker: *searching says that the
    // caller counts in searching_workers, and is false on return.
    TaskEntry* TakeEntryWakingOne(bool* stop, bool* searching);
    // Where a post wakes one worker and spinning may help: a searching
    // worker that finds an entry while a worker that posted from its task
    // is counted in returning_posters watches the queue for a short while
    // before it takes the entry (see the header). Returns when it should
    // take the front entry, or search no longer.
    void WatchForReturningPoster();
    // The calling worker's post from its task (kWakeOne): counts the worker
    // in returning_posters on its first post of the task, and no longer on
    // its second.
    void NoteWorkerPost();
    // The end of a post that got its entry but no room in the queue: as a
    // post without entry, it writes its record and leaves the task with the
    // caller. Returns null.
    void* Refuse(TaskEntry* entry);
    // Signals queue_event unless `queue_signalled` says it is signalled
    // (where a post wakes one worker: signals it).
    void Signal();

    // ---- controlling thread only; changed under workers_lock ----
    Worker* workers_head = nullptr;  // in creation order
    Worker* workers_tail = nullptr;
    uint32_t max_thread_size = 0;
    // Held while the worker list changes and while a snapshot reads it.
    OVX_Mutex workers_lock;
    // The counters of the workers of earlier runs, summed (guarded by
    // workers_lock).
    metrics::ThreadMetrics retired_workers = {};
    const unsigned number = NextOwnerNumber();  // in the timeline's names
    std::atomic<uint64_t> tasks_discarded{0};

    // Entries of this pool's posts; declared before the queue so that it
    // outlives it (the destructor has released every entry by then).
    TaskEntryCache entry_cache;
    kernel::EventHandle queue_event;

    // Appended and taken without the lock; AbortTask and ClearTask under
    // queue_lock.
    PoolQueue task_queue;
    OVX_Mutex queue_lock;
    // False from just before a worker resets queue_event until the event is
    // signalled again: a post that finds it true leaves the event alone (see
    // the header). Written rarely, read by every post.
    std::atomic<bool> queue_signalled{false};
    // Where a post wakes one worker: the workers woken from queue_event that
    // have not yet taken an entry or found the queue empty (see the header).
    std::atomic<uint32_t> searching_workers{0};
    // Where a post wakes one worker: the workers that posted one entry from
    // their running task, or have returned from it and not yet found the
    // queue empty (each will take the front entry itself; see the header).
    std::atomic<uint32_t> returning_posters{0};
    // When a watch last ran out of grace (OVX_TimeNow): no
    // watch starts for a while after (see threadpoolImpl.cpp).
    std::atomic<int64_t> poster_late_at{INT64_MIN / 2};
    // ---- guarded by queue_lock ----
    // Stops that Waitall could not queue as entries (no memory): a worker
    // that finds the queue empty takes one and ends.
    uint32_t stops_owed OVX_GUARDED_BY(queue_lock) = 0;
};

static_assert(alignof(ThreadPoolImpl) == kCacheLine, "the pool starts at a cache-line boundary");
static_assert(alignof(ThreadPoolImpl) > __STDCPP_DEFAULT_NEW_ALIGNMENT__,
              "over-aligned: new takes the aligned operator new, which honours the alignment");

}  // namespace quorvex

#endif  // QUORVEX_THREADPOOLIMPL_H
