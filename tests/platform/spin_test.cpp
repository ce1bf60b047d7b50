// The spin policy before a sleep (platform/spin.h): never on one CPU, a
// process-wide cap on spinning threads, a per-thread back-off after spins
// that ended without what they waited for; and that the waits on events and
// the I/O loop's sleep both follow it, with one history per thread.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/spin.h"
#include "test_support.h"

using namespace quorvex;

namespace {

int AllowedCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// The spinners the policy allows a thread of this test's CPU set.
int Cap() {
    const int cpus = AllowedCpus();
    return cpus < 2 ? 0 : cpus < spin::kMaxSpinners ? cpus : spin::kMaxSpinners;
}

// Runs `body` on a fresh thread, which has no spin history yet.
template <typename Body>
void OnFreshThread(Body body) {
    std::thread thread(body);
    thread.join();
}

// Threads that hold every spinner place of the process until released.
class AllPlacesTaken {
public:
    AllPlacesTaken() : taken_(Cap()) {
        for (int i = 0; i < Cap(); ++i) {
            holders_.emplace_back([this] {
                const bool began = spin::TryBeginSpin();
                if (began) began_.fetch_add(1);
                taken_.CountDown();
                release_.Wait();
                if (began) spin::EndSpin(true);
            });
        }
        taken_.Wait();
    }
    ~AllPlacesTaken() { Release(); }
    // True when every holder got its place.
    bool AllHeld() const { return began_.load() == Cap(); }
    void Release() {
        release_.Open();
        for (std::thread& holder : holders_) {
            if (holder.joinable()) holder.join();
        }
    }

private:
    qt::Latch taken_;
    qt::Gate release_;
    std::atomic<int> began_{0};
    std::vector<std::thread> holders_;
};

TEST(SpinPolicy, AThreadThatMayRunOnOneCpuNeverSpins) {
    OnFreshThread([] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(spin::TryBeginSpin()) << "wait " << i;
        EXPECT_FALSE(spin::MayHelp());
    });
}

// After n consecutive failed spins the next 2^n - 1 waits (at most
// kMaxSkippedSpins) sleep at once; a successful spin ends the streak.
TEST(SpinPolicy, FailedSpinsMakeTheNextWaitsSleepAtOnceUntilASpinSucceeds) {
    if (Cap() < 1) GTEST_SKIP() << "one CPU: nothing spins";
    OnFreshThread([] {
        EXPECT_TRUE(spin::MayHelp());
        unsigned expected_skips = 0;
        for (int failures = 1; failures <= 10; ++failures) {
            ASSERT_TRUE(spin::TryBeginSpin()) << "after " << failures - 1 << " failures";
            spin::EndSpin(false);
            EXPECT_FALSE(spin::MayHelp());
            expected_skips = expected_skips * 2 + 1;
            if (expected_skips > spin::kMaxSkippedSpins) expected_skips = spin::kMaxSkippedSpins;
            for (unsigned skip = 0; skip < expected_skips; ++skip)
                ASSERT_FALSE(spin::TryBeginSpin()) << failures << " failures, wait " << skip;
        }
        EXPECT_EQ(expected_skips, spin::kMaxSkippedSpins);
        ASSERT_TRUE(spin::TryBeginSpin());
        spin::EndSpin(true);
        EXPECT_TRUE(spin::MayHelp());
        // The streak starts again from one skipped wait.
        ASSERT_TRUE(spin::TryBeginSpin());
        spin::EndSpin(false);
        EXPECT_FALSE(spin::TryBeginSpin());
        ASSERT_TRUE(spin::TryBeginSpin());
        spin::EndSpin(true);
    });
}

// A refusal for want of a place is no failed spin: the refused thread
// spins as soon as a place is free.
TEST(SpinPolicy, AtMostTheCapOfThreadsSpinAtOnce) {
    if (Cap() < 1) GTEST_SKIP() << "one CPU: nothing spins";
    AllPlacesTaken places;
    ASSERT_TRUE(places.AllHeld());
    qt::Gate refused;
    qt::Gate freed;
    std::thread late([&] {
        EXPECT_FALSE(spin::TryBeginSpin());
        EXPECT_FALSE(spin::TryBeginSpin());
        EXPECT_TRUE(spin::MayHelp());
        refused.Open();
        freed.Wait();
        EXPECT_TRUE(spin::TryBeginSpin());
        spin::EndSpin(true);
    });
    refused.Wait();
    places.Release();
    freed.Open();
    late.join();
}

