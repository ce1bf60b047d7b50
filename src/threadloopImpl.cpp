// ThreadLoopImpl: posting, dispatch and the loop's lifecycle.
#include "threadloopImpl.h"

#include <new>
#include <thread>

#include "basethread.h"
#include "io_trace.h"
#include "records.h"
#include "timeline.h"
#include "platform/fence.h"
#include "platform/spin.h"

namespace quorvex {

namespace {

// Delays above this are clamped to it where unsigned long is wider.
constexpr uint64_t kLongestDelay = 0xFFFFFFFFu;

}  // namespace

ThreadLoopImpl::~ThreadLoopImpl() {
    if (IsRunning()) Wait(/*discard=*/true);
    ClearTask();
    // Armed timers are disarmed; their handles may outlive the loop.
    if (TimerQueue* timers = timer_queue.exchange(nullptr)) {
        timers->Close();
        timers->Release();
    }
    InstallPump(nullptr);
    // No call may overlap destruction, but a post that has just queued its
    // entry may still be inside the old pump's ScheduleTask, which returns
    // without blocking.
    while (posts_waking.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    ReleaseRetiredPumps();
}

namespace {
// The loop whose pump this thread runs; null on every other thread.
thread_local const ThreadLoopImpl* running_loop = nullptr;
}  // namespace

void ThreadLoopImpl::Run() {
    running_loop = this;
    light_takes = platform::HeavyFenceAvailable();
    if (CLoopPump* current = CurrentPump()) {
        counters.kind = current->Kind();
        counters.number = number;
        if (current->DispatchesIO()) ran_io_pump.store(true, std::memory_order_relaxed);
        BeginCountedThread(&counters);
        current->Run(this);
        EndCountedThread(&counters);
    }
    release_run.Flush();
    running_loop = nullptr;
}

bool ThreadLoopImpl::IsLoopThread() const { return running_loop == this; }

bool ThreadLoopImpl::Start() {
    timeline_detail::StartFromEnvironmentOnce();
    if (Thread::impl != nullptr && Thread::impl->Start(ThreadEntryTrampoline, static_cast<Thread*>(this))) {
        return true;
    }
    WriteRecord(Record::LoopStartFailed);
    return false;
}

bool ThreadLoopImpl::IsRunning() const { return Thread::impl != nullptr && Thread::impl->HasThread(); }

void ThreadLoopImpl::InstallPump(CLoopPump* new_pump) {
    CLoopPump* old_pump;
    {
        OVX_Guard guard(&queue_lock);
        old_pump = pump.exchange(new_pump, std::memory_order_seq_cst);
    }
    if (new_pump != nullptr) {
        merged_wakes_silent.store(new_pump->MergesWakeRequestsSilently(), std::memory_order_relaxed);
    }
    if (old_pump != nullptr) {
        old_pump->retired_next = retired_pumps;
        retired_pumps = old_pump;
    }
    // A post that comes after this reading finds the new pump: only posts
    // counted now can hold a replaced one.
    if (posts_waking.load(std::memory_order_seq_cst) == 0) ReleaseRetiredPumps();
}

void ThreadLoopImpl::ReleaseRetiredPumps() {
    while (retired_pumps != nullptr) {
        CLoopPump* retired = retired_pumps;
        retired_pumps = retired->retired_next;
        retired->Release();
    }
}

void ThreadLoopImpl::Wait(bool discard) {
    if (CLoopPump* current = CurrentPump()) current->Stop(discard);
    if (Thread::impl != nullptr) Thread::impl->Join();
    if (discard) ClearTask();
}

void ThreadLoopImpl::Append(TaskEntry* entry) {
    TaskEntry* newest = posted.load(std::memory_order_relaxed);
    do {
        entry->next = newest;
    } while (!posted.compare_exchange_weak(newest, entry, std::memory_order_release, std::memory_order_relaxed));
    // From here on the entry may already have run and been released.
    // A merged request of the I/O pump only writes the trace line: with the
    // line off it has no effect either.
    if (newest != nullptr && (merged_wakes_silent.load(std::memory_order_relaxed) || !IOTraceLineEnabled())) {
        return;
    }
    WakePump();
}

void ThreadLoopImpl::WakePump() {
    // The count is given back on every way out: a count left behind would
    // keep every retired pump alive and the destructor waiting for ever.
    struct WakingPost {
        std::atomic<unsigned>& count;
        explicit WakingPost(std::atomic<unsigned>& posts) : count(posts) {
            count.fetch_add(1, std::memory_order_seq_cst);
        }
        ~WakingPost() { count.fetch_sub(1, std::memory_order_release); }
    } waking(posts_waking);
    CLoopPump* wake = pump.load(std::memory_order_seq_cst);
    if (wake != nullptr) wake->ScheduleTask();
}

size_t ThreadLoopImpl::TakePosted() {
    // Looking first leaves the posters' cache line alone when there is
    // nothing to take.
    if (posted.load(std::memory_order_relaxed) == nullptr) return 0;
    TaskEntry* newest = posted.exchange(nullptr, std::memory_order_acquire);
    TaskEntry* last = newest;
    TaskEntry* oldest = nullptr;
    size_t count = 0;
    const TaskEntryBlock* fetched = nullptr;
    while (newest != nullptr) {
        // A poster's consecutive entries lie side by side in their block, so
        // the stack runs down through it: at the first entry of a block, the
        // rest of the block is fetched at once.
        if (BlockOf(newest) != fetched) fetched = PrefetchEntriesBelow(newest);
        TaskEntry* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
        ++count;
    }
    incoming_queue.PushBackChain(oldest, last, count);
    return count;
}

bool ThreadLoopImpl::PostTask(Task* task, bool wait) {
    if (task == nullptr) return false;
    // A waiting poster releases its entry after the loop handed it back,
    // possibly after the loop is gone: such an entry stands alone.
    TaskEntry* entry = wait ? NewTaskEntry(task) : entry_cache.NewEntry(task);
    if (entry == nullptr) {
        WriteRecord(Record::LoopPostTaskNewFailed);
        return false;
    }
    if (wait) AttachWaiter(entry);
    // Read before the append: a non-waiting entry may be gone right after it.
    const bool waits = entry->waiter != nullptr;
    StampPost(entry);
    Append(entry);
    if (waits) AwaitTaskEntry(entry);
    return true;
}

bool ThreadLoopImpl::PostDelayTask(Task* task, unsigned long milliseconds) {
    if (task == nullptr) return false;
    TaskEntry* entry = entry_cache.NewEntry(task);
    if (entry == nullptr) {
        WriteRecord(Record::LoopPostDelayTaskNewFailed);
        return false;
    }
    uint64_t delay = milliseconds;
    if (delay > kLongestDelay) delay = kLongestDelay;
    // Rounded up: the task never runs before the whole delay has passed.
    entry->due_time = OVX_DueTimeAfter(int64_t(delay) * 1000);
    StampPost(entry);
    Append(entry);
    return true;
}

bool ThreadLoopImpl::PostIdleTask(Task* task) {
    if (task == nullptr) return false;
    TaskEntry* entry = entry_cache.NewEntry(task);
    if (entry == nullptr) {
        WriteRecord(Record::LoopPostIdleTaskNewFailed);
        return false;
    }
    entry->idle = true;
    StampPost(entry);
    Append(entry);
    return true;
}

void ThreadLoopImpl::ClearTask() {
    DiscardCounting counting(&tasks_discarded);
    OVX_Guard guard(&queue_lock);
    TakePosted();
    incoming_queue.DiscardAll();
    DiscardRun();
    work_queue.DiscardAll();
    delayed_queue.DiscardAll();
    idle_queue.DiscardAll();
}

unsigned int ThreadLoopImpl::GetTaskCount() {
    OVX_Guard guard(&queue_lock);
    TakePosted();
    return unsigned(incoming_queue.size() + RunEntriesLeft() + work_queue.size() + delayed_queue.size() + idle_queue.size());
}

bool ThreadLoopImpl::RunImmediateTask() {
    // Within a run the batch is not finished, so no timer is due here yet.
    TaskEntry* entry = TakeRunEntry();
    if (entry == nullptr) {
        if (RunTimerAtRefill()) return true;
        for (;;) {
            bool pace = false;
            bool yield = false;
            {
                OVX_Guard guard(&queue_lock);
                // Refill: the whole incoming batch, in posting order, in one exchange.
                if (work_queue.empty()) {
                    if (pace_next_refill && posted.load(std::memory_order_relaxed) != nullptr) {
                        pace = true;
                    } else {
                        const size_t taken = incoming_queue.size() + TakePosted();
                        work_queue.Swap(incoming_queue);
                        pace_next_refill = refill_streak && taken < kSmallBatch;
                        if (yielded) NoteYield(taken);
                        if (taken > 0 && !refill_streak) yield_when_dry = true;
                        refill_streak = taken > 0;
                    }
                }
                if (!pace && work_queue.empty()) {
                    refill_streak = pace_next_refill = false;
                    if (!YieldWhenDry()) return false;
                    yield = true;
                }
                if (!pace && !yield) {
                    // The next run: the ordinary entries at the front of the
                    // batch; delayed and idle entries met on the way are filed.
                    run_size = 0;
                    while (run_size < kRunEntries) {
                        TaskEntry* next = work_queue.PopFront();
                        if (next == nullptr) break;
                        if (next->due_time > 0) {
                            // A delayed entry tells the pump its due time only when it
                            // becomes the head of an empty delayed queue.
                            const bool first = delayed_queue.empty();
                            delayed_queue.PushBack(next);
                            if (first) pump.load(std::memory_order_relaxed)->SetDelayedTime(next->due_time);
                            continue;
                        }
                        if (next->idle) {
                            idle_queue.PushBack(next);
                            continue;
                        }
                        run_entries[run_size++] = next;
                    }
                    if (run_size != 0) {
                        // The first entry of the run is taken here, under the lock.
                        run_light = light_takes;
                        run_cleared.store(false, std::memory_order_relaxed);
                        run_state.store(1, std::memory_order_relaxed);
                        run_next = 1;
                        entry = run_entries[0];
                        break;
                    }
                    // Only delayed and idle entries: on to the next batch.
                    run_state.store(0, std::memory_order_relaxed);
                    run_next = 0;
                    continue;
                }
            }
            if (yield) {
                const int64_t before = OVX_TimeNow();
                std::this_thread::yield();
                yield_took = OVX_TimeNow() - before;
                yielded = true;
                continue;
            }
            pace_next_refill = false;
            PaceRefill();
        }
    }
    RunCountedEntry(counters, entry, &release_run);
    return true;
}

TaskEntry* ThreadLoopImpl::TakeRunEntry() {
    if (run_next >= run_size) return nullptr;
    if (run_light) {
        // U4: the claim, then the look at the clear mark.
        run_state.store(uint32_t(run_next + 1), std::memory_order_relaxed);
        platform::LightFence();
        if (run_cleared.load(std::memory_order_relaxed)) return TakeRunEntryAfterClear();
        return run_entries[run_next++];
    }
    const uint32_t taken = run_state.fetch_add(1, std::memory_order_acq_rel);
    if ((taken & kRunTaken) != 0) {
        run_next = run_size;  // a ClearTask took the rest
        return nullptr;
    }
    return run_entries[run_next++];
}

TaskEntry* ThreadLoopImpl::TakeRunEntryAfterClear() {
    // The ClearTask that set the mark has decided under the lock which
    // entries it left to the loop (U4).
    OVX_Guard guard(&queue_lock);
    const size_t index = run_next;
    run_next = run_size;
    return index < run_discard_from ? run_entries[index] : nullptr;
}

size_t ThreadLoopImpl::RunEntriesLeft() const {
    const uint32_t taken = run_state.load(std::memory_order_acquire);
    if (run_light) {
        if (run_cleared.load(std::memory_order_relaxed) || taken >= run_size) return 0;
        return run_size - taken;
    }
    if ((taken & kRunTaken) != 0 || taken >= run_size) return 0;
    return run_size - taken;
}

void ThreadLoopImpl::DiscardRun() {
    if (run_light) {
        // U4: the mark, then the look at the loop thread's claims.
        if (run_cleared.load(std::memory_order_relaxed)) return;
        if (run_state.load(std::memory_order_relaxed) >= run_size) return;  // all taken; no claim comes back
        run_cleared.store(true, std::memory_order_relaxed);
        platform::HeavyFence();
        const size_t claimed = run_state.load(std::memory_order_acquire);
        run_discard_from = claimed;
        for (size_t index = claimed; index < run_size; ++index) DiscardTaskEntry(run_entries[index]);
        return;
    }
    const uint32_t taken = run_state.fetch_or(kRunTaken, std::memory_order_acq_rel);
    if ((taken & kRunTaken) != 0) return;
    for (size_t index = taken; index < run_size; ++index) DiscardTaskEntry(run_entries[index]);
}

bool ThreadLoopImpl::YieldWhenDry() {
    const bool armed = yield_when_dry;
    yield_when_dry = false;
    if (!armed || spin::MayHelp()) return false;
    if (yield_backoff.Skip()) return false;
    return no_yield_until == 0 || OVX_TimeNow() >= no_yield_until;
}

void ThreadLoopImpl::NoteYield(size_t taken) {
    yielded = false;
    // A yield pays when a poster it let go on posted: at once (the poster was
    // waiting for the processor), or a stream (an entry or more for each
    // microsecond it lasted). A long yield that found a trickle gave the
    // processor to other threads, and the loop, which was not asleep, waited
    // for its turn instead of being woken: no yield for a while then, from
    // a millisecond after one such yield to kLongestNoYieldMicroseconds after
    // many in a row (a yield that paid ends the row).
    const bool quick = yield_took < kQuickYieldMicroseconds;
    if (taken > 0 && (quick || int64_t(taken) >= yield_took)) {
        yield_backoff.Succeeded();
        long_yields_failed = 0;
        no_yield_until = 0;
        return;
    }
    if (!quick) {
        const int64_t pause = kShortestNoYieldMicroseconds << long_yields_failed;
        if (pause < kLongestNoYieldMicroseconds) ++long_yields_failed;
        no_yield_until = OVX_TimeNow() + (pause < kLongestNoYieldMicroseconds ? pause : kLongestNoYieldMicroseconds);
    }
    yield_backoff.Failed();
}

void ThreadLoopImpl::PaceRefill() {
    if (!spin::MayHelp()) return;  // the posters cannot run meanwhile
    const int64_t until = OVX_TimeNow() + kRefillPaceMicroseconds;
    while (OVX_TimeNow() < until) spin::CpuRelax();
}

bool ThreadLoopImpl::RunDelayedTask(int64_t* next_due) {
    return RunDelayedEntry(next_due) || RunTimerBesideDelayed(next_due);
}

bool ThreadLoopImpl::RunDelayedEntry(int64_t* next_due) {
    TaskEntry* entry;
    {
        OVX_Guard guard(&queue_lock);
        TaskEntry* head = delayed_queue.front();
        if (head == nullptr) {
            cached_now = 0;
            if (next_due != nullptr) *next_due = 0;
            return false;
        }
        // One clock reading serves every head that falls due by it.
        if (head->due_time > cached_now) {
            cached_now = OVX_TimeNow();
            if (head->due_time > cached_now) {
                if (next_due != nullptr) *next_due = head->due_time;
                return false;
            }
        }
        entry = delayed_queue.PopFront();
        if (!delayed_queue.empty() && next_due != nullptr) *next_due = delayed_queue.front()->due_time;
    }
    if (CLoopPump* current = CurrentPump()) current->SubmitHeldIOBeforeUnannouncedTask();
    RunCountedEntry(counters, entry);
    return true;
}

bool ThreadLoopImpl::RunIdleTask() {
    TaskEntry* entry;
    {
        OVX_Guard guard(&queue_lock);
        entry = idle_queue.PopFront();
        if (entry == nullptr) return false;
    }
    if (CLoopPump* current = CurrentPump()) current->SubmitHeldIOBeforeUnannouncedTask();
    RunCountedEntry(counters, entry);
    return true;
}

bool ThreadLoopImpl::CanStop() {
    OVX_Guard guard(&queue_lock);
    return posted.load(std::memory_order_acquire) == nullptr && incoming_queue.empty() && RunEntriesLeft() == 0 &&
           work_queue.empty() &&
           delayed_queue.empty() && idle_queue.empty();
}

void ThreadLoopImpl::Snapshot(metrics::LoopMetrics* out) {
    *out = metrics::LoopMetrics();
    {
        OVX_Guard guard(&queue_lock);
        TakePosted();
        // Entries not yet filed by the loop thread count in the queue that
        // will hold them.
        auto classify = [out](const TaskEntry* entry) {
            if (entry->due_time > 0) {
                ++out->delayed_queued;
            } else if (entry->idle) {
                ++out->idle_queued;
            } else {
                ++out->immediate_queued;
            }
        };
        incoming_queue.ForEach(classify);
        out->immediate_queued += uint32_t(RunEntriesLeft());
        work_queue.ForEach(classify);
        out->delayed_queued += uint32_t(delayed_queue.size());
        out->idle_queued += uint32_t(idle_queue.size());
    }
    counters.AddTo(&out->thread, OVX_TimeNow());
    out->tasks_discarded = tasks_discarded.load(std::memory_order_relaxed);
    out->is_io_loop = ran_io_pump.load(std::memory_order_relaxed) ? 1 : 0;
}

// ---- timers ------------------------------------------------------------------------

TimerQueue* ThreadLoopImpl::Timers() {
    TimerQueue* timers = timer_queue.load(std::memory_order_acquire);
    if (timers != nullptr) return timers;
    TimerQueue* created = new (std::nothrow) TimerQueue(this);
    if (created == nullptr) return nullptr;
    if (timer_queue.compare_exchange_strong(timers, created, std::memory_order_acq_rel)) return created;
    created->Release();  // another thread was first
    return timers;
}

// Not started: nothing to wake; the first pass looks at the timers.
void ThreadLoopImpl::WakeForTimer() { WakePump(); }

bool ThreadLoopImpl::RunTimerAtRefill() {
    TimerQueue* timers = timer_queue.load(std::memory_order_acquire);
    if (timers == nullptr || !timers->HasArmed()) return false;
    {
        // Only between batches: the current batch is finished first.
        OVX_Guard guard(&queue_lock);
        if (!work_queue.empty() || RunEntriesLeft() != 0) return false;
    }
    return timers->RunDueAtRefill();
}

bool ThreadLoopImpl::RunTimerBesideDelayed(int64_t* next_due) {
    TimerQueue* timers = timer_queue.load(std::memory_order_acquire);
    if (timers == nullptr || !timers->HasArmed()) return false;
    if (timers->RunDue(OVX_TimeNow(), ~uint64_t(0))) return true;
    const int64_t earliest = timers->EarliestDeadline();
    if (next_due != nullptr && earliest != 0 && (*next_due == 0 || earliest < *next_due)) *next_due = earliest;
    return false;
}

}  // namespace quorvex
