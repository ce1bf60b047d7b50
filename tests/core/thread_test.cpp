// Thread: start, join, restart and the thread-creation failure.
#include <gtest/gtest.h>

#include <thread>

#include "quorvex.h"
#include "test_support.h"

namespace {

class CountingThread : public quorvex::Thread {
public:
    ~CountingThread() override { Wait(); }
    void Run() override {
        runs++;
        thread_ids.push_back(std::this_thread::get_id());
        if (hold != nullptr) hold->Wait();
        if (done != nullptr) done->Open();
    }
    std::atomic<int> runs{0};
    std::vector<std::thread::id> thread_ids;  // written by the body, read after Wait
    qt::Gate* hold = nullptr;
    qt::Gate* done = nullptr;
};

TEST(Thread, StartTwiceRunsTheBodyOnce) {
    qt::Gate hold;
    CountingThread thread;
    thread.hold = &hold;
    EXPECT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Start());  // recorded already: nothing new
    hold.Open();
    thread.Wait();
    EXPECT_EQ(thread.runs, 1);
    EXPECT_NE(thread.thread_ids.at(0), std::this_thread::get_id());
}

TEST(Thread, StartBeforeWaitStartsNothingAndStartAfterWaitRunsAgain) {
    CountingThread thread;
    qt::Gate ran;
    thread.done = &ran;
    ASSERT_TRUE(thread.Start());
    ran.Wait();                   // the body has run; the thread is not joined
    EXPECT_TRUE(thread.Start());  // still recorded: starts nothing
    thread.Wait();
    EXPECT_EQ(thread.runs, 1);

    ASSERT_TRUE(thread.Start());  // after Wait: a new thread runs the body again
    thread.Wait();
    EXPECT_EQ(thread.runs, 2);
    EXPECT_NE(thread.thread_ids[0], std::this_thread::get_id());
}

TEST(Thread, WaitWithoutThreadReturnsAtOnce) {
    CountingThread thread;
    thread.Wait();
    thread.Wait();
    EXPECT_EQ(thread.runs, 0);
}

TEST(Thread, CreationFailureIsLoggedAndALaterStartTriesAgain) {
    qt::LogCapture log;
    CountingThread thread;
    {
        qt::FailGuard guard(quorvex::fault::kThreadCreate, 1, 11);
        EXPECT_FALSE(thread.Start());
    }
    EXPECT_EQ(log.Messages(), std::vector<std::string>{qt::Expected(
                                  ".\\basethread", 59, "quorvex::ThreadImpl::Start",
                                  "<ThreadImpl CreateThread failed 11>")});
    EXPECT_TRUE(thread.Start());
    thread.Wait();
    EXPECT_EQ(thread.runs, 1);
}

TEST(Thread, ImplAllocationFailureGivesAnInertThread) {
    qt::LogCapture log;
    qt::FailAllocations(0);
    auto* thread = new (std::nothrow) CountingThread;  // the object itself is allocation 0
    qt::StopFailingAllocations();
    EXPECT_EQ(thread, nullptr);

    qt::FailAllocations(0);
    CountingThread inert;  // on the stack: its ThreadImpl is allocation 0
    qt::StopFailingAllocations();
    EXPECT_FALSE(inert.Start());
    inert.Wait();
    EXPECT_EQ(inert.runs, 0);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{qt::Expected(".\\quorvex", 26, "quorvex::Thread::Thread",
                                                                    "<new ThreadImpl failed>")});
}

TEST(Thread, DestroyingAnUnjoinedFinishedThreadJoinsIt) {
    auto* thread = new CountingThread;
    ASSERT_TRUE(thread->Start());
    delete thread;  // the deriving destructor waits; the base joins nothing more
}

}  // namespace
