// The counters behind quorvex_metrics.h and the hooks through which the loop,
// its pumps and the pool feed them and the timeline.
//
// One ThreadCounters per library thread of a loop or pool worker. Only that
// thread writes it (relaxed stores of values it read itself: no
// read-modify-write on a line another thread writes); any thread reads it
// for a snapshot. The thread that runs a loop or worker names its counters
// for itself (BeginCountedThread), so that the pump's sleep and the I/O
// dispatch, which know no loop, reach them through a thread-local pointer.
//
// Sampling: a post is stamped with its time (in TaskEntry::due_time, as
// the negative reading, since an ordinary entry has no due time) for the
// first and then every 64th post of each posting thread, and for every post
// while the timeline is on. A stamped entry, and the first entry a thread
// runs after a sleep, is timed; every other entry costs one branch and one
// counter.
#ifndef QUORVEX_METRICS_INTERNAL_H
#define QUORVEX_METRICS_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/ovx.h"
#include "quorvex_metrics.h"
#include "task_entry.h"

namespace quorvex {

// A branch the hot paths expect not to take (the timeline on, a sample).
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEX_UNLIKELY(condition) __builtin_expect(!!(condition), 0)
#else
#define QUORVEX_UNLIKELY(condition) (condition)
#endif

namespace timeline_detail {
struct Ring;
// True while the timeline records; one relaxed load.
extern std::atomic<bool> recording;
inline bool On() { return recording.load(std::memory_order_relaxed); }
// The label the calling thread set for its next post (fn::Post with a name).
extern thread_local const char* next_label;
// The flag of TaskEntry::label that says its stamp is in ticks.
constexpr uint16_t kTickStamp = 0x8000;
// The label the calling thread set for its next post, interned (0: none);
// cleared by the read.
uint16_t TakeNextLabel();
}  // namespace timeline_detail

struct ThreadCounters {
    using Counter = std::atomic<uint64_t>;
    Counter tasks_run{0};
    Counter io_completions{0};
    Counter busy_us{0};       // closed stretches; the open one starts at awake_since
    Counter waiting_us{0};    // closed sleeps; the open one starts at asleep_since
    Counter longest_task_us{0};
    Counter timed_tasks{0};
    Counter latency_samples{0};
    Counter latency_us_total{0};
    Counter latency_buckets[metrics::kLatencyBuckets] = {};
    std::atomic<int64_t> awake_since{0};   // > 0 while running and not asleep
    std::atomic<int64_t> asleep_since{0};  // > 0 while asleep

    // ---- the owning thread only ----
    bool time_next = false;  // the next entry is timed (the first after a sleep)
    // The end of the thread's last timed task (or its wake-up, or its last
    // I/O completion recorded), valid while tasks_run is still last_mark_run:
    // the timeline takes it as the start of the next task, so that a stream
    // of recorded tasks costs one clock reading per task.
    int64_t last_mark = 0;
    uint64_t last_mark_run = ~uint64_t(0);
    // The thread's name on the timeline: "<kind> <number>", or with a worker
    // index "<kind> <number> worker <worker>".
    const char* kind = "thread";
    unsigned number = 0;
    unsigned worker = 0;  // 1-based; 0 for a loop
    // The thread's ring of the timeline, for generation ring_generation.
    timeline_detail::Ring* ring = nullptr;
    unsigned ring_generation = 0;

    static void Add(Counter& counter, uint64_t amount) {
        counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    // Adds this thread's counters into *out (a sum; longest: the maximum),
    // with the open stretch or sleep as it stands at `now`. Any thread.
    void AddTo(metrics::ThreadMetrics* out, int64_t now) const;
};

// A new number for the timeline's name of a loop or pool (1, 2, ...).
unsigned NextOwnerNumber();

// On the thread itself, at the start and end of its run.
void BeginCountedThread(ThreadCounters* counters);
void EndCountedThread(ThreadCounters* counters);
// Around a sleep of the running thread, if it counts (no-op otherwise).
void CountedSleepBegins();
void CountedSleepEnds();
// An I/O completion that the running thread is about to dispatch to its
// handler: counted, and recorded while the timeline is on.
void CountIOCompletion(uint32_t bytes, uint32_t error);

// The poster's side: stamps every post (with its label) while the timeline
// is on, in ticks, without a call; else a sampled post with its time. Before
// the entry is queued.
void StampPostSlow(TaskEntry* entry);
extern thread_local uint32_t posts_of_this_thread;
inline void StampPost(TaskEntry* entry) {
    if (QUORVEX_UNLIKELY(timeline_detail::On())) {
        uint16_t label = timeline_detail::kTickStamp;
        if (timeline_detail::next_label != nullptr) label = uint16_t(label | timeline_detail::TakeNextLabel());
        entry->label = label;
        if (entry->due_time == 0) entry->due_time = -OVX_TicksInline();
        return;
    }
    if (QUORVEX_UNLIKELY((posts_of_this_thread++ & 63u) == 0)) StampPostSlow(entry);
}

// The consumer's side: runs the entry as FinishTaskEntry does (with
// `releases`, counting its release into that run) and counts it.
void RunEntryTimed(ThreadCounters& counters, TaskEntry* entry, ReleaseRun* releases);
inline void RunCountedEntry(ThreadCounters& counters, TaskEntry* entry, ReleaseRun* releases = nullptr) {
    if (QUORVEX_UNLIKELY(entry->due_time != 0 || counters.time_next || timeline_detail::On())) {
        RunEntryTimed(counters, entry, releases);
        return;
    }
    const bool counts = entry->task != nullptr;  // a pool's stop entry does not
    FinishTaskEntry(entry, releases);
    if (counts) ThreadCounters::Add(counters.tasks_run, 1);
}

// While one lives on a thread, the entries that thread discards unrun (with
// a task) are counted into *counter.
class DiscardCounting {
public:
    explicit DiscardCounting(std::atomic<uint64_t>* counter);
    ~DiscardCounting();
    DiscardCounting(const DiscardCounting&) = delete;
    DiscardCounting& operator=(const DiscardCounting&) = delete;

private:
    std::atomic<uint64_t>* previous_;
};
// Called by DiscardTaskEntry for an entry that still has its task.
void CountDiscard();

}  // namespace quorvex

#endif  // QUORVEX_METRICS_INTERNAL_H
