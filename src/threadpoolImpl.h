// ThreadPoolImpl: worker threads taking entries from one shared FIFO queue.
//
// Event invariant: whenever task_queue holds an entry (or a stop is owed)
// and queue_lock is free, queue_event is signalled. Sets and resets happen
// only under queue_lock. Being manual-reset, one post wakes every idle
// worker; the re-test under the lock lets through only those that still
// find work, and the worker that empties the queue resets the event.
//
// Threads: PostTask, AbortTask and ClearTask from any thread, also from a
// task; Start, Waitall, SetMaxThreadSize and destruction from one
// controlling thread, never overlapping each other.
#ifndef QUORVEX_THREADPOOLIMPL_H
#define QUORVEX_THREADPOOLIMPL_H

#include <cstddef>
#include <cstdint>

#include "basethread.h"
#include "platform/kernel.h"
#include "platform/ovx.h"
#include "task_entry.h"

namespace quorvex {

class Task;

class ThreadPoolImpl {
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

    ThreadPoolImpl(const ThreadPoolImpl&) = delete;
    ThreadPoolImpl& operator=(const ThreadPoolImpl&) = delete;

private:
    // A worker object; linked so that recording one can never fail.
    struct Worker {
        ThreadImpl thread;
        Worker* next = nullptr;
    };

    static uint32_t WorkerCallback(void* pool);
    void WorkerLoop();
    // PostTask, and Waitall's stops (marked so that AbortTask refuses them).
    void* Post(Task* task, bool wait, bool waitall_stop);

    // ---- controlling thread only ----
    Worker* workers_head = nullptr;  // in creation order
    Worker* workers_tail = nullptr;
    uint32_t max_thread_size = 0;

    kernel::EventHandle queue_event;
    OVX_Mutex queue_lock;
    // ---- guarded by queue_lock ----
    TaskQueue task_queue OVX_GUARDED_BY(queue_lock);
    // Stops that Waitall could not queue as entries (no memory): a worker
    // that finds the queue empty takes one and ends.
    uint32_t stops_owed OVX_GUARDED_BY(queue_lock) = 0;
};

}  // namespace quorvex

#endif  // QUORVEX_THREADPOOLIMPL_H
