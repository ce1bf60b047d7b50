// A stream of posts to a loop that shares one CPU with its poster: the loop
// takes the stream in long runs instead of sleeping after the few entries
// posted since it was woken (each such sleep hands the CPU back to the
// poster, whose next post wakes the loop again), and every task still runs
// once, in order. Beside threads that keep the CPU busy, loops that hand
// work to each other still do so at the pace of wake-ups, not of the busy
// threads' time slices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#endif

#include "quorvex.h"
#include "test_support.h"

using qt::FnTask;
using qt::Gate;
using quorvex::ThreadLoop;

namespace {

#if defined(__linux__)
// Keeps the calling thread, and the threads it starts meanwhile, on one of
// its CPUs; restores its CPU set at the end.
class OnOneCpu {
public:
    OnOneCpu() {
        if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            CPU_SET(cpu, &one);
            break;
        }
        ok_ = restore_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OnOneCpu() {
        if (restore_) sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    bool Ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
    bool restore_ = false;
};

// The calling thread's sleeps so far: its voluntary context switches.
long SleepsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}
#endif

// A loop that ran dry and went to sleep is woken by the first post of a
// stream. Its tasks are counted by the loop thread itself; the sleeps the
// loop thread makes while the stream lasts are read on it before the first
// task and after the last. About one per few hundred tasks (2,700-3,700 for
// the stream) when the loop sleeps whenever the entries posted since its
// wake-up have run out; a handful when it takes the stream in long runs.
// The bound leaves room for the sleeps of a loop whose CPU other processes
// share meanwhile (a yield that hands the CPU to them for long, finding
// little of the stream, stops the yields for a while: 172 seen under a
// sanitizer beside other tests).
TEST(LoopStreamTest, AStreamPostedOnTheLoopsOwnCpuRunsInOrderWithFewSleepsOfTheLoop) {
#if !defined(__linux__)
    GTEST_SKIP() << "the loop's sleeps are read through the thread's context switches on Linux";
#else
    constexpr int kTasks = 1000000;
    constexpr long kMostSleeps = 1000;
    OnOneCpu pinned;
    ASSERT_TRUE(pinned.Ok());
    qt::TaskCounters counters;
    std::unique_ptr<ThreadLoop> loop(new ThreadLoop);
    ASSERT_TRUE(loop->Start());
    // The loop thread is asleep before the stream starts: a task that ran
    // and a wait for it put it there.
    Gate idle;
    loop->PostTask(new FnTask(&counters, [&] { idle.Open(); }), false);
    idle.Wait();
    struct Counting : quorvex::Task {
        int* next;
        int value;
        bool* in_order;
        void Execute() override {
            if (*next != value) *in_order = false;
            ++*next;
        }
    };
    std::vector<Counting> tasks(kTasks);
    int next = 0;
    bool in_order = true;
    long sleeps_before = -1, sleeps_after = -1;
    for (int i = 0; i < kTasks; ++i) {
        tasks[size_t(i)].next = &next;
        tasks[size_t(i)].value = i;
        tasks[size_t(i)].in_order = &in_order;
    }
    loop->PostTask(new FnTask(&counters, [&] { sleeps_before = SleepsOfThisThread(); }), false);
    for (Counting& task : tasks) loop->PostTask(&task, false);
    loop->PostTask(new FnTask(&counters, [&] { sleeps_after = SleepsOfThisThread(); }), false);
    loop->Wait(false);
    EXPECT_EQ(next, kTasks);
    EXPECT_TRUE(in_order);
    ASSERT_GE(sleeps_before, 0);
    EXPECT_LT(sleeps_after - sleeps_before, kMostSleeps) << "the loop slept after short runs of the stream";
    loop.reset();
    EXPECT_TRUE(counters.AllEnded());
#endif
}

// Two loops pass one task back and forth on one CPU that two busy threads
// share with them. Each loop runs dry after every hop; a loop that then gave
// the CPU away instead of sleeping would wait behind the busy threads for a
// time slice (milliseconds) at every hop, where a sleeping one is woken by
// the next post at once.
TEST(LoopStreamTest, LoopsPassingATaskBesideBusyThreadsOnTheirCpuKeepThePaceOfWakeUps) {
#if !defined(__linux__)
    GTEST_SKIP() << "the threads are kept on one CPU through Linux's CPU sets";
#else
    constexpr int kHops = 6000;
    OnOneCpu pinned;
    ASSERT_TRUE(pinned.Ok());
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i) {
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    ThreadLoop first, second;
    ASSERT_TRUE(first.Start() && second.Start());
    struct Hop : quorvex::Task {
        ThreadLoop* loops[2];
        int left = kHops;
        Gate* done;
        void Execute() override {
            if (--left == 0) {
                done->Open();
                return;
            }
            loops[left % 2]->PostTask(this, false);
        }
    } hop;
    Gate done;
    hop.loops[0] = &first;
    hop.loops[1] = &second;
    hop.done = &done;
    const auto start = std::chrono::steady_clock::now();
    first.PostTask(&hop, false);
    done.Wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (std::thread& thread : busy) thread.join();
    first.Wait(false);
    second.Wait(false);
    // At a millisecond or more per hop the hops take 6 s or more; at the
    // pace of wake-ups (tens of microseconds here) well under a second.
    EXPECT_LT(seconds, 5.0) << kHops << " hops";
#endif
}

}  // namespace
