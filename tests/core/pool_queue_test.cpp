// The pool's queue on its own: first-in-first-out order across block
// boundaries, Remove and DiscardAll (with the takes that skip what they
// emptied), and producers, consumers and a discarding owner at once, with
// every entry accounted for exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvex.h"
#include "task_entry.h"
#include "pool_queue.h"

namespace {

using quorvex::PoolQueue;
using quorvex::TaskEntry;

// Slots per block (the queue's blocks hold this many; see PoolQueue).
constexpr int kBlockSlots = 1023;

// A task that notes its tag when it is destroyed, so that a test sees which
// entries DiscardAll discarded.
class TagTask : public quorvex::Task {
public:
    TagTask(int tag, std::vector<std::atomic<int>>* destroyed) : tag_(tag), destroyed_(destroyed) {}
    ~TagTask() override { (*destroyed_)[tag_].fetch_add(1, std::memory_order_relaxed); }
    void Execute() override {}
    int tag() const { return tag_; }

private:
    int tag_;
    std::vector<std::atomic<int>>* destroyed_;
};

// Entries that only the test touches (never discarded): their tag is the
// due_time field.
std::vector<std::unique_ptr<TaskEntry>> MakeEntries(int count) {
    std::vector<std::unique_ptr<TaskEntry>> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back(std::make_unique<TaskEntry>());
        entries.back()->due_time = i;
    }
    return entries;
}

// Takes until the queue reports empty; the tags in taking order.
std::vector<int64_t> TakeAll(PoolQueue& queue) {
    std::vector<int64_t> tags;
    while (TaskEntry* entry = queue.Take()) tags.push_back(entry->due_time);
    return tags;
}

std::vector<int64_t> Range(int64_t first, int64_t end) {
    std::vector<int64_t> tags;
    for (int64_t tag = first; tag < end; ++tag) tags.push_back(tag);
    return tags;
}

TEST(PoolQueue, EmptyQueueTakesNothing) {
    PoolQueue queue;
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Take(), nullptr);
    EXPECT_FALSE(queue.Remove(&queue));
    queue.DiscardAll();
    EXPECT_TRUE(queue.Empty());
}

