// The overlapped I/O calls where they fail or outlive their starters, on
// both platforms: file transfers at the overlapped offset, a failed
// connect's code, operations of ended threads and of closing threads,
// cancellation by Close, the refusals of bad input, and the portable error
// names against the codes of real cases.
#include "io_test_support.h"

namespace {

using namespace io_test;

TEST_F(IoTest, FileTransfersHappenAtTheOverlappedOffset) {
    void* file = TemporaryFile();
    ASSERT_NE(file, nullptr);
    handles_.push_back(Registered(file));
    const char first[] = "at the start", second[] = "further on";
    const unsigned long distant = 70000;
    Overlapped write_far = {}, write_near = {};
    write_far.Offset = distant;
    ASSERT_EQ(io::StartWrite(file, second, sizeof second, &write_far), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&write_far, &done));
    EXPECT_EQ(done.error, 0u);
    ASSERT_EQ(io::StartWrite(file, first, sizeof first, &write_near), 0u);
    ASSERT_TRUE(collector_.Await(&write_near, &done));
    EXPECT_EQ(done.bytes, sizeof first);

    char back[sizeof second] = {};
    Overlapped read = {};
    read.Offset = distant;
    ASSERT_EQ(io::StartRead(file, back, sizeof back, &read), 0u);
    ASSERT_TRUE(collector_.Await(&read, &done));
    EXPECT_EQ(done.error, 0u);
    EXPECT_EQ(done.bytes, sizeof second);
    EXPECT_STREQ(back, second);
}

TEST_F(IoTest, FailedConnectCompletesWithThePlatformsCode) {
    sockaddr_in address;
    Bound(false, &address);  // bound, never listening: connections are refused
    void* client = Registered(Socket());
    Overlapped connect = {};
    ASSERT_EQ(io::StartConnect(client, &address, sizeof address, &connect), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&connect, &done));
    EXPECT_EQ(io::error::Canonical(done.error), io::error::kRefused);
    EXPECT_EQ(done.bytes, 0u);
}

