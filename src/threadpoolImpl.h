// ThreadPoolImpl: worker threads taking entries from one shared FIFO queue.
//
// Posting appends to task_queue without queue_lock (one atomic exchange and
// one store); taking, AbortTask and ClearTask run under queue_lock. The queue
// keeps posting order, and AbortTask and ClearTask see every entry whose post
// has returned.
//
// Event invariant: whenever task_queue holds an entry, queue_lock is free and
// no post is between its append and its signal, queue_event is signalled.
// The post whose append finds the queue empty tests the event and signals
// it; later posts find it signalled and leave it alone, so the busy posting
// path touches neither the event nor the lock. Only a worker resets the
// event, under queue_lock, when it finds the queue empty; it then tests the
// queue again and signals once more if a post appended in between (the
// reset and that test, like the post's append and its test, are full
// barriers, so one of the two sides sees the other). AbortTask and
// ClearTask do not touch the event: it may stay signalled over an empty
// queue until a worker finds it so and resets it.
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
#include "platform/kernel.h"
#include "platform/ovx.h"
#include "task_entry.h"

namespace quorvex {

class Task;

// The pool's first-in-first-out queue of entries, linked through their next
// fields from `head`. Append may run on any number of threads at once
// without a lock: it swaps the entry into `tail`, then links it behind its
// predecessor (or into `head` when the queue was empty). The order of the
// swaps is the queue's order. Every other operation is called with the
// owner's lock held, so one thread at a time removes entries.
//
// Between the swap and the link an entry is queued but not yet reachable;
// that window is two instructions long. An operation that must pass such an
// entry (removing the last reachable entry while a successor is being
// linked, or walking to an entry queued behind it) waits for the link,
// spinning and then yielding to the posting thread.
//
// Layout: `tail` first, on a line of its own (posters swap it); `head` last,
// so that the owner can put what its takers touch right behind it.
class PoolQueue {
public:
    PoolQueue() = default;
    PoolQueue(const PoolQueue&) = delete;
    PoolQueue& operator=(const PoolQueue&) = delete;

    // Any thread, no lock. Appends entry; true when the queue was empty
    // before it, so that this post is the one to signal the consumers.
    bool Append(TaskEntry* entry);

    // ---- with the owner's lock held ----
    bool Empty() const { return tail_.load(std::memory_order_seq_cst) == nullptr; }
    // Removes and returns the front entry, or null when the queue is empty.
    TaskEntry* PopFront();
    // Unlinks the queued entry at address `target`; true when found. A
    // linear scan that compares addresses and never reads through target
    // unless it is queued. A stop entry that Waitall queued is never
    // removed: a stale handle may equal its address, and the worker it is
    // meant for would then never end.
    bool Remove(const void* target);
    // Discards (DiscardTaskEntry) every entry queued before the call, from
    // front to back. Entries appended meanwhile stay queued.
    void DiscardAll();

private:
    // Unlinks node, which `link` (head_ or the next of `prev`, null for
    // head_) points to.
    void Unlink(TaskEntry** link, TaskEntry* prev, TaskEntry* node);

    std::atomic<TaskEntry*> tail_{nullptr};  // the last entry; null when empty
    [[maybe_unused]] char pad_[64 - sizeof(std::atomic<TaskEntry*>)];
    TaskEntry* head_ = nullptr;  // the front entry; accessed atomically, like the entries' next
};

class alignas(64) ThreadPoolImpl {
public:
    // The implementation lives at a cache-line boundary (see the fields
    // below). Its memory comes from the global operator new, which throws
    // on failure; the interface catches that.
    static void* operator new(std::size_t size);
    static void operator delete(void* memory) noexcept;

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

    ThreadPoolImpl(const ThreadPoolImpl&) = delete;
    ThreadPoolImpl& operator=(const ThreadPoolImpl&) = delete;

private:
    // A worker object; linked so that recording one can never fail.
    struct Worker {
        ThreadImpl thread;
        Worker* next = nullptr;
    };