// Lengths around the block size: the head and the tail cross block
// boundaries, alone and together, and the head's block catches up with the
// tail's and leaves it again.
TEST(PoolQueue, KeepsPostingOrderAcrossBlocks) {
    struct Case {
        int fill;   // appended first
        int take;   // then taken
        int again;  // then appended, before everything left is taken
    };
    const Case cases[] = {
        {1, 0, 0},
        {kBlockSlots - 1, 0, 1},
        {kBlockSlots, 0, 0},
        {kBlockSlots + 1, 1, 0},
        {kBlockSlots + 1, kBlockSlots, kBlockSlots},
        {3 * kBlockSlots + 7, 2 * kBlockSlots, 2 * kBlockSlots + 3},
        {2 * kBlockSlots, 2 * kBlockSlots, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fill " << c.fill << " take " << c.take << " again " << c.again);
        PoolQueue queue;
        const int total = c.fill + c.again;
        auto entries = MakeEntries(total);
        ASSERT_TRUE(queue.Reserve());
        for (int i = 0; i < c.fill; ++i) ASSERT_TRUE(queue.Reserve() && queue.Append(entries[i].get(), false)) << i;
        for (int i = 0; i < c.take; ++i) {
            TaskEntry* entry = queue.Take();
            ASSERT_NE(entry, nullptr) << i;
            EXPECT_EQ(entry->due_time, i);
        }
        for (int i = c.fill; i < total; ++i) ASSERT_TRUE(queue.Reserve() && queue.Append(entries[i].get(), false)) << i;
        EXPECT_EQ(queue.Empty(), c.take == total);
        EXPECT_EQ(TakeAll(queue), Range(c.take, total));
        EXPECT_TRUE(queue.Empty());
    }
}

TEST(PoolQueue, RemoveEmptiesOneSlotThatTakesSkipAndNeverAWaitallStop) {
    PoolQueue queue;
    auto entries = MakeEntries(kBlockSlots + 10);
    for (size_t i = 0; i < entries.size(); ++i) {
        ASSERT_TRUE(queue.Reserve() && queue.Append(entries[i].get(), /*waitall_stop=*/i == 5));
    }
    // In the first block, the last slot of it, in the second block; a stop.
    EXPECT_TRUE(queue.Remove(entries[0].get()));
    EXPECT_TRUE(queue.Remove(entries[kBlockSlots - 1].get()));
    EXPECT_TRUE(queue.Remove(entries[kBlockSlots + 3].get()));
    EXPECT_FALSE(queue.Remove(entries[5].get()));
    EXPECT_FALSE(queue.Remove(entries[0].get()));  // already removed
    int dummy;
    EXPECT_FALSE(queue.Remove(&dummy));
    std::vector<int64_t> expected;
    for (int64_t i = 0; i < int64_t(entries.size()); ++i) {
        if (i != 0 && i != kBlockSlots - 1 && i != kBlockSlots + 3) expected.push_back(i);
    }
    EXPECT_EQ(TakeAll(queue), expected);  // the stop entry comes out with its mark stripped
    EXPECT_FALSE(queue.Remove(entries[7].get()));  // taken
}

// DiscardAll from every kind of head: at the start of a block, within one,
// at its last slot, with the tail in the same block or laps ahead. What is
// appended afterwards is taken in order, and discarded entries are gone.
TEST(PoolQueue, DiscardAllDiscardsWhatIsQueuedAndTheQueueGoesOn) {
    struct Case {
        int taken_first;
        int queued;  // after those takes
    };
    const Case cases[] = {
        {0, 1}, {0, kBlockSlots}, {5, 10}, {kBlockSlots - 1, 1}, {kBlockSlots - 1, 2 * kBlockSlots},
        {kBlockSlots, 3 * kBlockSlots + 1}, {10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "taken first " << c.taken_first << " queued " << c.queued);
        PoolQueue queue;
        auto kept = MakeEntries(c.taken_first);
        for (auto& entry : kept) ASSERT_TRUE(queue.Reserve() && queue.Append(entry.get(), false));
        EXPECT_EQ(TakeAll(queue), Range(0, c.taken_first));

        std::vector<std::atomic<int>> destroyed(c.queued);
        for (int i = 0; i < c.queued; ++i) {
            TaskEntry* entry = quorvex::NewTaskEntry(new TagTask(i, &destroyed));
            ASSERT_NE(entry, nullptr);
            ASSERT_TRUE(queue.Reserve() && queue.Append(entry, false));
        }
        queue.DiscardAll();
        EXPECT_TRUE(queue.Empty());
        for (int i = 0; i < c.queued; ++i) EXPECT_EQ(destroyed[i].load(), 1) << i;
        EXPECT_EQ(queue.Take(), nullptr);

        auto after = MakeEntries(kBlockSlots + 2);
        for (auto& entry : after) ASSERT_TRUE(queue.Reserve() && queue.Append(entry.get(), false));
        EXPECT_EQ(TakeAll(queue), Range(0, kBlockSlots + 2));
    }
}

// Producers and consumers at once, with an owner that discards everything
// now and then under its lock, as ClearTask does: every entry is taken or
// discarded exactly once, and each consumer sees each producer's entries in
// posting order.
TEST(PoolQueue, ConcurrentProducersConsumersAndDiscardsAccountForEveryEntry) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 20000;
    constexpr int kTotal = kProducers * kPerProducer;
    PoolQueue queue;
    std::mutex owner_lock;
    std::vector<std::atomic<int>> destroyed(kTotal);
    std::vector<std::atomic<int>> taken(kTotal);
    std::atomic<int> producers_done{0};
    std::atomic<bool> order_kept{true};
    std::atomic<bool> append_failed{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                TaskEntry* entry = quorvex::NewTaskEntry(new TagTask(p * kPerProducer + i, &destroyed));
                if (entry == nullptr || !queue.Reserve() || !queue.Append(entry, false)) {
                    append_failed = true;
                    return;
                }
            }
            producers_done.fetch_add(1);
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            int last[kProducers];
            for (int& seen : last) seen = -1;
            for (;;) {
                TaskEntry* entry = queue.Take();
                if (entry == nullptr) {
                    if (append_failed || (producers_done.load() == kProducers && queue.Empty())) return;
                    std::this_thread::yield();
                    continue;
                }
                const int tag = static_cast<TagTask*>(entry->task)->tag();
                taken[tag].fetch_add(1);
                const int producer = tag / kPerProducer;
                if (tag <= last[producer]) order_kept = false;
                last[producer] = tag;
                quorvex::DisposeTaskEntry(entry);
                quorvex::ReleaseTaskEntry(entry);
            }
        });
    }
    threads.emplace_back([&] {
        while (producers_done.load() < kProducers && !append_failed) {
            {
                std::lock_guard<std::mutex> guard(owner_lock);
                queue.DiscardAll();
            }
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads) thread.join();
    ASSERT_FALSE(append_failed);
    EXPECT_TRUE(queue.Empty());
    EXPECT_TRUE(order_kept);
    int discarded = 0;
    for (int tag = 0; tag < kTotal; ++tag) {
        ASSERT_EQ(destroyed[tag].load(), 1) << tag;
        ASSERT_LE(taken[tag].load(), 1) << tag;
        if (taken[tag].load() == 0) ++discarded;
    }
    RecordProperty("discarded", discarded);
}

}  // namespace
