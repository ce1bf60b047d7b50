// ThreadLoopImpl: the engine behind ThreadLoop and ThreadLoopForIO. It is a
// Thread, whose body runs the pump, and the Delegate that the pump drives.
//
// Every post appends one entry to incoming_queue and wakes the pump; the loop
// thread takes the whole incoming batch into work_queue in one exchange when
// work_queue runs dry, moves up to kRunEntries ordinary entries at a time from
// its front into the run (filing delayed and idle entries into their own
// queues as it meets them) and starts the entries of the run in order
// without taking queue_lock again (see run_state).
//
// Posting takes no lock. incoming_queue has two parts: `posted`, a stack
// that posts push onto with one compare-and-swap (newest first), and the
// FIFO `incoming_queue` under queue_lock. Whoever holds queue_lock and needs
// the whole of incoming (the refill, ClearTask, GetTaskCount) first moves the
// stack, reversed, to the back of the FIFO (TakePosted). Every entry in the
// FIFO was posted before every entry on the stack, so the two together keep
// posting order, and under the lock they count and clear exactly.
//
// A post that finds the stack non-empty need not wake the loop when wake-ups
// merge silently (always in the default pump; in the I/O pump while its
// trace line is off): the post that pushed onto the empty stack wakes it
// after its push, and the loop's next take (the first after that push)
// takes the whole stack. The loop sleeps only after a take that found
// nothing.
//
// Threads: posts, ClearTask and GetTaskCount from any thread; the Delegate
// operations on the loop thread only; Start, Wait, InstallPump and
// destruction from one controlling thread. queue_lock is held only for
// constant-time queue work (and the disposal loop of ClearTask, and the
// reversal of a taken stack); never across Execute, a wait, a log record or
// ScheduleTask.
#ifndef QUORVEX_THREADLOOPIMPL_H
#define QUORVEX_THREADLOOPIMPL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "LoopPump.h"
#include "metrics.h"
#include "platform/ovx.h"
#include "platform/spin.h"
#include "quorvex.h"
#include "task_entry.h"
#include "task_entry_cache.h"
#include "task_queue.h"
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
    // True on the loop thread, while it runs the pump (its tasks, timers
    // and I/O handlers); false on every other thread. Any thread.
    bool IsLoopThread() const;
    // True while a loop thread is recorded (started and not yet joined).
    bool IsRunning() const;
    // Replaces the pump (null allowed) and releases the previous one once no
    // post may still be waking it (at the latest at destruction).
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

    // A snapshot of the loop's counters and queues. Any thread.
    void Snapshot(metrics::LoopMetrics* out);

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

    // Pushes the entry onto `posted`, then wakes the pump (if any) unless
    // that is provably redundant.
    void Append(TaskEntry* entry);
    // Calls the current pump's ScheduleTask, if there is a pump, without a
    // lock (see posts_waking).
    void WakePump();
    // Moves every entry of `posted` to the back of incoming_queue, oldest
    // first; returns how many.
    size_t TakePosted() OVX_REQUIRES(queue_lock);
    // A pause of the loop thread, with no lock held, before it takes the
    // next small batch of a stream (see pace_next_refill).
    void PaceRefill();
    // The yield when the work that a wake-up began has run dry (see
    // yield_when_dry): YieldWhenDry tells whether to yield now; NoteYield
    // records what the refill after a yield found.
    bool YieldWhenDry();
    void NoteYield(size_t taken);
    // The run (see run_entries). TakeRunEntry: the loop thread's next entry
    // of the current run, or null when the run is over (run through, or
    // taken by a ClearTask). RunEntriesLeft: the entries of the run not yet
    // taken. DiscardRun: discards those, once.
    TaskEntry* TakeRunEntry();
    // TakeRunEntry's way when a ClearTask marked the run after the loop
    // thread's claim (U4): the claimed entry, if the ClearTask left it.
    TaskEntry* TakeRunEntryAfterClear();
    size_t RunEntriesLeft() const OVX_REQUIRES(queue_lock);
    void DiscardRun() OVX_REQUIRES(queue_lock);
    // Releases the pumps that InstallPump replaced, once no post may still
    // be waking one of them.
    void ReleaseRetiredPumps();

    // Entries of this loop's posts; declared first so that it outlives every
    // queue (the destructor has released every entry by then).
    TaskEntryCache entry_cache;
    // ---- posting side: no lock ----
    // Entries posted since the last TakePosted, newest first, linked through
    // next. Pushed by posts, taken whole by the holder of queue_lock.
    std::atomic<TaskEntry*> posted{nullptr};
    // Posts between their reading of `pump` and the end of its ScheduleTask.
    // A replaced pump is released only once this has been seen at 0 after
    // the replacement.
    //
    // Invariants of pump retirement:
    //   R1 A post reads `pump` only while it is counted here: it increments
    //      (sequentially consistent) before the load and decrements
    //      (release) after ScheduleTask returns, on every way out.
    //   R2 InstallPump exchanges `pump` and then reads this count, both
    //      sequentially consistent. A post counted after that reading loads
    //      `pump` after the exchange and gets the new pump, so a count of 0
    //      means that no post holds a replaced one; every pump on
    //      retired_pumps was replaced before that reading, and is released.
    //   R3 Otherwise the replaced pump waits on retired_pumps (the
    //      controlling thread's alone) for a later InstallPump that reads 0,
    //      or for the destructor, which waits for 0 (with acquire, pairing
    //      with the posts' release: their ScheduleTask calls happen before
    //      the Release). No new post can start then, and ScheduleTask never
    //      blocks, so that wait ends.
    //
    // The loop thread takes `posted` at every refill; the rest of the posting
    // side, from here, stays on a line that only posters write.
    alignas(kCacheLine) std::atomic<unsigned> posts_waking{0};
    // False while the installed pump reports merged wake-ups (the I/O pump):
    // then every post wakes it while the trace line is on. Written by
    // InstallPump.
    std::atomic<bool> merged_wakes_silent{false};
    // Pumps replaced while a post could still be waking them, linked through
    // retired_next. Controlling thread only.
    CLoopPump* retired_pumps = nullptr;

    // ---- loop thread only ----
    // Refill pacing. A producer that posts about as fast as the loop runs
    // its tasks would otherwise meet the loop at every post: the loop takes
    // a batch of one or two entries, and each take pulls the posters' cache
    // line away from them. When a refill follows the previous one without
    // an idle pass between them (refill_streak) and takes fewer than
    // kSmallBatch entries, the next refill that finds more entries waiting
    // first pauses for at most kRefillPaceMicroseconds, so that the batch
    // grows. A loop that found nothing to do never pauses: a post to an
    // idle loop, a hop or a waiting post is taken at once.
    static constexpr size_t kSmallBatch = 32;
    static constexpr int64_t kRefillPaceMicroseconds = 2;
    // On a new line: keeps the posting side apart from queue_lock and the
    // queues, which the loop thread takes for every entry it dispatches.
    alignas(kCacheLine) bool refill_streak = false;
    bool pace_next_refill = false;
    // Yielding when dry. Where the loop thread cannot run beside its posters
    // (spin::MayHelp answers false: one CPU, or spins that find their
    // posters not running), a post to the sleeping loop wakes it and the
    // kernel lets it take the processor from the poster at once: the loop
    // runs the few entries posted so far, sleeps, and the next post wakes it
    // again, so loop and poster alternate every few microseconds and each
    // turn costs two switches and a wake-up. So when the work that a wake-up
    // (a refill after a pass without work) began has run dry, the loop
    // thread first yields the processor once, with no lock held, and looks
    // again: a poster that was preempted in the middle of a stream goes on
    // with it, without waking anybody (the loop is not asleep), and the loop
    // then takes the whole stream at once. A yield after which the refill
    // found nothing (the posters were not preempted: a trickle, a waiting
    // post) makes the next 1, 3, 7 ... up to 255 such ends of work after
    // consecutive failures sleep at once, until a yield finds work again,
    // by the spin policy's back-off (spin::Backoff): a scheduler may hold
    // back a thread that yielded, which would otherwise delay every task of
    // a trickle. A yield that lasted kQuickYieldMicroseconds or more and
    // found less than an entry per microsecond counts as a failure too, and
    // no yield follows for a while (1 ms, doubling with each such failure in
    // a row up to kLongestNoYieldMicroseconds): the processor went to other
    // threads (busy ones beside the loop), and a loop that yields instead of
    // sleeping is not woken by the next post but waits for its turn behind
    // them, for a time slice or more.
    static constexpr int64_t kQuickYieldMicroseconds = 50;
    static constexpr int64_t kShortestNoYieldMicroseconds = 1000;
    static constexpr int64_t kLongestNoYieldMicroseconds = 128000;
    bool light_takes = false;     // the platform's asymmetric fence works (U4)
    size_t run_discard_from = 0;  // U4: written by ClearTask under queue_lock
    bool yield_when_dry = false;  // a refill after a pass without work found entries
    bool yielded = false;         // the next refill tells whether the yield paid
    int64_t yield_took = 0;       // microseconds the last yield lasted
    int64_t no_yield_until = 0;   // OVX_TimeNow before which no yield starts; 0: none
    unsigned long_yields_failed = 0;  // long yields in a row that did not pay
    spin::Backoff yield_backoff;  // ends of work that sleep at once after yields that failed
    // What the loop thread did (metrics.h); written by the loop thread only.
    ThreadCounters counters;
    // The loop's number in the timeline's thread names; its kind of pump.
    const unsigned number = NextOwnerNumber();
    std::atomic<bool> ran_io_pump{false};
    // Tasks discarded unrun, by whichever thread discards them.
    std::atomic<uint64_t> tasks_discarded{0};
    // The releases of the entries the loop ran, counted off their blocks a
    // run at a time, also across refills and sleeps (a loop that keeps pace
    // with its producer takes its entries one or two at a time, and a count
    // per take costs it about as much as one per entry); flushed when its
    // run ends. Declared after entry_cache: it goes first.
    ReleaseRun release_run;

    // The run: ordinary entries that the loop thread moved from the front of
    // work_queue in one hold of queue_lock, to start them one by one without
    // taking the lock again. An entry of the run is still queued until the
    // loop thread takes it, so ClearTask discards it and GetTaskCount counts
    // it, exactly as in work_queue.
    //
    // Invariants:
    //   U1 run_entries[0, run_size) and run_size are written only by the
    //      loop thread, under queue_lock, and only while no entry of the
    //      previous run is left to take (its run went through, or a
    //      ClearTask has set kRunTaken or run_cleared). Others read them
    //      under queue_lock.
    //   U2 Without the asymmetric fence (run_light false; U4 otherwise):
    //      the low bits of run_state count the entries that the loop thread
    //      has taken: it takes entry i by the fetch_add that returns i
    //      without kRunTaken. ClearTask sets kRunTaken by a fetch_or, under
    //      queue_lock; the entries from the count it returns up to run_size
    //      are then its own to discard, and no later fetch_add takes one.
    //      The read-modify-writes on run_state are totally ordered, so each
    //      entry goes to exactly one side; a ClearTask that finds kRunTaken
    //      already set has nothing of the run left to discard.
    //   U3 The entries of the run were posted before every entry still in
    //      work_queue, which were posted before those in incoming_queue and
    //      on `posted`: order is kept.
    //   U4 Where the platform has an asymmetric fence (platform/fence.h;
    //      run_light, chosen by the loop thread for each run under
    //      queue_lock), no read-modify-write is needed: the loop thread
    //      claims entry i by storing i + 1 to run_state (only it writes the
    //      word then), then, after a LightFence, looks at run_cleared; it
    //      takes the entry when the mark is not set. ClearTask, under
    //      queue_lock, sets run_cleared, makes a HeavyFence, then reads
    //      run_state: the entries from the claims it reads on are its own
    //      to discard, and it records where they begin in
    //      run_discard_from. By the fences, a claim that ClearTask did not
    //      read is followed by a look that sees the mark; a loop thread
    //      that sees the mark takes queue_lock (held by the ClearTask until
    //      it has decided) and takes its claimed entry only if it lies
    //      below run_discard_from. So each entry again goes to exactly one
    //      side. A ClearTask that finds the mark set, or every entry
    //      claimed (no claim is ever taken back), has nothing to discard
    //      and makes no fence.
    // A take costs a store and a load on a line only the loop thread
    // writes (and a ClearTask), or one read-modify-write there without the
    // asymmetric fence, where the lock cost two.
    static constexpr size_t kRunEntries = 32;
    static constexpr uint32_t kRunTaken = 0x80000000u;
    alignas(kCacheLine) std::atomic<uint32_t> run_state{0};
    std::atomic<bool> run_cleared{false};  // U4: set by ClearTask, reset with each run
    bool run_light = false;                // U4: written by the loop thread under queue_lock
    size_t run_size = 0;
    size_t run_next = 0;  // loop thread only: the index of its next take
    TaskEntry* run_entries[kRunEntries] = {};

    OVX_Mutex queue_lock;
    // ---- guarded by queue_lock ----
    TaskQueue incoming_queue OVX_GUARDED_BY(queue_lock);  // older posts; `posted` holds the newer ones
    TaskQueue work_queue OVX_GUARDED_BY(queue_lock);      // the batch being dispatched
    TaskQueue delayed_queue OVX_GUARDED_BY(queue_lock);   // in the order met; never sorted
    TaskQueue idle_queue OVX_GUARDED_BY(queue_lock);
    int64_t cached_now OVX_GUARDED_BY(queue_lock) = 0;    // last clock reading of RunDelayedTask
    // Written by the controlling thread under queue_lock; read without it by
    // posts (see posts_waking), the loop thread, the controlling thread and
    // CurrentPump.
    std::atomic<CLoopPump*> pump{nullptr};
    // Set once, by the first Timers() call; released by the destructor.
    std::atomic<TimerQueue*> timer_queue{nullptr};
};

}  // namespace quorvex

#endif  // QUORVEX_THREADLOOPIMPL_H
