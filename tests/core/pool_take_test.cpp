// The pool's queue: takes that meet an exact removal at the front. A take
// that claims a slot while AbortTask's walk may be at it empties the slot
// with a swap that the walk's own swap races; without a walk running it
// reads the slot and marks it emptied without one. Either way each entry
// leaves the queue exactly once: taken, or removed. And the take of a
// block's last slot, which hands the block back for reuse, waits for the
// takes of the block's other slots still underway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pool_queue.h"
#include "task_entry.h"

namespace {

using quorvex::PoolQueue;
using quorvex::TaskEntry;

// Waits for the counter to reach `value`: spins briefly, then yields, so
// that on few CPUs the threads it waits for get to run.
void AwaitCount(const std::atomic<int>& counter, int value) {
    for (int round = 0; counter.load(std::memory_order_acquire) < value; ++round) {
        if (round > 64) std::this_thread::yield();
    }
}

// Round after round, one entry is appended to an empty queue and then
// consumers take and an owner removes it (as AbortTask does, under its
// lock), all let go at the same moment: takes claim the slot while a walk
// is at it, just before one starts, and just after one ended. Exactly one
// of them gets the entry every round.
TEST(PoolTake, ATakeAndARemovalMeetingAtTheFrontGetTheEntryExactlyOnce) {
    constexpr int kRounds = 20000;
    for (int consumers : {1, 2}) {
        SCOPED_TRACE(testing::Message() << consumers << " consumers");
        // Entries live to the end of the test: an address names one entry.
        std::vector<std::unique_ptr<TaskEntry>> entries;
        for (int i = 0; i < kRounds; ++i) {
            entries.push_back(std::make_unique<TaskEntry>());
            entries.back()->due_time = i;
        }
        PoolQueue queue;
        std::mutex owner_lock;
        std::vector<std::atomic<int>> taken(kRounds);
        std::vector<std::atomic<int>> removed(kRounds);
        std::atomic<int> go{0};    // rounds let go
        std::atomic<int> done{0};  // the threads' ends of rounds
        std::vector<std::thread> threads;
        for (int k = 0; k < consumers; ++k) {
            threads.emplace_back([&] {
                for (int round = 0; round < kRounds; ++round) {
                    AwaitCount(go, round + 1);
                    if (TaskEntry* entry = queue.Take()) taken[entry->due_time].fetch_add(1);
                    done.fetch_add(1);
                }
            });
        }
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                AwaitCount(go, round + 1);
                {
                    std::lock_guard<std::mutex> guard(owner_lock);
                    if (queue.Remove(entries[round].get())) removed[round].fetch_add(1);
                }
                done.fetch_add(1);
            }
        });
        bool appended = true;
        for (int round = 0; round < kRounds && appended; ++round) {
            appended = queue.Reserve() && queue.Append(entries[round].get(), false);
            if (appended) go.store(round + 1, std::memory_order_release);
            AwaitCount(done, (round + 1) * (consumers + 1));
        }
        if (!appended) go.store(kRounds, std::memory_order_release);  // lets the threads run out
        for (std::thread& thread : threads) thread.join();
        ASSERT_TRUE(appended);
        EXPECT_TRUE(queue.Empty());
        int removals = 0;
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(taken[i].load() + removed[i].load(), 1)
                << "entry " << i << " taken " << taken[i].load() << " times, removed " << removed[i].load();
            removals += removed[i].load();
        }
        RecordProperty(consumers == 1 ? "removed_with_one_consumer" : "removed_with_two", removals);
    }
}

// More consumers than CPUs take entry after entry across many blocks, so
// that a consumer is often preempted between its claim of a slot and its
// mark that it is done with it: the take of a block's last slot then
// waits for that mark before the block goes back to be reused. Every entry
// is taken exactly once, and each consumer sees them in posting order.
TEST(PoolTake, TheTakeOfABlocksLastSlotWaitsForTheTakesOfItsOtherSlots) {
    constexpr int kBlockSlots = 1023;  // slots per block (see PoolQueue)
    constexpr int kEntries = 40 * kBlockSlots;
    const int consumers = std::max(4, int(std::thread::hardware_concurrency()) * 2);
    std::vector<std::unique_ptr<TaskEntry>> entries;
    for (int i = 0; i < kEntries; ++i) {
        entries.push_back(std::make_unique<TaskEntry>());
        entries.back()->due_time = i;
    }
    PoolQueue queue;
    std::vector<std::atomic<int>> taken(kEntries);
    std::atomic<bool> producer_done{false};
    std::atomic<bool> append_failed{false};
    std::atomic<bool> order_kept{true};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kEntries; ++i) {
            if (!queue.Reserve() || !queue.Append(entries[i].get(), false)) {
                append_failed = true;
                break;
            }
        }
        producer_done = true;
    });
    for (int k = 0; k < consumers; ++k) {
        threads.emplace_back([&] {
            int64_t last = -1;
            for (;;) {
                if (TaskEntry* entry = queue.Take()) {
                    taken[entry->due_time].fetch_add(1, std::memory_order_relaxed);
                    if (entry->due_time <= last) order_kept = false;
                    last = entry->due_time;
                    continue;
                }
                if (producer_done && queue.Empty()) return;
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_FALSE(append_failed);
    EXPECT_TRUE(queue.Empty());
    EXPECT_TRUE(order_kept);
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(taken[i].load(), 1) << "entry " << i;
}

}  // namespace
