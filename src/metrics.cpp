// The counters of loops and pools: sampling, timing and the snapshot of one
// thread's counters.
#include "metrics.h"

#include "platform/ovx.h"
#include "timeline.h"

namespace quorvex {

thread_local uint32_t posts_of_this_thread = 0;

namespace {

// The counters of the loop or worker that the calling thread runs.
thread_local ThreadCounters* running_counters = nullptr;
// Where the calling thread counts the entries it discards.
thread_local std::atomic<uint64_t>* discard_counter = nullptr;

std::atomic<unsigned> owner_numbers{0};

int LatencyBucket(int64_t microseconds) {
    if (microseconds < 1) return 0;
    // 1 + the index of the highest bit set: [2^(i-1), 2^i) goes to bucket i.
    const int bucket = 64 - __builtin_clzll(uint64_t(microseconds));
    return bucket < metrics::kLatencyBuckets - 1 ? bucket : metrics::kLatencyBuckets - 1;
}

uint64_t Read(const ThreadCounters::Counter& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

unsigned NextOwnerNumber() { return owner_numbers.fetch_add(1, std::memory_order_relaxed) + 1; }

void ThreadCounters::AddTo(metrics::ThreadMetrics* out, int64_t now) const {
    out->tasks_run += Read(tasks_run);
    out->io_completions += Read(io_completions);
    uint64_t busy = Read(busy_us);
    uint64_t waiting = Read(waiting_us);
    const int64_t awake = awake_since.load(std::memory_order_relaxed);
    const int64_t asleep = asleep_since.load(std::memory_order_relaxed);
    if (awake > 0 && now > awake) busy += uint64_t(now - awake);
    if (asleep > 0 && now > asleep) waiting += uint64_t(now - asleep);
    if (awake > 0 || asleep > 0) out->running += 1;
    out->busy_us += busy;
    out->waiting_us += waiting;
    const uint64_t longest = Read(longest_task_us);
    if (longest > out->longest_task_us) out->longest_task_us = longest;
    out->timed_tasks += Read(timed_tasks);
    out->latency_samples += Read(latency_samples);
    out->latency_us_total += Read(latency_us_total);
    for (int i = 0; i < metrics::kLatencyBuckets; ++i) out->latency_buckets[i] += Read(latency_buckets[i]);
}

void BeginCountedThread(ThreadCounters* counters) {
    running_counters = counters;
    counters->asleep_since.store(0, std::memory_order_relaxed);
    counters->awake_since.store(OVX_TimeNow(), std::memory_order_relaxed);
    counters->time_next = true;
    counters->last_mark = OVX_Ticks();
    counters->last_mark_run = counters->tasks_run.load(std::memory_order_relaxed);
}

namespace {

// Ends the thread's time awake at `now`, counting it as busy.
void EndAwake(ThreadCounters* counters, int64_t now) {
    const int64_t awake = counters->awake_since.load(std::memory_order_relaxed);
    if (awake > 0 && now > awake) ThreadCounters::Add(counters->busy_us, uint64_t(now - awake));
    counters->awake_since.store(0, std::memory_order_relaxed);
}

}  // namespace

void EndCountedThread(ThreadCounters* counters) {
    EndAwake(counters, OVX_TimeNow());
    timeline_detail::ThreadEnds(*counters);
    running_counters = nullptr;
}

void CountedSleepBegins() {
    ThreadCounters* counters = running_counters;
    if (counters == nullptr) return;
    const int64_t now = OVX_TimeNow();
    // The asleep mark first: a snapshot between the two stores counts the
    // instant twice rather than not at all.
    counters->asleep_since.store(now, std::memory_order_relaxed);
    EndAwake(counters, now);
}

void CountedSleepEnds() {
    ThreadCounters* counters = running_counters;
    if (counters == nullptr) return;
    const int64_t now = OVX_TimeNow();
    const int64_t asleep = counters->asleep_since.load(std::memory_order_relaxed);
    counters->awake_since.store(now, std::memory_order_relaxed);
    if (asleep > 0 && now > asleep) ThreadCounters::Add(counters->waiting_us, uint64_t(now - asleep));
    counters->asleep_since.store(0, std::memory_order_relaxed);
    counters->time_next = true;
    counters->last_mark = OVX_Ticks();
    counters->last_mark_run = counters->tasks_run.load(std::memory_order_relaxed);
}

void CountIOCompletion(uint32_t bytes, uint32_t error) {
    ThreadCounters* counters = running_counters;
    if (counters == nullptr) return;
    ThreadCounters::Add(counters->io_completions, 1);
    if (timeline_detail::On()) {
        const int64_t now = OVX_Ticks();
        timeline_detail::RecordIO(*counters, now, bytes, error);
        counters->last_mark = now;  // the handler's time is not the next task's
        counters->last_mark_run = counters->tasks_run.load(std::memory_order_relaxed);
    }
}

void StampPostSlow(TaskEntry* entry) {
    if (entry->due_time == 0) entry->due_time = -OVX_TimeNow();
}

namespace {

void CountTimed(ThreadCounters& counters, uint64_t took_us) {
    ThreadCounters::Add(counters.timed_tasks, 1);
    if (took_us > counters.longest_task_us.load(std::memory_order_relaxed)) {
        counters.longest_task_us.store(took_us, std::memory_order_relaxed);
    }
}

void CountLatency(ThreadCounters& counters, int64_t wait_us) {
    if (wait_us < 0) wait_us = 0;
    ThreadCounters::Add(counters.latency_samples, 1);
    ThreadCounters::Add(counters.latency_us_total, uint64_t(wait_us));
    ThreadCounters::Add(counters.latency_buckets[LatencyBucket(wait_us)], 1);
}

// Recording: every time in ticks. A task that follows a recorded one on this
// thread starts where that one ended (the dispatch between them, well under
// a microsecond, goes to this task): one clock reading per task.
void RunEntryRecorded(ThreadCounters& counters, TaskEntry* entry, ReleaseRun* releases) {
    const int64_t stamp = entry->due_time;
    const bool tick_stamp = (entry->label & timeline_detail::kTickStamp) != 0;
    const char* name = timeline_detail::LabelAt(uint16_t(entry->label & ~timeline_detail::kTickStamp));
    const bool typed = name == nullptr;
    if (typed) name = timeline_detail::TaskTypeName(entry->task);
    const uint64_t run = counters.tasks_run.load(std::memory_order_relaxed);
    const int64_t start = counters.last_mark_run == run ? counters.last_mark : OVX_TicksInline();
    FinishTaskEntry(entry, releases);  // the entry may be gone from here on
    const int64_t end = OVX_TicksInline();
    ThreadCounters::Add(counters.tasks_run, 1);
    counters.last_mark = end;
    counters.last_mark_run = run + 1;
    const int64_t took = end > start ? end - start : 0;
    CountTimed(counters, uint64_t(timeline_detail::TicksToMicroseconds(took)));
    int64_t wait = 0;
    if (stamp < 0 && tick_stamp) {
        wait = start + stamp > 0 ? start + stamp : 0;
        CountLatency(counters, timeline_detail::TicksToMicroseconds(wait));
    } else if (stamp > 0) {
        // A delayed task: how late it started (its due time is a time).
        const int64_t late_us = OVX_TimeNow() - stamp;
        if (late_us > 0) wait = timeline_detail::MicrosecondsToTicks(late_us);
    }
    timeline_detail::RecordTask(counters, start, took, wait, name, typed);
}

}  // namespace

void RunEntryTimed(ThreadCounters& counters, TaskEntry* entry, ReleaseRun* releases) {
    counters.time_next = false;
    const bool counts = entry->task != nullptr;
    if (counts && timeline_detail::On()) {
        RunEntryRecorded(counters, entry, releases);
        return;
    }
    const int64_t stamp = entry->due_time;
    const bool tick_stamp = (entry->label & timeline_detail::kTickStamp) != 0;
    const int64_t start = OVX_TimeNow();
    FinishTaskEntry(entry, releases);  // the entry may be gone from here on
    const int64_t end = OVX_TimeNow();
    if (!counts) return;
    ThreadCounters::Add(counters.tasks_run, 1);
    counters.last_mark_run = ~uint64_t(0);  // the next recorded task reads the clock
    CountTimed(counters, end > start ? uint64_t(end - start) : 0);
    // A stamp in ticks from a post while the timeline was on is left out.
    if (stamp < 0 && !tick_stamp) CountLatency(counters, start + stamp);
}

DiscardCounting::DiscardCounting(std::atomic<uint64_t>* counter) : previous_(discard_counter) {
    discard_counter = counter;
}

DiscardCounting::~DiscardCounting() { discard_counter = previous_; }

void CountDiscard() {
    if (std::atomic<uint64_t>* counter = discard_counter) counter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quorvex
