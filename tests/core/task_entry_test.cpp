// The entry cache: entries carved from blocks (one allocator call per
// block), failure only when the allocator gives nothing, emptied blocks
// reused, and concurrent use from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "quorvex.h"
#include "task_entry.h"
#include "task_entry_cache.h"
#include "task_queue.h"
#include "test_support.h"

namespace {

using quorvex::ReleaseTaskEntry;
using quorvex::TaskEntry;
using quorvex::TaskEntryBlock;
using quorvex::TaskEntryCache;

quorvex::Task* const kSomeTask = reinterpret_cast<quorvex::Task*>(0x10);
constexpr int kNever = 1 << 30;

TEST(TaskEntryCache, OneAllocatorCallServesABlockOfEntriesEachFreshAndDistinct) {
    TaskEntryCache cache;
    std::vector<TaskEntry*> entries;
    entries.reserve(2 * TaskEntryBlock::kEntries + 1);
    {
        qt::AllocFailGuard count_only(kNever);
        for (int i = 0; i < 2 * TaskEntryBlock::kEntries + 1; ++i) {
            entries.push_back(cache.NewEntry(kSomeTask));
            EXPECT_EQ(qt::AllocationsSeen(), i / TaskEntryBlock::kEntries + 1) << i;
        }
    }
    for (TaskEntry* entry : entries) {
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->task, kSomeTask);
        EXPECT_EQ(entry->waiter, nullptr);
        EXPECT_EQ(entry->due_time, 0);
        EXPECT_FALSE(entry->idle);
        EXPECT_EQ(entry->next, nullptr);
    }
    EXPECT_EQ(std::set<TaskEntry*>(entries.begin(), entries.end()).size(), entries.size());
    for (TaskEntry* entry : entries) ReleaseTaskEntry(entry);
}

// The allocation of a post fails when the allocator gives nothing for a new
// block, and only then: the first entry of a fresh cache, and the first one
// after a block is used up.
TEST(TaskEntryCache, FailsExactlyWhenANewBlockCannotBeAllocated) {
    TaskEntryCache cache;
    {
        qt::AllocFailGuard fail(0);
        EXPECT_EQ(cache.NewEntry(kSomeTask), nullptr);
        EXPECT_EQ(qt::AllocationsSeen(), 1);
    }
    std::vector<TaskEntry*> entries;
    entries.reserve(TaskEntryBlock::kEntries);
    for (int i = 0; i < TaskEntryBlock::kEntries; ++i) entries.push_back(cache.NewEntry(kSomeTask));
    for (TaskEntry* entry : entries) ASSERT_NE(entry, nullptr);
    {
        qt::AllocFailGuard fail(0);
        EXPECT_EQ(cache.NewEntry(kSomeTask), nullptr);
    }
    TaskEntry* next = cache.NewEntry(kSomeTask);
    EXPECT_NE(next, nullptr);
    ReleaseTaskEntry(next);
    for (TaskEntry* entry : entries) ReleaseTaskEntry(entry);
}

// A block whose entries were all released (on any thread) is handed out
// again without the allocator; a shard keeps only so many empty blocks and
// frees the rest (the sanitizer runs check that each block is freed once).
TEST(TaskEntryCache, EmptiedBlocksAreReusedAndOnlySoManyAreKept) {
    TaskEntryCache cache;
    const int blocks = quorvex::TaskEntryShard::kEmptyBlocksKept + 3;
    std::vector<TaskEntry*> entries;
    for (int i = 0; i < blocks * TaskEntryBlock::kEntries; ++i) entries.push_back(cache.NewEntry(kSomeTask));
    std::thread releaser([&] {
        for (size_t i = 0; i < entries.size(); i += 2) ReleaseTaskEntry(entries[i]);
    });
    for (size_t i = 1; i < entries.size(); i += 2) ReleaseTaskEntry(entries[i]);
    releaser.join();

    std::vector<TaskEntry*> again;
    again.reserve(size_t(blocks) * TaskEntryBlock::kEntries);
    {
        qt::AllocFailGuard count_only(kNever);
        const int kept = quorvex::TaskEntryShard::kEmptyBlocksKept;
        for (int i = 0; i < kept * TaskEntryBlock::kEntries; ++i) again.push_back(cache.NewEntry(kSomeTask));
        EXPECT_EQ(qt::AllocationsSeen(), 0);
        again.push_back(cache.NewEntry(kSomeTask));
        EXPECT_EQ(qt::AllocationsSeen(), 1);
    }
    for (TaskEntry* entry : again) ReleaseTaskEntry(entry);
}

// Finishing an entry runs its task once and never destroys it; an entry
// without waiter goes back to its block (which is then handed out again
// without the allocator), a waiting post's entry goes back to its poster
// with the task detached.
TEST(TaskEntryCache, FinishedEntriesGoBackToTheirBlockOrToTheirWaitingPoster) {
    struct CountingTask : quorvex::Task {
        int runs = 0;
        void Execute() override { ++runs; }
    };
    CountingTask task;
    TaskEntryCache cache;
    for (int i = 0; i < TaskEntryBlock::kEntries; ++i) quorvex::FinishTaskEntry(cache.NewEntry(&task));
    EXPECT_EQ(task.runs, TaskEntryBlock::kEntries);
    std::vector<TaskEntry*> again;
    again.reserve(TaskEntryBlock::kEntries);
    {
        qt::AllocFailGuard count_only(kNever);
        for (int i = 0; i < TaskEntryBlock::kEntries; ++i) again.push_back(cache.NewEntry(&task));
        EXPECT_EQ(qt::AllocationsSeen(), 0);
    }
    for (TaskEntry* entry : again) ReleaseTaskEntry(entry);

    TaskEntry* waiting = quorvex::NewTaskEntry(&task);
    ASSERT_NE(waiting, nullptr);
    quorvex::AttachWaiter(waiting);
    ASSERT_NE(waiting->waiter, nullptr);
    quorvex::FinishTaskEntry(waiting);
    EXPECT_EQ(task.runs, TaskEntryBlock::kEntries + 1);
    EXPECT_EQ(waiting->task, nullptr);
    quorvex::AwaitTaskEntry(waiting);  // signalled already: returns and releases
}

// Allocating threads and releasing threads race: no entry is handed out to
// two users at once, and every block is freed once.
TEST(TaskEntryCache, ConcurrentAllocationAndReleaseHandEachEntryToOneUserAtATime) {
    auto cache = std::make_unique<TaskEntryCache>();
    constexpr int kProducers = 6;
    constexpr int kPerProducer = 20000;
    constexpr int kSlots = 64;
    std::atomic<TaskEntry*> slots[kSlots] = {};
    std::atomic<int> done_producers{0};
    std::atomic<long> handed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                TaskEntry* entry = cache->NewEntry(kSomeTask);
                ASSERT_NE(entry, nullptr);
                ASSERT_EQ(entry->due_time, 0);  // nobody else's mark
                entry->due_time = p + 1;
                std::atomic<TaskEntry*>& slot = slots[(p * 7 + i) % kSlots];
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
            for (int i = c;; i = (i + 1) % kSlots) {
                TaskEntry* entry = slots[i].exchange(nullptr);
                if (entry != nullptr) {
                    ReleaseTaskEntry(entry);
                    released.fetch_add(1);
                } else if (done_producers.load() == kProducers && released.load() == handed.load()) {
                    return;
                } else if (i == kSlots - 1) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    cache.reset();
    EXPECT_EQ(released.load(), long(kProducers) * kPerProducer);
}

}  // namespace