// Start calls from threads that end at once: the operations outlive their
// starters and complete as any other, with their data or their socket. The
// peers act only once the starting thread has ended, so that the operations
// wait in the kernel past that end.
TEST_F(IoTest, OperationsStartedByAThreadThatHasEndedComplete) {
    void* client;
    void* server;
    ConnectedPair(&client, &server);
    if (HasFatalFailure()) return;
    sockaddr_in address;
    void* listener = Registered(Bound(true, &address));
    char received[16] = {};
    Overlapped read = {};
    io::AcceptRequest accept;
    std::memset(&accept, 0, sizeof accept);
    std::thread starter([&] {
        EXPECT_EQ(io::StartRead(server, received, sizeof received, &read), 0u);
        EXPECT_EQ(io::StartAccept(listener, &accept), 0u);
    });
    starter.join();

    ASSERT_EQ(send(Native(client), "late data", 9, 0), 9);
    void* connecting = Socket();
    ASSERT_EQ(connect(Native(connecting), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Completion done;
    ASSERT_TRUE(collector_.Await(&read, &done));
    EXPECT_EQ(done.error, 0u);
    EXPECT_EQ(done.bytes, 9u);
    EXPECT_STREQ(received, "late data");
    ASSERT_TRUE(collector_.Await(&accept.overlapped, &done));
    EXPECT_EQ(done.error, 0u);
    void* accepted = io::FinishAccept(&accept, done.error);
    EXPECT_NE(accepted, nullptr);
    if (accepted != nullptr) handles_.push_back(accepted);
}

// A read that the loop thread starts in a task waits to leave with the
// thread's next system call; a thread that meanwhile posts to the loop, or
// closes a handle with an operation in flight, and then ends must not take
// that read with it.
TEST_F(IoTest, TheLoopsOwnOperationsOutliveThreadsThatPostOrCloseMeanwhile) {
    // Records of their own per case: the collector tells completions apart
    // by the Overlapped's address.
    struct CaseRecords {
        char received[16] = {};
        Overlapped read = {};
        char other_buffer[4] = {};
        Overlapped other_read = {};
        qt::Gate started, release;
    } records[2];
    qt::TaskCounters counters;
    for (int at = 0; at < 2; ++at) {
        const char* what = at == 0 ? "post" : "close";
        SCOPED_TRACE(what);
        char* received = records[at].received;
        Overlapped& read = records[at].read;
        void* client;
        void* server;
        ConnectedPair(&client, &server);
        if (HasFatalFailure()) return;
        void* other_client;
        void* other_server;
        ConnectedPair(&other_client, &other_server);
        if (HasFatalFailure()) return;
        ASSERT_EQ(io::StartRead(other_server, records[at].other_buffer, sizeof records[at].other_buffer,
                                &records[at].other_read), 0u);

        qt::Gate& started = records[at].started;
        qt::Gate& release = records[at].release;
        loop_.PostTask(new qt::FnTask(&counters, [&, received] {
            EXPECT_EQ(io::StartRead(server, received, sizeof records[at].received, &read), 0u);
            started.Open();
            release.Wait();
        }), false);
        started.Wait();
        std::thread other([&] {
            if (std::strcmp(what, "post") == 0) {
                loop_.PostTask(new qt::FnTask(&counters), false);
            } else {
                EXPECT_EQ(io::Close(other_server), 0u);
                handles_.erase(std::find(handles_.begin(), handles_.end(), other_server));
            }
        });
        other.join();
        release.Open();

        ASSERT_EQ(send(Native(client), "late data", 9, 0), 9);
        Completion done;
        ASSERT_TRUE(collector_.Await(&read, &done));
        EXPECT_EQ(done.error, 0u);
        EXPECT_EQ(done.bytes, 9u);
        EXPECT_STREQ(received, "late data");
        // The other read ends before its records go.
        if (at == 0) {
            EXPECT_EQ(io::Close(other_server), 0u);
            handles_.erase(std::find(handles_.begin(), handles_.end(), other_server));
        }
        ASSERT_TRUE(collector_.Await(&records[at].other_read, &done));
        EXPECT_NE(done.error, 0u);
    }
    // So do the tasks (a waiting post returns once those before it have run).
    qt::FnTask last(&counters, nullptr, false);
    loop_.PostTask(&last, true);
    EXPECT_EQ(counters.executed, counters.created);
}

TEST_F(IoTest, CloseCancelsTheOperationInFlight) {
    sockaddr_in address;
    void* listener = Registered(Bound(true, &address));
    io::AcceptRequest accept;
    std::memset(&accept, 0, sizeof accept);
    ASSERT_EQ(io::StartAccept(listener, &accept), 0u);
    ASSERT_EQ(io::Close(listener), 0u);
    handles_.erase(handles_.begin());
    Completion done;
    ASSERT_TRUE(collector_.Await(&accept.overlapped, &done));
    EXPECT_EQ(done.error, kAborted);
    EXPECT_EQ(done.bytes, 0u);
    EXPECT_EQ(io::FinishAccept(&accept, done.error), nullptr);
}

// A read waiting for data and a connect waiting for its answer, each cut
// off by a Close of its socket: they complete as cancelled, with 0 bytes, so
// that a handler never takes a closed socket's read for the end of the
// stream.
TEST_F(IoTest, CloseEndsAPendingReadOrConnectAsCancelled) {
    auto close = [this](void* handle) {
        handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
        return io::Close(handle);
    };
    // Records that live through the whole test: the collector tells
    // completions apart by the Overlapped's address.
    Overlapped read = {}, first_connect = {}, connect = {};
    {
        SCOPED_TRACE("read");
        void* client;
        void* server;
        ConnectedPair(&client, &server);
        if (HasFatalFailure()) return;
        char buffer[16];
        ASSERT_EQ(io::StartRead(server, buffer, sizeof buffer, &read), 0u);
        ASSERT_EQ(close(server), 0u);
        Completion done;
        ASSERT_TRUE(collector_.Await(&read, &done));
        EXPECT_EQ(done.error, kAborted);
        EXPECT_EQ(done.bytes, 0u);
    }
    {
        SCOPED_TRACE("connect");
        // A listener with no room left in its accept queue (backlog 0 holds
        // one connection, which a first connect fills) leaves the next
        // connect unanswered: Linux drops its SYN, natively and under Wine
        // (real Windows would refuse it instead).
        sockaddr_in address;
        void* listener = Bound(false, &address);
        ASSERT_EQ(listen(Native(listener), 0), 0);
        void* first = Registered(Socket());
        ASSERT_EQ(io::StartConnect(first, &address, sizeof address, &first_connect), 0u);
        Completion done;
        ASSERT_TRUE(collector_.Await(&first_connect, &done));
        ASSERT_EQ(done.error, 0u);
        fd_set queued;  // the listener is readable once the connection sits in its queue
        FD_ZERO(&queued);
        FD_SET(Native(listener), &queued);
        timeval limit = {20, 0};
        ASSERT_EQ(select(int(Native(listener)) + 1, &queued, nullptr, nullptr, &limit), 1);
        void* waiting = Registered(Socket());
        ASSERT_EQ(io::StartConnect(waiting, &address, sizeof address, &connect), 0u);
        ASSERT_EQ(close(waiting), 0u);
        ASSERT_TRUE(collector_.Await(&connect, &done));
        EXPECT_EQ(done.error, kAborted);
        EXPECT_EQ(done.bytes, 0u);
    }
}

TEST_F(IoTest, BadInputIsRefusedWithoutACompletion) {
    void* socket = Registered(Socket());
    char buffer[8];
    Overlapped record = {};
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    struct Case {
        const char* what;
        unsigned long error;
        unsigned long got;
    } const cases[] = {
        {"read on a null handle", kBadHandle, io::StartRead(nullptr, buffer, sizeof buffer, &record)},
        {"write on a null handle", kBadHandle, io::StartWrite(nullptr, buffer, sizeof buffer, &record)},
        {"read without an Overlapped", kBadParameter, io::StartRead(socket, buffer, sizeof buffer, nullptr)},
        {"write without an Overlapped", kBadParameter, io::StartWrite(socket, buffer, sizeof buffer, nullptr)},
        {"read into a null buffer", kBadParameter, io::StartRead(socket, nullptr, 8, &record)},
        {"connect without an address", kBadParameter, io::StartConnect(socket, nullptr, 16, &record)},
        {"connect without an Overlapped", kBadParameter,
         io::StartConnect(socket, &address, sizeof address, nullptr)},
        {"accept without a request", kBadParameter, io::StartAccept(socket, nullptr)},
        {"close of a null handle", kBadHandle, io::Close(nullptr)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.error) << c.what;
    EXPECT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr), kBadParameter);
    // One operation that does start: its completion is the only one.
    sockaddr_in refusing;
    Bound(false, &refusing);
    Overlapped connect = {};
    ASSERT_EQ(io::StartConnect(socket, &refusing, sizeof refusing, &connect), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&connect, &done));
    EXPECT_EQ(collector_.Count(), 1u);
}


