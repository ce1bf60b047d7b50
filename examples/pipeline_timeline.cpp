// A small pipeline seen through the metrics and the timeline: a loop reads
// "chunks" and hands each to a pool to parse; each parsed chunk comes back to
// the loop to be merged. One chunk is deliberately slow to parse. The program
// prints the loop's and the pool's metrics and writes the timeline as
// trace-event JSON (open it in https://ui.perfetto.dev or chrome://tracing)
// and as a self-contained HTML page (open it in any browser).
//
//   pipeline_timeline [JSON_PATH [HTML_PATH]]
//       (default pipeline_timeline.json and pipeline_timeline.html here)
//
// What to look for: the pool row with the long "parse (slow)" bar, and the
// "merge" tasks on the loop whose waits grow behind it.
#include <quorvex_fn.h>
#include <quorvex_metrics.h>
#include <quorvex_timeline.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace fn = quorvex::fn;
namespace metrics = quorvex::metrics;
namespace timeline = quorvex::timeline;

namespace {

constexpr int kChunks = 40;
constexpr int kSlowChunk = 17;
constexpr int kSlowMs = 30;
// The slow task sleeps a millisecond more than it is reported to take at
// least: the timeline's clock is true to a few parts in ten thousand.
constexpr int kSlowSleepMs = kSlowMs + 1;

void PrintThread(const char* what, const metrics::ThreadMetrics& thread) {
    std::printf("%s: %llu tasks, busy %llu us, waiting %llu us, longest %llu us, "
                "%llu latency samples (mean %llu us)\n",
                what, static_cast<unsigned long long>(thread.tasks_run),
                static_cast<unsigned long long>(thread.busy_us), static_cast<unsigned long long>(thread.waiting_us),
                static_cast<unsigned long long>(thread.longest_task_us),
                static_cast<unsigned long long>(thread.latency_samples),
                static_cast<unsigned long long>(thread.latency_samples == 0
                                                    ? 0
                                                    : thread.latency_us_total / thread.latency_samples));
}

}  // namespace

int main(int argc, char** argv) {
    const char* json_path = argc > 1 ? argv[1] : "pipeline_timeline.json";
    const char* html_path = argc > 2 ? argv[2] : "pipeline_timeline.html";
    // On already when QUORVEX_TIMELINE is set: then it is written there too.
    timeline::Start();

    quorvex::ThreadLoop loop;
    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(3);
    if (!loop.Start() || !pool.Start()) {
        std::printf("could not start the loop or the pool\n");
        return 1;
    }

    std::mutex mutex;
    std::condition_variable all_merged;
    int merged = 0;
    long long total = 0;  // the loop's alone

    fn::Post(loop, "read", [&] {
        for (int chunk = 0; chunk < kChunks; ++chunk) {
            const char* label = chunk == kSlowChunk ? "parse (slow)" : "parse";
            fn::Post(pool, label, [&, chunk] {
                if (chunk == kSlowChunk) std::this_thread::sleep_for(std::chrono::milliseconds(kSlowSleepMs));
                long long value = 0;
                for (int i = 0; i < 20000; ++i) value += (i ^ chunk) & 7;
                fn::Post(loop, "merge", [&, value] {
                    total += value;
                    std::lock_guard<std::mutex> lock(mutex);
                    if (++merged == kChunks) all_merged.notify_one();
                });
            });
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        all_merged.wait(lock, [&] { return merged == kChunks; });
    }

    metrics::LoopMetrics loop_metrics;
    metrics::PoolMetrics pool_metrics;
    metrics::ThreadMetrics workers[3];
    metrics::Snapshot(loop, &loop_metrics);
    metrics::Snapshot(pool, &pool_metrics, workers, 3);
    pool.Waitall(false);
    loop.Wait(false);
    // The last merge may run before the worker that posted it has counted
    // its own task; once the pool has stopped, its totals hold every task.
    metrics::PoolMetrics stopped_pool;
    metrics::Snapshot(pool, &stopped_pool);

    PrintThread("loop", loop_metrics.thread);
    for (unsigned i = 0; i < pool_metrics.workers && i < 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "pool worker %u", i + 1);
        PrintThread(name, workers[i]);
    }
    std::printf("chunks merged: %d, total %lld\n", merged, total);
    std::printf("longest parse at least %d ms: %s\n", kSlowMs,
                stopped_pool.total.longest_task_us >= kSlowMs * 1000ull ? "yes" : "no");

    const bool json = timeline::WriteJson(json_path);
    const bool html = timeline::WriteHtml(html_path);
    std::printf("timeline JSON %s: %s\n", json_path, json ? "written" : "not written");
    std::printf("timeline HTML %s: %s\n", html_path, html ? "written" : "not written");
    timeline::Stop();
    return json && html && merged == kChunks ? 0 : 1;
}
