// ThreadLoopImpl: the engine behind ThreadLoop and ThreadLoopForIO. It is a
// Thread, whose body runs the pump, and the Delegate that the pump drives.
//
// Every post appends one entry to incoming_queue and wakes the pump; the loop
// thread takes the whole incoming batch into work_queue in one exchange when
// work_queue runs dry, runs ordinary entries in order and files delayed and
// idle entries into their own queues as it meets them.
//
// Threads: posts, ClearTask and GetTaskCount from any thread; the Delegate
// operations on the loop thread only; Start, Wait, InstallPump and
// destruction from one controlling thread. queue_lock is held only for
// constant-time queue work (and the disposal loop of ClearTask); never
// across Execute, a wait, a log record or ScheduleTask.
#ifndef QUORVEX_THREADLOOPIMPL_H
#define QUORVEX_THREADLOOPIMPL_H

#include <atomic>
#include <cstdint>

#include "LoopPump.h"
#include "platform/ovx.h"
#include "quorvex.h"
#include "task_entry.h"
#include "timer_queue.h"

namespace quorvex {

class ThreadLoopImpl : public Thread, public CLoopPump::Delegate {
public:
    ThreadLoopImpl() = default;
    // Stops a running loop at once and joins it, then discards every entry
    // still queued (waiting posters are woken) and releases the pump.
    ~ThreadLoopImpl() override;

    // The loop thread's body: runs the installed pump with this delegate.
    void Run() override;

    // Starts the loop thread; writes "<ThreadLoopImpl start failed >" when it
    // does not run. True when it runs (or already ran).
    bool Start();
    // True while a loop thread is recorded (started and not yet joined).
    bool IsRunning() const;
    // Replaces the pump (null allowed) and releases the previous one.
    // Controlling thread, while the loop thread does not run.
    void InstallPump(CLoopPump* new_pump);
    // The current pump, or null, read without queue_lock: a task destructor
    // that ClearTask runs under the lock may ask for it (RegisterIOHandle).
    // Only for callers that never overlap Start or destruction, the only
    // times the pump is replaced; they need no reference of their own.
    CLoopPump* CurrentPump() const { return pump.load(std::memory_order_acquire); }
    // Stops the pump (discard: at once; otherwise once drained), joins the
    // loop thread and, when discarding, destroys every queued task.
    void Wait(bool discard);

    // Each post returns true when the task was queued, false (with its
    // record) when no entry could be had or task is null.
    bool PostTask(Task* task, bool wait);
    bool PostDelayTask(Task* task, unsigned long milliseconds);
    bool PostIdleTask(Task* task);
    void ClearTask();
    unsigned int GetTaskCount();

    // Delegate, on the loop thread.
    bool RunImmediateTask() override;
    bool RunDelayedTask(int64_t* next_due) override;
    bool RunIdleTask() override;
    bool CanStop() override;

    // The loop's timers, created at the first LoopTimer; null when memory
    // runs out. Any thread.
    TimerQueue* Timers();
    // Wakes the pump for a timer armed earlier than the loop's current sleep
    // bound. Any thread.
    void WakeForTimer();

private:
    // Timer hooks of the dispatch, on the loop thread: before a refill of
    // work_queue, and beside the delayed work (which also folds the earliest
    // timer deadline into *next_due).
    bool RunTimerAtRefill();
    bool RunTimerBesideDelayed(int64_t* next_due);
    // The delayed level proper: the head of delayed_queue once it is due.
    bool RunDelayedEntry(int64_t* next_due);

    // Appends to incoming_queue, then wakes the pump outside the lock.
    void Append(TaskEntry* entry);

    // Entries of this loop's posts; declared first so that it outlives every
    // queue (the destructor has released every entry by then).
    TaskEntryCache entry_cache;
    OVX_Mutex queue_lock;
    // ---- guarded by queue_lock ----
    TaskQueue incoming_queue OVX_GUARDED_BY(queue_lock);  // every post lands here
    TaskQueue work_queue OVX_GUARDED_BY(queue_lock);      // the batch being dispatched
    TaskQueue delayed_queue OVX_GUARDED_BY(queue_lock);   // in the order met; never sorted
    TaskQueue idle_queue OVX_GUARDED_BY(queue_lock);
    int64_t cached_now OVX_GUARDED_BY(queue_lock) = 0;    // last clock reading of RunDelayedTask
    // Written by the controlling thread under queue_lock; read by the loop
    // thread and by posts under queue_lock, or without it by the controlling
    // thread and CurrentPump.
    std::atomic<CLoopPump*> pump{nullptr};
    // Set once, by the first Timers() call; released by the destructor.
    std::atomic<TimerQueue*> timer_queue{nullptr};
};

}  // namespace quorvex

#endif  // QUORVEX_THREADLOOPIMPL_H
