// The I/O loop itself, on both platforms: its pass and wake-ups (merged wake
// requests, bursts, the heartbeat), completions without handler, the port
// it got, restarts, start calls after a stop, and the failure paths with
// their records (failed wake posts, a pump that cannot be allocated).
#include "io_test_support.h"

namespace {

using namespace io_test;

// ---- the I/O loop's pass, wake-ups and failure paths ------------------------------

#if defined(_WIN32)
constexpr unsigned long kSecondAssociation = 87;  // ERROR_INVALID_PARAMETER
#else
constexpr unsigned long kSecondAssociation = EINVAL;
#endif

const char kWakeTrace[] = "CLoopPumpForIO return";

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

std::string Record(int line, const char* function, const std::string& message) {
    return qt::Expected(".\\LoopPump", line, function, message);
}

// Appends its own label to a shared sequence for every completion.
class OrderedHandler : public ThreadLoopForIO::IOHandler {
public:
    explicit OrderedHandler(qt::Sequence* sequence) : sequence_(sequence) {}
    void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped*, unsigned long, unsigned long) override {
        sequence_->Add(99);
        done.Open();
    }
    qt::Gate done;

private:
    qt::Sequence* sequence_;
};

class IoLoopTest : public IoTest {
protected:
    qt::FnTask* Task(std::function<void()> body = nullptr) { return new qt::FnTask(&counters_, std::move(body)); }
    qt::FnTask* Blocker(qt::Gate* entered, qt::Gate* release) {
        return Task([entered, release] {
            entered->Open();
            release->Wait();
        });
    }
    void* File() {
        void* file = TemporaryFile();
        handles_.push_back(file);
        return file;
    }
    qt::TaskCounters counters_;
    qt::Sequence sequence_;
};

// A burst of posts while the loop is busy costs at most one wake packet:
// every other post of the burst prints the trace line instead.
TEST_F(IoLoopTest, WakeRequestsMergeWhileTheLoopIsBusy) {
    qt::Gate entered, release;
    loop_.PostTask(Blocker(&entered, &release), false);
    entered.Wait();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6; ++i) loop_.PostTask(Task(), false);
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    const size_t traces = CountOf(printed, kWakeTrace);
    EXPECT_GE(traces, 5u);  // one post of the burst may post the packet
    EXPECT_LE(traces, 6u);  // or the blocker's own packet was still pending
    release.Open();
    loop_.PostTask(Task(), true);
    EXPECT_EQ(counters_.executed, 8);
}

// With the trace line off a merged wake-up has no effect, and a post onto
// entries that the loop has yet to take does not reach the pump at all: of
// a burst to a busy loop only the first post tries to post a wake packet
// (here every try fails, and each writes its record).
TEST_F(IoLoopTest, WithTheTraceLineOffABurstToABusyLoopTriesOneWakePacket) {
    qt::LogCapture log;
    qt::Gate entered, release, queued;
    // An idle task runs only in a pass that dequeued nothing. Posted from
    // the loop thread once the wake packet of the task that posts it is in
    // the port (the post that sent it has returned), it runs after that
    // packet was dequeued: no wake-up is pending while it blocks the loop.
    // (Posted from this thread, it could run while its own wake packet was
    // still on its way, which then left the wake-up pending.)
    loop_.PostTask(Task([&] {
                       queued.Wait();
                       loop_.PostIdleTask(Blocker(&entered, &release));
                   }),
                   false);
    queued.Open();
    entered.Wait();
    quorvex::SetIOTraceLine(false);
    {
        qt::FailGuard guard(quorvex::fault::kPortPost, 100, 4321);
        for (int i = 0; i < 6; ++i) loop_.PostTask(Task(), false);
    }
    quorvex::SetIOTraceLine(true);
    release.Open();
    loop_.PostTask(Task(), true);
    EXPECT_EQ(counters_.executed, 9);
    const std::string failed =
        Record(206, "CLoopPumpForIO::ScheduleTask", "<ScheduleTask PostQueuedCompletionStatus failed 4321>");
    EXPECT_EQ(log.Messages(), std::vector<std::string>{failed});
}

