// Throughput and latency of the posting paths.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "quorvex.h"

namespace {

// The I/O loop's trace line would put one line on standard output for each
// merged wake-up, and the benchmark's output is its table.
const bool trace_line_off = (quorvex::SetIOTraceLine(false), true);

class Noop : public quorvex::Task {
public:
    void Execute() override {}
};

// Counts its runs; lives as long as the benchmark.
class Counter : public quorvex::Task {
public:
    void Execute() override { runs.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<long> runs{0};
};

// Setting an event that is already signalled: one atomic load.
void BM_EventSetSignalled(benchmark::State& state) {
    auto event = quorvex::kernel::EventCreate(true, true);
    for (auto _ : state) quorvex::kernel::EventSet(event);
    quorvex::kernel::EventClose(event);
}
BENCHMARK(BM_EventSetSignalled);

// Posting to a running loop from one thread; the loop drains concurrently.
template <typename Loop>
void BM_LoopPost(benchmark::State& state) {
    Loop loop;
    loop.Start();
    Counter task;
    for (auto _ : state) loop.PostTask(&task, false);
    loop.Wait(false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_LoopPost, quorvex::ThreadLoop);
BENCHMARK_TEMPLATE(BM_LoopPost, quorvex::ThreadLoopForIO);

// 1, 2 or 4 producers post 250,000 tasks each to one loop, released at
// once; the time runs until the loop has run them all (drain and join), so
// that a gain for one producer cannot hide a loss for several. Thread and
// loop creation are outside the timed part.
template <typename Loop>
void BM_LoopPostProducers(benchmark::State& state) {
    const int producers = int(state.range(0));
    constexpr long kPerProducer = 250000;
    for (auto _ : state) {
        state.PauseTiming();
        Loop loop;
        loop.Start();
        Counter task;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                for (long i = 0; i < kPerProducer; ++i) loop.PostTask(&task, false);
            });
        }
        state.ResumeTiming();
        go.store(true, std::memory_order_release);
        for (std::thread& thread : threads) thread.join();
        loop.Wait(false);
        state.PauseTiming();
        if (task.runs.load() != producers * kPerProducer) state.SkipWithError("lost tasks");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}
BENCHMARK_TEMPLATE(BM_LoopPostProducers, quorvex::ThreadLoop)
    ->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LoopPostProducers, quorvex::ThreadLoopForIO)
    ->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// A waiting post: the round trip to the loop thread and back.
template <typename Loop>
void BM_LoopWaitingPost(benchmark::State& state) {
    Loop loop;
    loop.Start();
    Noop task;
    for (auto _ : state) loop.PostTask(&task, true);
    loop.Wait(false);
}
BENCHMARK_TEMPLATE(BM_LoopWaitingPost, quorvex::ThreadLoop);
BENCHMARK_TEMPLATE(BM_LoopWaitingPost, quorvex::ThreadLoopForIO);

// Two loops bounce one task, each hop a plain post from the loop thread that
// ran it to the other loop; one iteration is kHops hops, awaited on an event
// that the last hop sets.
template <typename Loop>
class Bounce : public quorvex::Task {
public:
    void Execute() override {
        if (--hops_left == 0) {
            quorvex::kernel::EventSet(done);
            return;
        }
        Loop* next = current == first ? second : first;
        current = next;
        next->PostTask(this, false);
    }
    Loop* first = nullptr;
    Loop* second = nullptr;
    Loop* current = nullptr;
    long hops_left = 0;  // touched by one hop at a time
    quorvex::kernel::EventHandle done = nullptr;
};

template <typename Loop>
void BM_LoopPingPong(benchmark::State& state) {
    constexpr long kHops = 10000;
    Loop first;
    Loop second;
    first.Start();
    second.Start();
    Bounce<Loop> ball;
    ball.first = &first;
    ball.second = &second;
    ball.done = quorvex::kernel::EventCreate(false, false);
    for (auto _ : state) {
        ball.current = &first;
        ball.hops_left = kHops;
        first.PostTask(&ball, false);
        quorvex::kernel::EventWait(ball.done, quorvex::kernel::kInfinite);
    }
    first.Wait(false);
    second.Wait(false);
    quorvex::kernel::EventClose(ball.done);
    state.SetItemsProcessed(state.iterations() * kHops);
    state.counters["us_per_hop"] = benchmark::Counter(double(state.iterations() * kHops) * 1e-6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(BM_LoopPingPong, quorvex::ThreadLoop)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LoopPingPong, quorvex::ThreadLoopForIO)->UseRealTime()->Unit(benchmark::kMillisecond);

// Posting to a pool of four workers.
void BM_PoolPost(benchmark::State& state) {
    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(4);
    pool.Start();
    Counter task;
    for (auto _ : state) pool.PostTask(&task, false);
    pool.Waitall(false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolPost);

void BM_PoolWaitingPost(benchmark::State& state) {
    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(4);
    pool.Start();
    Noop task;
    for (auto _ : state) pool.PostTask(&task, true);
    pool.Waitall(false);
}
BENCHMARK(BM_PoolWaitingPost);

}  // namespace
