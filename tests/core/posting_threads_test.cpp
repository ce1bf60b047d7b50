// Posting threads that come and go. Where a thread's end can give it back,
// each living thread allocates its entries from a shard of its own (a place,
// the same in every cache) as long as one is free, and the threads beyond
// share one; its end gives the place back to the next thread. Whichever it
// is, every task runs once, in the order of its poster, also when threads end
// with their tasks still queued and new threads take their places, when a
// cache goes while a thread that allocated from it lives on, and when a
// thread posts while it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "platform/thread_exit.h"
#include "quorvex.h"
#include "task_entry.h"
#include "task_entry_cache.h"
#include "test_support.h"

using qt::FnTask;
using qt::Gate;
using qt::Sequence;
using quorvex::TaskEntry;
using quorvex::TaskEntryCache;
using quorvex::TaskEntryShard;
using quorvex::ThreadLoop;

namespace {

quorvex::Task* const kSomeTask = reinterpret_cast<quorvex::Task*>(0x10);

// The shard the calling thread's next entry of `cache` comes from.
const TaskEntryShard* ShardOfNextEntry(TaskEntryCache& cache) {
    TaskEntry* entry = cache.NewEntry(kSomeTask);
    EXPECT_NE(entry, nullptr);
    if (entry == nullptr) return nullptr;
    const quorvex::TaskEntryBlock* block = quorvex::BlockOf(entry);
    EXPECT_NE(block, nullptr) << "a post with a cache to itself allocated its entry alone";
    const TaskEntryShard* shard = block != nullptr ? block->home : nullptr;
    quorvex::ReleaseTaskEntry(entry);
    return shard;
}

// A thread that allocates from `cache` once, then waits until told to end.
class LivingPoster {
public:
    explicit LivingPoster(TaskEntryCache& cache)
        : thread_([this, &cache] {
              shard_ = ShardOfNextEntry(cache);
              allocated_.Open();
              end_.Wait();
          }) {
        allocated_.Wait();
    }
    ~LivingPoster() {
        end_.Open();
        thread_.join();
    }
    const TaskEntryShard* shard() const { return shard_; }

private:
    const TaskEntryShard* shard_ = nullptr;
    Gate allocated_;
    Gate end_;
    std::thread thread_;
};

const TaskEntryShard* ShardOfANewThread(TaskEntryCache& cache) {
    const TaskEntryShard* shard = nullptr;
    std::thread([&] { shard = ShardOfNextEntry(cache); }).join();
    return shard;
}

// The process holds no other posting thread here: the main thread and five
// living threads leave one place of the seven free.
TEST(EntryCachePlaces, EachLivingThreadAllocatesFromAShardOfItsOwnUntilItsEndGivesItBack) {
    if (!quorvex::platform::kThreadExitHook) GTEST_SKIP() << "threads share the shards round robin here";
    TaskEntryCache cache;
    std::set<const TaskEntryShard*> owned{ShardOfNextEntry(cache)};
    std::vector<std::unique_ptr<LivingPoster>> living;
    for (int i = 0; i < 5; ++i) {
        living.emplace_back(new LivingPoster(cache));
        EXPECT_TRUE(owned.insert(living.back()->shard()).second) << "living thread " << i << " met another's shard";
    }
    // One thread after another: each gets the one free place, which the
    // end of the one before gave back.
    const TaskEntryShard* free_place = ShardOfANewThread(cache);
    EXPECT_EQ(owned.count(free_place), 0u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ShardOfANewThread(cache), free_place) << "thread " << i << " did not get the place given back";
    }
    // The last place, then the threads beyond it share one other shard.
    living.emplace_back(new LivingPoster(cache));
    EXPECT_EQ(living.back()->shard(), free_place);
    owned.insert(free_place);
    living.emplace_back(new LivingPoster(cache));
    const TaskEntryShard* shared = living.back()->shard();
    EXPECT_EQ(owned.count(shared), 0u);
    living.emplace_back(new LivingPoster(cache));
    EXPECT_EQ(living.back()->shard(), shared);
}

// Entries outlive the thread that allocated them, and a thread outlives a
// cache it allocated from: the next owner of its place carves on in the
// shards it left, and the thread's next cache starts afresh (ASan and
// valgrind check that nothing leaks and nothing is touched after its end).
TEST(EntryCachePlaces, EntriesOutliveTheirThreadAndAThreadOutlivesItsCache) {
    std::unique_ptr<TaskEntryCache> cache(new TaskEntryCache);
    std::vector<TaskEntry*> entries;
    for (int t = 0; t < 12; ++t) {
        std::thread([&] {
            for (int i = 0; i < 40; ++i) entries.push_back(cache->NewEntry(kSomeTask));
        }).join();
    }
    for (TaskEntry* entry : entries) {
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->task, kSomeTask);
    }
    EXPECT_EQ(std::set<TaskEntry*>(entries.begin(), entries.end()).size(), entries.size()) << "an entry handed out twice";
    for (TaskEntry* entry : entries) quorvex::ReleaseTaskEntry(entry);

    Gate first_done, cache_gone, second_done;
    std::unique_ptr<TaskEntryCache> next(new TaskEntryCache);
    std::thread outliving([&] {
        for (int i = 0; i < 100; ++i) quorvex::ReleaseTaskEntry(cache->NewEntry(kSomeTask));
        first_done.Open();
        cache_gone.Wait();
        for (int i = 0; i < 100; ++i) quorvex::ReleaseTaskEntry(next->NewEntry(kSomeTask));
        second_done.Open();
    });
    first_done.Wait();
    cache.reset();
    cache_gone.Open();
    second_done.Wait();
    outliving.join();
}