// No wake-up is lost between posters and a loop that goes to sleep between
// bursts (after a spin, or at once), whatever the interleaving: every burst
// runs well within the heartbeat, the latest moment a lost wake-up would be
// noticed at (the loop's sleep after a lost wake-up lasts a whole
// heartbeat).
TEST_F(IoLoopTest, BurstsOfManyPostersToASleepingLoopRunWithoutTheHeartbeat) {
    constexpr int kPosters = 8;
    constexpr int kBursts = 60;
    static constexpr auto kWithin = std::chrono::milliseconds(700);  // the heartbeat is one second
    quorvex::SetIOTraceLine(false);
    std::atomic<int> late{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([this, p, &late] {
            for (int burst = 0; burst < kBursts; ++burst) {
                // Pauses of none, shorter than the loop's spin and longer
                // than it: the posts meet a loop that works, spins or sleeps.
                const int pause[] = {0, 5, 50, 400, 2000};
                std::this_thread::sleep_for(std::chrono::microseconds(pause[(burst + p) % 5]));
                qt::Gate ran;
                const int size = 1 + (burst + p) % 4;
                for (int i = 1; i < size; ++i) loop_.PostTask(Task(), false);
                loop_.PostTask(Task([&ran] { ran.Open(); }), false);
                if (!ran.WaitFor(kWithin)) {
                    late.fetch_add(1);
                    ran.Wait();
                }
            }
        });
    }
    for (std::thread& poster : posters) poster.join();
    quorvex::SetIOTraceLine(true);
    EXPECT_EQ(late.load(), 0);
}

// A completion that arrives while ordinary tasks wait is dispatched only in a
// pass that found no ordinary task.
TEST_F(IoLoopTest, CompletionsWaitForImmediateWork) {
    OrderedHandler handler(&sequence_);
    ThreadLoopForIO::IOContext context{&handler};
    void* file = File();
    loop_.RegisterIOHandle(file, &context);
    qt::Gate entered, release;
    loop_.PostTask(Blocker(&entered, &release), false);
    entered.Wait();
    Overlapped write = {};
    const char data[] = "abcd";
    ASSERT_EQ(io::StartWrite(file, data, 4, &write), 0u);
    for (int i = 1; i <= 3; ++i) loop_.PostTask(Task([this, i] { sequence_.Add(i); }), false);
    release.Open();
    ASSERT_TRUE(handler.done.WaitFor(kCompletionLimit));
    EXPECT_EQ(sequence_.Values(), (std::vector<int>{1, 2, 3, 99}));
}

// Completions whose context has no handler, or that carry no context, are
// consumed without a call; the loop goes on.
TEST_F(IoLoopTest, CompletionsWithoutHandlerOrContextAreConsumed) {
    ThreadLoopForIO::IOContext without_handler{nullptr};
    void* first = File();
    void* second = File();
    loop_.RegisterIOHandle(first, &without_handler);
    loop_.RegisterIOHandle(second, nullptr);
    Overlapped a = {}, b = {};
    const char data[] = "xy";
    ASSERT_EQ(io::StartWrite(first, data, 2, &a), 0u);
    ASSERT_EQ(io::StartWrite(second, data, 2, &b), 0u);
    // Then an operation whose completion is seen: the loop passed the others.
    void* third = Registered(File());
    Overlapped c = {};
    ASSERT_EQ(io::StartWrite(third, data, 2, &c), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&c, &done));
    loop_.PostTask(Task(), true);
    EXPECT_EQ(collector_.Count(), 1u);
}

