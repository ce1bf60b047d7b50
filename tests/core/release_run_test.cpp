// A loop thread's run of releases: consecutive entries of one block are
// counted off together, the block goes back to its shard only once every
// held-back release is counted off, and an entry allocated alone is freed
// at once.
#include <gtest/gtest.h>

#include <vector>

#include "quorvex.h"
#include "task_entry.h"
#include "task_entry_cache.h"
#include "test_support.h"

namespace {

using quorvex::ReleaseRun;
using quorvex::TaskEntry;
using quorvex::TaskEntryBlock;
using quorvex::TaskEntryCache;

quorvex::Task* const kSomeTask = reinterpret_cast<quorvex::Task*>(0x10);
constexpr int kNever = 1 << 30;

// `entries` has room for them: the only allocations are the cache's.
void Carve(TaskEntryCache& cache, int count, std::vector<TaskEntry*>& entries) {
    for (int i = 0; i < count; ++i) entries.push_back(cache.NewEntry(kSomeTask));
}

TEST(ReleaseRun, ABlockIsHandedOutAgainOnlyOnceItsHeldBackReleasesAreCountedOff) {
    TaskEntryCache cache;
    ReleaseRun run;
    std::vector<TaskEntry*> first;
    std::vector<TaskEntry*> second;
    std::vector<TaskEntry*> again;
    first.reserve(TaskEntryBlock::kEntries);
    second.reserve(TaskEntryBlock::kEntries);
    again.reserve(2 * TaskEntryBlock::kEntries);
    Carve(cache, TaskEntryBlock::kEntries, first);
    for (TaskEntry* entry : first) run.Add(entry);
    {
        qt::AllocFailGuard count_only(kNever);
        Carve(cache, TaskEntryBlock::kEntries, second);
        EXPECT_EQ(qt::AllocationsSeen(), 1) << "the first block came back before its releases were counted off";
    }
    run.Flush();
    for (TaskEntry* entry : second) quorvex::ReleaseTaskEntry(entry);
    {
        qt::AllocFailGuard count_only(kNever);
        Carve(cache, 2 * TaskEntryBlock::kEntries, again);
        EXPECT_EQ(qt::AllocationsSeen(), 0) << "a flushed block was not handed out again";
        for (TaskEntry* entry : again) run.Add(entry);
    }
    // Entries of two blocks in turn: each change of block counts the run
    // before it off; the destructor counts off the last one.
}

TEST(ReleaseRun, AnEntryAllocatedAloneIsFreedAtOnce) {
    TaskEntryCache cache;
    ReleaseRun run;
    TaskEntry* carved = cache.NewEntry(kSomeTask);
    run.Add(quorvex::NewTaskEntry(kSomeTask));  // freed here; ASan reports a leak otherwise
    run.Add(carved);
    run.Flush();
}

}  // namespace
