/*
 * Metrics of loops and pools: what each thread of the library did, read from
 * any thread as a plain struct. They are always on and cost the hot paths
 * almost nothing: every counter is written only by the thread it describes
 * (a relaxed store, no read-modify-write shared with another thread), and
 * the clock is read at the sleep/wake boundary and for sampled tasks only.
 *
 * Exact:
 *   tasks_run, tasks_discarded, io_completions; the queue lengths of a loop
 *   (read under the loop's lock, as GetTaskCount does); busy_us and
 *   waiting_us up to the running stretch or sleep in progress, which a
 *   snapshot adds as it stands at the reading.
 * Sampled:
 *   longest_task_us and the latency histogram. A task is timed when its post
 *   was stamped (the first and then every 64th post of each posting thread,
 *   and every post while the timeline of quorvex_timeline.h is on) or when it
 *   is the first task its thread runs after a sleep. So a long task that
 *   follows an idle stretch is always seen; one in the middle of a stream
 *   is seen when it was sampled. latency_samples counts the sampled tasks
 *   whose post was stamped; the buckets sum to it.
 * Approximate:
 *   the pool's queue length, read from the positions of its two ends without
 *   a lock (a post or take in progress may or may not be counted).
 *
 * Waiting time is libuv's idle time: the time the thread spent in its sleep
 * (including a brief spin before it), waiting for work, a due time or an I/O
 * completion. Busy time is the rest of the time it ran.
 */
#ifndef QUORVEX_METRICS_H
#define QUORVEX_METRICS_H

#include <stddef.h>
#include <stdint.h>

#include "quorvex.h"

namespace quorvex {
namespace metrics {

/* Bucket 0 holds latencies under 1 microsecond; bucket i (1 <= i < last)
 * those from 2^(i-1) up to 2^i microseconds; the last bucket everything from
 * 2^(kLatencyBuckets-2) microseconds (about 1.1 minute) on. */
enum { kLatencyBuckets = 28 };

/* The lower bound of bucket i in microseconds (0 for bucket 0). */
inline uint64_t LatencyBucketFloor(int i) { return i <= 0 ? 0 : uint64_t(1) << (i - 1); }

/* What one library thread (a loop thread, or one pool worker) did. */
struct ThreadMetrics {
    uint64_t tasks_run;         /* tasks whose Execute returned on this thread */
    uint64_t io_completions;    /* I/O completions dispatched to handlers (I/O loop) */
    uint64_t busy_us;           /* time running, not sleeping */
    uint64_t waiting_us;        /* time sleeping for work (idle time) */
    uint64_t longest_task_us;   /* the longest sampled task */
    uint64_t timed_tasks;       /* tasks timed for longest_task_us */
    uint64_t latency_samples;   /* sampled post-to-run latencies */
    uint64_t latency_us_total;  /* their sum */
    uint64_t latency_buckets[kLatencyBuckets];
    int running;                /* 1 while its thread runs (in a total: how many run) */
};

/* A ThreadLoop or ThreadLoopForIO, over every run since its construction. */
struct LoopMetrics {
    ThreadMetrics thread;        /* its loop thread (all its runs together) */
    uint64_t tasks_discarded;    /* destroyed unrun: ClearTask, Wait(true), destruction */
    uint32_t immediate_queued;   /* queued ordinary tasks, including the batch being run */
    uint32_t delayed_queued;     /* delayed tasks, due or not */
    uint32_t idle_queued;        /* idle tasks */
    int is_io_loop;              /* 1 for a ThreadLoopForIO that has started once */
};

/* A ThreadPool. The totals include the workers of earlier runs. */
struct PoolMetrics {
    ThreadMetrics total;         /* the sum over every worker (longest: the maximum) */
    uint64_t tasks_discarded;    /* AbortTask, ClearTask, Waitall(true), destruction */
    uint32_t queued;             /* queued entries, approximate (see above) */
    uint32_t workers;            /* workers of the current run */
};

/* Fills *out with a snapshot of loop; false (and *out zeroed) for an inert
 * loop or a null out. Any thread, at any time, also from a task. */
QUORVEX_API bool Snapshot(const ThreadLoop& loop, LoopMetrics* out);

/* Fills *out with a snapshot of pool and, when workers is not null, the
 * first `capacity` workers of the current run in creation order into
 * workers[]. Returns false (and *out zeroed) for an inert pool or a null
 * out. Any thread, also from a task; it briefly takes a lock that Start and
 * Waitall take while they add or remove workers. */
QUORVEX_API bool Snapshot(const ThreadPool& pool, PoolMetrics* out, ThreadMetrics* workers = 0,
                          unsigned capacity = 0);

}  /* namespace metrics */
}  /* namespace quorvex */

#endif /* QUORVEX_METRICS_H */