// Without a due time an idle I/O loop passes once a second, and otherwise sleeps.
TEST(IoPump, IdleLoopPassesOnceASecond) {
    class Passes : public CLoopPump::Delegate {
    public:
        bool RunImmediateTask() override {
            if (++passes == 3) third.Open();
            return false;
        }
        bool RunDelayedTask(int64_t* next_due) override {
            *next_due = 0;
            return false;
        }
        bool RunIdleTask() override { return false; }
        std::atomic<int> passes{0};
        qt::Gate third;
    } delegate;
    CLoopPump* pump = new CLoopPumpForIO;
    const int64_t start = OVX_TimeNow();
    std::thread loop([&] { pump->Run(&delegate); });
    ASSERT_TRUE(delegate.third.WaitFor(std::chrono::seconds(30)));
    const int64_t elapsed = OVX_TimeNow() - start;
    pump->Stop(true);
    loop.join();
    pump->Release();
    EXPECT_GE(elapsed, 1990 * 1000);  // two full one-second sleeps
    EXPECT_LT(elapsed, 20 * 1000 * 1000);
}

// A drain stop ends with the task queues: operations still in flight are
// not dispatched by this loop.
TEST_F(IoLoopTest, DrainStopLeavesInFlightOperationsUndispatched) {
    sockaddr_in address;
    void* listener = Registered(Bound(true, &address));
    io::AcceptRequest accept = {};
    ASSERT_EQ(io::StartAccept(listener, &accept), 0u);  // nobody connects
    loop_.PostTask(Task(), false);
    loop_.Wait(false);
    EXPECT_EQ(counters_.executed, 1);
    EXPECT_EQ(collector_.Count(), 0u);
}

TEST_F(IoLoopTest, RegisteringBeforeStartOrTwiceWritesOnlyTheSecondAssociationsRecord) {
    qt::LogCapture log;
    ThreadLoopForIO idle;
    void* file = File();
    idle.RegisterIOHandle(file, &context_);  // not started: nothing at all
    EXPECT_TRUE(log.Messages().empty());
    loop_.RegisterIOHandle(file, &context_);
    ASSERT_TRUE(idle.Start());
    idle.RegisterIOHandle(file, &context_);  // already bound to loop_'s port
    idle.Wait(false);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{Record(224, "CLoopPumpForIO::RegisterIOHandler",
                                              "<RegisterIOHandler CreateIoCompletionPort failed " +
                                                  std::to_string(kSecondAssociation) + ">")});
}

// After a restart the loop has a new port; handles of the earlier run stay
// bound to the old one.
// The backend a loop got: none before its first Start, then its port's kind,
// which on Linux follows QUORVEX_PORT_BACKEND (both runs of the suite).
TEST(IoPortBackend, TellsWhichPortTheLoopGot) {
    ThreadLoopForIO loop;
    EXPECT_EQ(io::GetPortBackend(&loop), io::kNoPort);
    EXPECT_EQ(io::GetPortBackend(nullptr), io::kNoPort);
    ASSERT_TRUE(loop.Start());
    const io::PortBackend backend = io::GetPortBackend(&loop);
    std::cout << "[ backend  ] " << io::PortBackendName(backend) << std::endl;
#if defined(_WIN32)
    EXPECT_EQ(backend, io::kWin32Port);
#else
    const char* setting = std::getenv("QUORVEX_PORT_BACKEND");
    if (setting != nullptr && std::string(setting) == "epoll") {
        EXPECT_EQ(backend, io::kEpollPort);
    } else {
        EXPECT_TRUE(backend == io::kIoUringPort || backend == io::kEpollPort) << backend;
    }
#endif
    loop.Wait(false);
    EXPECT_EQ(io::GetPortBackend(&loop), backend) << "the last run's port, until the next Start";
    EXPECT_STREQ(io::PortBackendName(io::kNoPort), "none");
    EXPECT_STREQ(io::PortBackendName(io::kEpollPort), "epoll");
}

TEST_F(IoLoopTest, RestartGivesANewPort) {
    qt::LogCapture log;
    void* file = Registered(File());
    loop_.Wait(false);
    ASSERT_TRUE(loop_.Start());
    loop_.RegisterIOHandle(file, &context_);
    EXPECT_EQ(log.Messages().size(), 1u);
    void* fresh = Registered(File());  // a new handle works on the new port
    Overlapped write = {};
    ASSERT_EQ(io::StartWrite(fresh, "z", 1, &write), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&write, &done));
    EXPECT_EQ(done.bytes, 1u);
    EXPECT_EQ(log.Messages().size(), 1u);
}

