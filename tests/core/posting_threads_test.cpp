// Posting threads that come and go: each thread's posts get their entries
// wherever it allocates from (a place of its own while it lives, or one
// shared with other threads), and whichever it is, every task runs once, in
// the order of its poster, also when threads end with their tasks still
// queued and new threads take their places, and when a thread posts from a
// destructor that runs as it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "quorvex.h"
#include "test_support.h"

using qt::FnTask;
using qt::Gate;
using qt::Sequence;
using quorvex::ThreadLoop;

namespace {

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

// A thread posts, then posts again from a destructor of one of its
// thread-local objects, which runs as the thread ends, after the thread has
// given up whatever it allocated from.
TEST_F(PostingThreadsTest, APostFromADestructorOfAnEndingThreadRuns) {
    struct PostAtExit {
        PostingThreadsTest* test = nullptr;
        PostAtExit() = default;
        ~PostAtExit() {
            if (test != nullptr) test->loop->PostTask(test->Appender(2), false);
        }
    };
    ASSERT_TRUE(loop->Start());
    for (int round = 0; round < 10; ++round) {
        std::thread poster([this] {
            // Constructed before the first post: destroyed after what that
            // post set up for the thread.
            thread_local PostAtExit at_exit;
            at_exit.test = this;
            loop->PostTask(Appender(1), false);
        });
        poster.join();
    }
    loop->Wait(false);
    std::vector<int> expected;
    for (int round = 0; round < 10; ++round) {
        expected.push_back(1);
        expected.push_back(2);
    }
    EXPECT_EQ(sequence.Values(), expected);
}

}  // namespace