// The portable names are the codes the platform gives in real cases, raw on
// Linux and through Canonical where Windows has a second code for the
// condition (a completion's system code beside the Winsock code).
TEST_F(IoTest, TheErrorNamesAreTheCodesOfRealCases) {
    // Records that live through the whole test: the collector tells
    // completions apart by the Overlapped's address.
    std::deque<Overlapped> records;
    char buffer[16];
    auto forget = [this](void* handle) { handles_.erase(std::find(handles_.begin(), handles_.end(), handle)); };
    auto completion = [&](Overlapped* record) {
        Completion done;
        EXPECT_TRUE(collector_.Await(record, &done));
        EXPECT_EQ(done.bytes, 0u);
        return done.error;
    };
    struct Case {
        const char* what;
        unsigned long name;
        std::function<unsigned long()> code;
    };
    const Case cases[] = {
        {"a read cut off by Close", io::error::kCancelled,
         [&] {
             void* client;
             void* server;
             ConnectedPair(&client, &server);
             records.emplace_back();
             EXPECT_EQ(io::StartRead(server, buffer, sizeof buffer, &records.back()), 0u);
             forget(server);
             EXPECT_EQ(io::Close(server), 0u);
             return completion(&records.back());
         }},
        {"a connect to a port nobody listens on", io::error::kRefused,
         [&] {
             sockaddr_in address;
             Bound(false, &address);
             void* client = Registered(Socket());
             records.emplace_back();
             EXPECT_EQ(io::StartConnect(client, &address, sizeof address, &records.back()), 0u);
             return completion(&records.back());
         }},
        {"a read when the peer resets the connection", io::error::kReset,
         [&] {
             void* client;
             void* server;
             ConnectedPair(&client, &server);
             records.emplace_back();
             EXPECT_EQ(io::StartRead(server, buffer, sizeof buffer, &records.back()), 0u);
             linger reset = {};
             reset.l_onoff = 1;  // a close with a zero linger time sends a reset
             EXPECT_EQ(setsockopt(Native(client), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                                  sizeof reset),
                       0);
             forget(client);
             EXPECT_EQ(io::Close(client), 0u);
             return completion(&records.back());
         }},
        {"a read started on a closed handle", io::error::kClosed,
         [&] {
             void* client;
             void* server;
             ConnectedPair(&client, &server);
             forget(server);
             EXPECT_EQ(io::Close(server), 0u);
             records.emplace_back();
             return io::StartRead(server, buffer, sizeof buffer, &records.back());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned long code = c.code();
        EXPECT_EQ(io::error::Canonical(code), c.name) << "code " << code;
    }
}

}  // namespace