// A discarded task's destructor runs under the loop's queue lock; it may
// still register a handle, since registration takes none of the loop's
// locks. The registration holds: a write on the handle completes here.
TEST_F(IoLoopTest, ADiscardedTasksDestructorMayRegisterAHandle) {
    class RegistersWhenDestroyed : public qt::FnTask {
    public:
        RegistersWhenDestroyed(qt::TaskCounters* counters, ThreadLoopForIO* loop, void* handle,
                               ThreadLoopForIO::IOContext* context)
            : FnTask(counters), loop_(loop), handle_(handle), context_(context) {}
        ~RegistersWhenDestroyed() override { loop_->RegisterIOHandle(handle_, context_); }

    private:
        ThreadLoopForIO* loop_;
        void* handle_;
        ThreadLoopForIO::IOContext* context_;
    };
    void* file = File();
    qt::Gate entered, release;
    loop_.PostTask(Blocker(&entered, &release), false);
    entered.Wait();  // the loop thread is busy: the next task stays queued
    loop_.PostTask(new RegistersWhenDestroyed(&counters_, &loop_, file, &context_), false);
    loop_.ClearTask();
    EXPECT_EQ(counters_.destroyed_unrun, 1);
    release.Open();
    Overlapped write = {};
    ASSERT_EQ(io::StartWrite(file, "r", 1, &write), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&write, &done));
    EXPECT_EQ(done.bytes, 1u);
    EXPECT_EQ(done.context, &context_);
}

// Once the loop has stopped, a start call on a handle registered with it
// can no longer lead to a dispatched completion. Linux refuses it at once;
// Windows starts it, and its completion goes to the stopped loop's port,
// where nothing dispatches it, neither now nor after a restart.
#if defined(_WIN32)
constexpr unsigned long kStartAfterStop = 0;
#else
constexpr unsigned long kStartAfterStop = ESHUTDOWN;
#endif

TEST_F(IoLoopTest, StartCallsAfterTheLoopStoppedAreNeverDispatched) {
    sockaddr_in address;
    void* listener = Registered(Bound(true, &address));
    void* file = Registered(File());
    void* client = Registered(Socket());
    char buffer[4] = {'a', 'b', 'c', 'd'};
    Overlapped before = {};
    ASSERT_EQ(io::StartWrite(file, buffer, sizeof buffer, &before), 0u);  // so that the read finds data
    Completion done;
    ASSERT_TRUE(collector_.Await(&before, &done));
    loop_.Wait(false);
    Overlapped read = {}, write = {}, connect = {};
    write.Offset = sizeof buffer;
    io::AcceptRequest accept = {};
    struct Case {
        const char* what;
        unsigned long got;
    } const cases[] = {
        {"write", io::StartWrite(file, buffer, sizeof buffer, &write)},
        {"read", io::StartRead(file, buffer, sizeof buffer, &read)},
        {"accept", io::StartAccept(listener, &accept)},
        {"connect", io::StartConnect(client, &address, sizeof address, &connect)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, kStartAfterStop) << c.what;
    // A restarted loop has a new port: it dispatches what its own handles
    // start, and nothing of the earlier handles.
    ASSERT_TRUE(loop_.Start());
    void* fresh = Registered(File());
    Overlapped marker = {};
    ASSERT_EQ(io::StartWrite(fresh, "m", 1, &marker), 0u);
    ASSERT_TRUE(collector_.Await(&marker, &done));
    loop_.PostTask(Task(), true);
    EXPECT_EQ(collector_.Count(), 2u);
    // Closing the listener ends an accept that was started; its completion is
    // never dispatched, so FinishAccept with a failure releases what the
    // start call prepared (Windows; on Linux there is nothing to release).
    io::Close(listener);
    handles_.erase(handles_.begin());
    EXPECT_EQ(io::FinishAccept(&accept, kAborted), nullptr);
}

// A loop whose thread did not start never dispatches: its start calls say so
// at once, as after a run (Windows cannot refuse them: they start, and
// nothing dispatches them). A later Start gives the loop a new port, which
// dispatches what its own handles start.
TEST_F(IoLoopTest, StartCallsOfALoopWhoseThreadDidNotStartAreRefused) {
    qt::LogCapture log;
    ThreadLoopForIO loop;
    {
        qt::FailGuard guard(quorvex::fault::kThreadCreate, 1, 11);
        ASSERT_FALSE(loop.Start());
    }
    EXPECT_EQ(log.Messages().size(), 2u);  // the failed thread, the failed start
    void* file = File();
    loop.RegisterIOHandle(file, &context_);
    char buffer[4] = {'a', 'b', 'c', 'd'};
    Overlapped write = {};
    EXPECT_EQ(io::StartWrite(file, buffer, sizeof buffer, &write), kStartAfterStop);
    ASSERT_TRUE(loop.Start());
    void* fresh = File();
    loop.RegisterIOHandle(fresh, &context_);
    Overlapped marker = {};
    ASSERT_EQ(io::StartWrite(fresh, "m", 1, &marker), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&marker, &done));
    loop.PostTask(Task(), true);
    EXPECT_EQ(collector_.Count(), 1u);
    loop.Wait(false);
}

