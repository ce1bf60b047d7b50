// The entry cache: reuse without the allocator, fallback to it, failure only
// when both give nothing, its bound, and concurrent use from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "task_entry.h"
#include "test_support.h"

namespace {

using quorvex::ReleaseTaskEntry;
using quorvex::TaskEntry;
using quorvex::TaskEntryCache;

quorvex::Task* const kSomeTask = reinterpret_cast<quorvex::Task*>(0x10);

TEST(TaskEntryCache, AReleasedEntryIsReusedWithoutTheAllocatorAndComesBackCleared) {
    TaskEntryCache cache;
    TaskEntry* first = cache.NewEntry(kSomeTask);
    ASSERT_NE(first, nullptr);
    first->due_time = 42;
    first->idle = true;
    first->task = nullptr;
    ReleaseTaskEntry(first);

    qt::AllocFailGuard fail(0, 1 << 30);  // the allocator gives nothing from here on
    TaskEntry* again = cache.NewEntry(kSomeTask);
    EXPECT_EQ(qt::AllocationsSeen(), 0);
    ASSERT_EQ(again, first);
    EXPECT_EQ(again->task, kSomeTask);
    EXPECT_EQ(again->waiter, nullptr);
    EXPECT_EQ(again->due_time, 0);
    EXPECT_FALSE(again->idle);
    EXPECT_EQ(again->next, nullptr);
    // Cache empty, allocator empty: the allocation fails, and only then.
    EXPECT_EQ(cache.NewEntry(kSomeTask), nullptr);
    EXPECT_EQ(qt::AllocationsSeen(), 1);
    ReleaseTaskEntry(again);
}

TEST(TaskEntryCache, AnEmptyCacheFallsBackToTheAllocator) {
    TaskEntryCache cache;
    {
        qt::AllocFailGuard fail(1 << 30);  // counts, never fails
        TaskEntry* entry = cache.NewEntry(kSomeTask);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(qt::AllocationsSeen(), 1);
        ReleaseTaskEntry(entry);
    }
    qt::AllocFailGuard fail(0);
    TaskEntry* reused = cache.NewEntry(kSomeTask);  // the failing allocation is not reached
    EXPECT_NE(reused, nullptr);
    EXPECT_EQ(qt::AllocationsSeen(), 0);
    if (reused != nullptr) ReleaseTaskEntry(reused);
}

// Entries beyond a shard's bound go back to the allocator; the cache keeps
// no more than the bound. Every entry is freed once (the sanitizer runs
// check that nothing leaks or is freed twice).
TEST(TaskEntryCache, KeepsAtMostItsBoundPerShard) {
    TaskEntryCache cache;
    const int total = TaskEntryCache::kEntriesPerShard + 100;
    std::vector<TaskEntry*> entries;
    for (int i = 0; i < total; ++i) entries.push_back(cache.NewEntry(kSomeTask));
    for (TaskEntry* entry : entries) ReleaseTaskEntry(entry);

    std::vector<TaskEntry*> reused;
    reused.reserve(TaskEntryCache::kEntriesPerShard);
    {
        qt::AllocFailGuard fail(1 << 30);
        for (int i = 0; i < TaskEntryCache::kEntriesPerShard; ++i) reused.push_back(cache.NewEntry(kSomeTask));
        EXPECT_EQ(qt::AllocationsSeen(), 0);
        TaskEntry* beyond = cache.NewEntry(kSomeTask);
        EXPECT_EQ(qt::AllocationsSeen(), 1);
        ReleaseTaskEntry(beyond);
    }
    EXPECT_EQ(std::set<TaskEntry*>(reused.begin(), reused.end()).size(), reused.size());
    for (TaskEntry* entry : reused) ReleaseTaskEntry(entry);
}

// Allocating threads and releasing threads race on every shard: no entry is
// handed out twice while in use, and none is lost.
TEST(TaskEntryCache, ConcurrentAllocationAndReleaseHandEachEntryToOneUserAtATime) {
    TaskEntryCache cache;
    constexpr int kProducers = 6;
    constexpr int kPerProducer = 20000;
    std::atomic<TaskEntry*> slots[64] = {};
    std::atomic<int> done_producers{0};
    std::atomic<long> handed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                TaskEntry* entry = cache.NewEntry(kSomeTask);
                ASSERT_NE(entry, nullptr);
                // An entry in use must be nobody else's: mark it.
                ASSERT_EQ(entry->due_time, 0);
                entry->due_time = p + 1;
                std::atomic<TaskEntry*>& slot = slots[(p * 7 + i) % 64];
                TaskEntry* expected = nullptr;
                while (!slot.compare_exchange_weak(expected, entry)) {
                    expected = nullptr;
                    std::this_thread::yield();
                }
                handed.fetch_add(1);
            }
            done_producers.fetch_add(1);
        });
    }
    std::atomic<long> released{0};
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&, c] {
            for (int i = c;; i = (i + 1) % 64) {
                TaskEntry* entry = slots[i].exchange(nullptr);
                if (entry != nullptr) {
                    entry->due_time = 0;
                    ReleaseTaskEntry(entry);
                    released.fetch_add(1);
                } else if (done_producers.load() == kProducers && released.load() == handed.load()) {
                    return;
                } else if (i == 63) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(released.load(), long(kProducers) * kPerProducer);
}

}  // namespace