// On two CPUs both sides of a hand-over may spin at once (a waiting poster
// for its entry and the loop for the next post); a third thread may not.
TEST(SpinPolicy, OnTwoCpusTwoThreadsMaySpinAtOnce) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "fewer than two CPUs";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++found;
        }
    }
    qt::Latch began(2);
    qt::Gate done;
    std::atomic<int> spinning{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            bool spins = sched_setaffinity(0, sizeof(two), &two) == 0 && spin::TryBeginSpin();
            if (spins) spinning.fetch_add(1);
            began.CountDown();
            done.Wait();
            if (spins) spin::EndSpin(true);
        });
    }
    began.Wait();
    EXPECT_EQ(spinning.load(), 2);
    OnFreshThread([&] {
        ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
        EXPECT_FALSE(spin::TryBeginSpin()) << "a third spinner on two CPUs";
    });
    done.Open();
    for (std::thread& thread : threads) thread.join();
}

// A wait that times out after a spin leaves a failed spin in the history
// (MayHelp turns false); one that found every place taken slept at once.
TEST(SpinPolicy, EventWaitsFollowThePolicyAndFeedTheHistory) {
    if (Cap() < 1) GTEST_SKIP() << "one CPU: nothing spins";
    kernel::EventHandle event = kernel::EventCreate(false, false);
    ASSERT_NE(event, nullptr);
    {
        AllPlacesTaken places;
        ASSERT_TRUE(places.AllHeld());
        OnFreshThread([event] {
            EXPECT_EQ(kernel::EventWait(event, 1), kernel::kWaitTimeout);
            EXPECT_TRUE(spin::MayHelp()) << "the wait spun beside a full set of spinners";
        });
    }
    OnFreshThread([event] {
        EXPECT_EQ(kernel::EventWait(event, 1), kernel::kWaitTimeout);
        EXPECT_FALSE(spin::MayHelp()) << "the wait did not spin";
    });
    kernel::EventClose(event);
}

// The state letter of a thread of this process ('R' running, 'S' asleep ...).
char ThreadState(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// Returns once the thread sleeps in the kernel: a spin never does, so a
// loop thread found asleep with no work posted has ended its spin (if it
// made one) without work.
bool WaitUntilAsleep(long tid) {
    for (int i = 0; i < 10000000; ++i) {
        if (ThreadState(tid) == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

// The I/O loop's spin before it sleeps in its port is the same policy with
// the same history: beside a full set of spinners it does not spin; alone
// it spins, finds nothing, and the thread's history says so.
TEST(SpinPolicy, TheIoLoopSpinsBeforeItsSleepByThePolicyAndFeedsTheHistory) {
    if (Cap() < 1) GTEST_SKIP() << "one CPU: nothing spins";
    for (bool places_taken : {true, false}) {
        AllPlacesTaken places;
        ASSERT_TRUE(places.AllHeld());
        if (!places_taken) places.Release();
        ThreadLoopForIO loop;
        ASSERT_TRUE(loop.Start());
        qt::TaskCounters counters;
        long tid = 0;
        bool may_help = false;
        loop.PostTask(new qt::FnTask(&counters, [&] { tid = long(syscall(SYS_gettid)); }), true);
        ASSERT_NE(tid, 0);
        ASSERT_TRUE(WaitUntilAsleep(tid));
        loop.PostTask(new qt::FnTask(&counters, [&] { may_help = spin::MayHelp(); }), true);
        EXPECT_EQ(may_help, places_taken) << (places_taken ? "the loop spun beside a full set of spinners"
                                                           : "the loop's failed spin is not in its history");
        loop.Wait(false);
        EXPECT_TRUE(counters.AllEnded());
    }
}

}  // namespace
#endif