// Without a port the loop still runs its tasks (never sleeping) and obeys
// both stops; the first wake-up fails with its record, later ones only trace.
TEST_F(IoLoopTest, LoopWithoutPortRunsTasksAndStops) {
    for (bool discard : {false, true}) {
        qt::LogCapture log;
        ThreadLoopForIO loop;
        {
            qt::FailGuard guard(quorvex::fault::kPortCreate, 1, 1234);
            ASSERT_TRUE(loop.Start());
        }
        loop.RegisterIOHandle(File(), &context_);  // no port: nothing, no record
        testing::internal::CaptureStdout();
        loop.PostTask(Task(), true);
        loop.PostTask(Task(), false);
        std::fflush(stdout);
        EXPECT_EQ(CountOf(testing::internal::GetCapturedStdout(), kWakeTrace), 1u);
        loop.Wait(discard);
        const std::vector<std::string> messages = log.Messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], Record(86, "CLoopPumpForIO::CLoopPumpForIO",
                                      "<CLoopPumpForIO CreateIoCompletionPort failed 1234>"));
        EXPECT_EQ(messages[1], Record(206, "CLoopPumpForIO::ScheduleTask",
                                      "<ScheduleTask PostQueuedCompletionStatus failed " +
                                          std::to_string(kBadHandle) + ">"));
    }
    EXPECT_GE(counters_.executed, 3);
    EXPECT_TRUE(counters_.AllEnded());
}

// A wake packet that cannot be posted is recorded; the loop still runs the
// work, and later wake-ups post their packets again.
TEST_F(IoLoopTest, FailedWakePostIsRecordedAndTheLoopStillNoticesWork) {
    qt::LogCapture log;
    ThreadLoopForIO loop;
    ASSERT_TRUE(loop.Start());  // starting posts no wake packet
    {
        qt::FailGuard guard(quorvex::fault::kPortPost, 1, 4321);
        loop.PostTask(Task(), false);  // the first wake-up: its packet cannot be posted
    }
    loop.PostTask(Task(), true);
    loop.Wait(false);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{Record(206, "CLoopPumpForIO::ScheduleTask",
                                                              "<ScheduleTask PostQueuedCompletionStatus failed 4321>")});
    EXPECT_EQ(counters_.executed, 2);
}