class PostingThreadsTest : public ::testing::Test {
public:
    void TearDown() override {
        loop.reset();
        EXPECT_TRUE(counters.AllEnded()) << "created " << counters.created << ", executed " << counters.executed
                                         << ", destroyed " << counters.destroyed << ", unrun "
                                         << counters.destroyed_unrun;
    }

    FnTask* Appender(int value) {
        return new FnTask(&counters, [this, value] { sequence.Add(value); });
    }

    qt::TaskCounters counters;
    Sequence sequence;
    std::unique_ptr<ThreadLoop> loop{new ThreadLoop};
};

// While a blocker holds the loop, threads one after another post and end
// (each later one may take the place of an earlier one whose entries are
// still queued), then more threads than there are places post at once.
TEST_F(PostingThreadsTest, ThreadsThatComeAndGoWhileTheirTasksWaitKeepOrderAndCounts) {
    constexpr int kOneByOne = 20;
    constexpr int kAtOnce = 12;
    constexpr int kPosts = 3000;  // many blocks of entries per thread
    Gate entered, release;
    ASSERT_TRUE(loop->Start());
    loop->PostTask(new FnTask(&counters, [&] {
                       entered.Open();
                       release.Wait();
                   }),
                   false);
    entered.Wait();
    for (int t = 0; t < kOneByOne; ++t) {
        std::thread poster([&, t] {
            for (int i = 0; i < kPosts; ++i) loop->PostTask(Appender(t * kPosts + i), false);
        });
        poster.join();
    }
    std::vector<std::thread> posters;
    Gate start;
    for (int t = kOneByOne; t < kOneByOne + kAtOnce; ++t) {
        posters.emplace_back([&, t] {
            start.Wait();
            for (int i = 0; i < kPosts; ++i) loop->PostTask(Appender(t * kPosts + i), false);
        });
    }
    start.Open();
    for (std::thread& poster : posters) poster.join();
    EXPECT_EQ(loop->GetTaskCount(), unsigned((kOneByOne + kAtOnce) * kPosts));
    release.Open();
    loop->Wait(false);

    const std::vector<int> values = sequence.Values();
    ASSERT_EQ(values.size(), size_t((kOneByOne + kAtOnce) * kPosts));
    // The threads one after another: in posting order.
    for (int v = 0; v < kOneByOne * kPosts; ++v) ASSERT_EQ(values[size_t(v)], v);
    // The threads at once: each in its own order.
    std::vector<int> next(kOneByOne + kAtOnce, 0);
    for (size_t k = size_t(kOneByOne * kPosts); k < values.size(); ++k) {
        const int thread = values[k] / kPosts;
        ASSERT_GE(thread, kOneByOne);
        ASSERT_EQ(values[k] % kPosts, next[size_t(thread)]) << "thread " << thread;
        ++next[size_t(thread)];
    }
}

#if defined(__linux__)
// The test's own call at a thread's end, made after the library's (a key
// made later runs its destructor later), so its post comes after the thread
// gave its place back.
struct PostAtKeyDestructor {
    pthread_key_t key;
    bool made = pthread_key_create(&key, &Post) == 0;
    static void Post(void* value) {
        auto* test = static_cast<std::pair<ThreadLoop*, FnTask*>*>(value);
        test->first->PostTask(test->second, false);
    }
    ~PostAtKeyDestructor() {
        if (made) pthread_key_delete(key);
    }
};
#endif

// A thread posts, then posts again from a destructor of one of its
// thread-local objects as it ends (while its place is still its own), and
// where the test can, once more after its place was given back.
TEST_F(PostingThreadsTest, APostFromTheEndOfAThreadRuns) {
#if defined(_WIN32)
    GTEST_SKIP() << "MinGW runs a thread's thread-local destructors after its thread-local storage is gone";
#else
    struct PostAtExit {
        PostingThreadsTest* test = nullptr;
        ~PostAtExit() {
            if (test != nullptr) test->loop->PostTask(test->Appender(2), false);
        }
    };
    ASSERT_TRUE(loop->Start());
    // The library makes its call at a thread's end at the first post.
    loop->PostTask(Appender(0), false);
    PostAtKeyDestructor late;
    ASSERT_TRUE(late.made);
    std::vector<std::pair<ThreadLoop*, FnTask*>> late_posts;
    late_posts.reserve(10);
    for (int round = 0; round < 10; ++round) late_posts.emplace_back(loop.get(), Appender(3));
    for (int round = 0; round < 10; ++round) {
        std::thread poster([this, &late, &late_posts, round] {
            thread_local PostAtExit at_exit;
            at_exit.test = this;
            loop->PostTask(Appender(1), false);
            pthread_setspecific(late.key, &late_posts[size_t(round)]);
        });
        poster.join();
    }
    loop->Wait(false);
    std::vector<int> expected{0};
    for (int round = 0; round < 10; ++round) {
        expected.push_back(1);
        expected.push_back(2);
        expected.push_back(3);
    }
    EXPECT_EQ(sequence.Values(), expected);
#endif
}

}  // namespace