    // A free worker's request for the front entry, on the worker's stack.
    //
    // Takes are served in batches: the worker that finds nobody serving
    // becomes the server and, in one round of queue_lock, takes the front
    // entry for itself and for every worker that has asked meanwhile. The
    // lock and the queue's head then stay on one core instead of moving
    // between the workers for every entry. An entry is taken (AbortTask no
    // longer finds it) when it is handed to a request, in queue order; the
    // workers are the free ones, as with a take of their own.
    //
    // take_state is one word: the stack of waiting requests, with
    // kServing set while a worker serves. A request is pushed only while
    // kServing is set, and a server lets go only by a compare-and-swap
    // from "serving, no request": every pushed request is served, by that
    // server or (after kServeRounds) by a waiter that takes over. A waiter
    // spins on its own request for at most kServedSpins pauses, then locks
    // queue_lock (sleeping there if need be) and serves what is pending
    // itself, so a preempted server never leaves it spinning.
    struct TakeRequest {
        TakeRequest* next = nullptr;      // below it in the stack
        TaskEntry* entry = nullptr;       // the entry handed over, or null
        bool stop = false;                // no entry, but an owed stop: end
        std::atomic<bool> served{false};  // set last: then the server lets go of it
    };
    static constexpr uintptr_t kServing = 1;
    // Rounds of the lock one server makes at most before it goes back to
    // its own entry.
    static constexpr int kServeRounds = 4;
    // How long a waiter spins on its request, and how often it looks
    // whether nobody serves any more (then it serves).
    static constexpr int kServedSpins = 256;
    static constexpr int kServerChecks = 32;

    static uint32_t WorkerCallback(void* pool);
    void WorkerLoop();
    // PostTask, and Waitall's stops (marked so that AbortTask refuses them).
    void* Post(Task* task, bool wait, bool waitall_stop);
    // Takes the front entry for the calling worker. Null when there is
    // none: then *stop is true when the worker owes a stop and must end,
    // and otherwise queue_event has been reset (nothing queued).
    TaskEntry* TakeEntry(bool* stop);
    // Waits until a pushed request is served (see TakeRequest).
    void AwaitServed(TakeRequest* request);
    // Hands the front entry, an owed stop or nothing (the event reset) to
    // one request; with queue_lock held.
    void Serve(TakeRequest* request) OVX_REQUIRES(queue_lock);
    // Takes the stack of waiting requests (leaving kServing as it is) and
    // serves them, with queue_lock held.
    void ServeWaiting() OVX_REQUIRES(queue_lock);
    // With kServing set by the caller: serves own (unless null) and the
    // waiting requests, then clears kServing.
    void ServeAsServer(TakeRequest* own);

    // ---- controlling thread only ----
    Worker* workers_head = nullptr;  // in creation order
    Worker* workers_tail = nullptr;
    uint32_t max_thread_size = 0;

    // Entries of this pool's posts; declared before the queue so that it
    // outlives it (the destructor has released every entry by then).
    TaskEntryCache entry_cache;
    kernel::EventHandle queue_event;

    // Appended without the lock; every removal under queue_lock. Its head
    // (last in it) begins the line of what every take touches: the head,
    // take_state and the word of queue_lock, so that a take moves one line
    // between the workers instead of three.
    alignas(64) PoolQueue task_queue;
    // Waiting requests and kServing (see TakeRequest).
    std::atomic<uintptr_t> take_state{0};
    OVX_Mutex queue_lock;
    // ---- guarded by queue_lock ----
    // Stops that Waitall could not queue as entries (no memory): a worker
    // that finds the queue empty takes one and ends.
    uint32_t stops_owed OVX_GUARDED_BY(queue_lock) = 0;
};

}  // namespace quorvex

#endif  // QUORVEX_THREADPOOLIMPL_H