// A failed wake packet leaves no wake pending: the next wake-up posts a
// packet of its own (and so prints no trace line) instead of merging into
// the failed one, which would leave it to the heartbeat. When that post
// fails too, it writes its own record, and the one after it wakes the loop.
TEST_F(IoLoopTest, AfterAFailedWakePostTheNextPostSendsItsOwnWakePacket) {
    const std::string failed =
        Record(206, "CLoopPumpForIO::ScheduleTask", "<ScheduleTask PostQueuedCompletionStatus failed 4321>");
    for (int failures : {1, 2}) {
        qt::LogCapture log;
        ThreadLoopForIO loop;
        ASSERT_TRUE(loop.Start());
        // An idle task runs only in a pass that dequeued nothing: no wake
        // packet is pending from here on.
        qt::Gate idle;
        loop.PostIdleTask(Task([&idle] { idle.Open(); }));
        idle.Wait();
        qt::Gate ran;
        testing::internal::CaptureStdout();
        {
            qt::FailGuard guard(quorvex::fault::kPortPost, failures, 4321);
            for (int i = 0; i < failures; ++i) loop.PostTask(Task(), false);
        }
        loop.PostTask(Task([&ran] { ran.Open(); }), false);
        std::fflush(stdout);
        EXPECT_EQ(CountOf(testing::internal::GetCapturedStdout(), kWakeTrace), 0u) << failures;
        EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(30)));
        loop.Wait(false);
        EXPECT_EQ(log.Messages(), std::vector<std::string>(size_t(failures), failed)) << failures;
    }
    EXPECT_EQ(counters_.executed, 2 + 3 + 2);
}

// While wake packets cannot be posted the loop may be asleep toward a due
// time an hour away (here of a task that ClearTask then discards): a post
// and the stop, whose packets fail as well, are still seen within the
// heartbeat.
TEST_F(IoLoopTest, WhileWakePostsFailPostsAndStopsAreSeenWithinTheHeartbeat) {
    constexpr int64_t kSeenWithinMs = 10 * 1000;  // the heartbeat is one second
    qt::LogCapture log;
    ThreadLoopForIO loop;
    ASSERT_TRUE(loop.Start());
    loop.PostDelayTask(Task(), 3600 * 1000);
    // An idle task runs only in a pass that dequeued nothing: the earlier
    // wake packet is gone, and the loop goes on to sleep toward the due time.
    qt::Gate idle;
    loop.PostIdleTask(Task([&idle] { idle.Open(); }));
    idle.Wait();
    {
        qt::FailGuard guard(quorvex::fault::kPortPost, 3, 4321);  // two posts and the stop
        loop.PostTask(Task(), false);
        qt::Gate ran;
        auto start = std::chrono::steady_clock::now();
        loop.PostTask(Task([&ran] { ran.Open(); }), false);
        EXPECT_TRUE(ran.WaitFor(std::chrono::milliseconds(kSeenWithinMs)));
        EXPECT_LT(qt::ElapsedMs(start), kSeenWithinMs);
        loop.ClearTask();
        start = std::chrono::steady_clock::now();
        loop.Wait(false);
        EXPECT_LT(qt::ElapsedMs(start), kSeenWithinMs);
    }
    const std::string failed =
        Record(206, "CLoopPumpForIO::ScheduleTask", "<ScheduleTask PostQueuedCompletionStatus failed 4321>");
    EXPECT_EQ(log.Messages(), std::vector<std::string>(3, failed));
    EXPECT_EQ(counters_.executed, 3);
    EXPECT_EQ(counters_.destroyed_unrun, 1);
}

TEST_F(IoLoopTest, PumpThatCannotBeAllocatedFailsStartAndKeepsThePosts) {
    qt::LogCapture log;
    ThreadLoopForIO loop;
    {
        qt::AllocFailGuard fail(0);
        EXPECT_FALSE(loop.Start());  // a loop without pump cannot run
    }
    loop.RegisterIOHandle(File(), &context_);
    loop.PostTask(Task(), false);
    loop.Wait(false);
    EXPECT_EQ(loop.GetTaskCount(), 1u);
    loop.Wait(true);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{qt::Expected(".\\quorvex", 286,
                                                                    "quorvex::ThreadLoopForIO::CreateLoop",
                                                                    "<new CLoopPumpForIO failed>")});
    EXPECT_TRUE(counters_.AllEnded());
}

}  // namespace
