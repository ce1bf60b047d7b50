// The overlapped I/O calls through a running ThreadLoopForIO, written once
// for both platforms: accept, connect, read and write on loopback TCP, what
// a handler started leaving before the next task, timer or idle pass, and a
// rarely sending connection served beside busy ones.
#include "io_test_support.h"

namespace {

using namespace io_test;

TEST_F(IoTest, AcceptConnectReadAndWriteCompleteOnTheLoop) {
    void* client;
    void* server;
    ConnectedPair(&client, &server);
    if (HasFatalFailure()) return;

    Completion done;
    const char message[] = "overlapped hello";
    char received[64] = {};
    Overlapped read = {}, write = {};
    ASSERT_EQ(io::StartRead(server, received, sizeof received, &read), 0u);
    ASSERT_EQ(io::StartWrite(client, message, sizeof message, &write), 0u);
    ASSERT_TRUE(collector_.Await(&write, &done));
    EXPECT_EQ(done.error, 0u);
    EXPECT_EQ(done.bytes, sizeof message);
    ASSERT_TRUE(collector_.Await(&read, &done));
    EXPECT_EQ(done.error, 0u);
    EXPECT_EQ(done.bytes, sizeof message);
    EXPECT_STREQ(received, message);
}

// Accepts started from a thread other than the loop's, each for a connection
// that is already waiting, so that the loop may dispatch a completion before
// its start call has returned: every successful accept still hands its
// socket to the completion handler, and nothing is written into a request
// after the handler has taken it. The race
// window is short: many rounds make it likely to be hit.
TEST_F(IoTest, AcceptsStartedFromAnotherThreadHandTheirSocketToTheHandler) {
    constexpr int kRounds = 150;
    constexpr int kBatch = 16;
    class Acceptor : public ThreadLoopForIO::IOHandler {
    public:
        void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped* overlapped, unsigned long,
                           unsigned long error) override {
            auto* request = reinterpret_cast<io::AcceptRequest*>(overlapped);
            void* accepted = io::FinishAccept(request, error);
            if (error != 0) ++failed;
            else if (accepted == nullptr) ++without_socket;
            else io::Close(accepted);
            // The request is the test's again: scribbling on it here must not
            // be overwritten by the start call.
            std::memset(request, 0xA5, sizeof *request);
            batch->CountDown();
        }
        std::atomic<int> failed{0};
        std::atomic<int> without_socket{0};
        qt::Latch* batch = nullptr;
    } acceptor;
    ThreadLoopForIO::IOContext accept_context{&acceptor};
    sockaddr_in address;
    void* listener = Bound(false, &address);
    ASSERT_EQ(listen(Native(listener), kBatch), 0);
    loop_.RegisterIOHandle(listener, &accept_context);
    std::vector<io::AcceptRequest> requests(kBatch);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<void*> clients;
        for (int i = 0; i < kBatch; ++i) {
            void* client = nullptr;
            ASSERT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client), 0u);
            clients.push_back(client);
            ASSERT_EQ(connect(Native(client), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        qt::Latch batch(kBatch);
        acceptor.batch = &batch;
        for (io::AcceptRequest& request : requests) {
            std::memset(&request, 0, sizeof request);
            ASSERT_EQ(io::StartAccept(listener, &request), 0u);
        }
        ASSERT_TRUE(batch.WaitFor(kCompletionLimit));
        for (io::AcceptRequest& request : requests) {
            EXPECT_EQ(request.accepted, reinterpret_cast<void*>(~uintptr_t(0) / 0xFF * 0xA5)) << "round " << round;
        }
        for (void* client : clients) io::Close(client);
    }
    EXPECT_EQ(acceptor.failed, 0);
    EXPECT_EQ(acceptor.without_socket, 0);
}

// A read and a write in flight on one handle at the same time: the read
// waits for the peer's answer, which comes only after the write's data has
// arrived, so both are in flight together.
TEST_F(IoTest, AReadAndAWriteMayBeInFlightOnOneHandle) {
    void* client;
    void* server;
    ConnectedPair(&client, &server);
    if (HasFatalFailure()) return;
    char answer[8] = {}, request[8] = {};
    Overlapped client_read = {}, client_write = {}, server_read = {}, server_write = {};
    ASSERT_EQ(io::StartRead(client, answer, sizeof answer, &client_read), 0u);
    ASSERT_EQ(io::StartRead(server, request, sizeof request, &server_read), 0u);
    ASSERT_EQ(io::StartWrite(client, "ping", 4, &client_write), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&server_read, &done));
    ASSERT_EQ(done.bytes, 4u);
    EXPECT_EQ(std::string(request, 4), "ping");
    ASSERT_TRUE(collector_.Await(&client_write, &done));
    EXPECT_EQ(done.error, 0u);
    EXPECT_EQ(done.bytes, 4u);
    EXPECT_EQ(collector_.Count(), 4u) << "the client's read completed before any answer was sent";
    ASSERT_EQ(io::StartWrite(server, "pong", 4, &server_write), 0u);
    ASSERT_TRUE(collector_.Await(&client_read, &done));
    EXPECT_EQ(done.error, 0u);
    ASSERT_EQ(done.bytes, 4u);
    EXPECT_EQ(std::string(answer, 4), "pong");
}

// A write far larger than the socket buffers, which has to wait for room
// while the peer reads: it completes (a write that moved fewer bytes than
// asked is continued with the rest), and the peer receives every byte in
// order.
TEST_F(IoTest, ASocketWriteThatWaitsForRoomCompletesAndThePeerReadsAllOfIt) {
    constexpr size_t kSize = 8 << 20;
    // The server's reads, each started by the completion of the one before.
    class Reader : public ThreadLoopForIO::IOHandler {
    public:
        void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped*, unsigned long bytes,
                           unsigned long error) override {
            if (error != 0 || bytes == 0) return Finish(error != 0 ? error : ~0ul);
            received += bytes;
            if (received < arrived.size()) Start();
            else Finish(0);
        }
        void Start() {
            read = {};
            unsigned long error = io::StartRead(server, arrived.data() + received,
                                                static_cast<unsigned long>(arrived.size() - received), &read);
            if (error != 0) Finish(error);
        }
        void Finish(unsigned long error) {
            failure = error;
            finished.Open();
        }
        void* server = nullptr;
        std::vector<unsigned char> arrived = std::vector<unsigned char>(kSize);
        size_t received = 0;
        Overlapped read = {};
        unsigned long failure = 0;  // ~0: the stream ended early
        qt::Gate finished;
    } reader;
    ThreadLoopForIO::IOContext reader_context{&reader};
    void* client;
    ConnectedPair(&client, &reader.server, &reader_context);
    if (HasFatalFailure()) return;
    // On a failure below, the read in flight is ended before the reader goes.
    struct EndReads {
        Reader& reader;
        std::vector<void*>& handles;
        ~EndReads() {
            if (reader.finished.IsOpen()) return;
            handles.erase(std::find(handles.begin(), handles.end(), reader.server));
            io::Close(reader.server);
            reader.finished.WaitFor(kCompletionLimit);
        }
    } end_reads{reader, handles_};
    std::vector<unsigned char> sent(kSize);
    for (size_t i = 0; i < kSize; ++i) sent[i] = static_cast<unsigned char>(i * 7 + i / 4093);
    reader.Start();

    std::deque<Overlapped> writes;  // one record each: the collector tells them apart by address
    size_t written = 0;
    while (written < kSize) {
        writes.emplace_back();
        ASSERT_EQ(io::StartWrite(client, sent.data() + written, static_cast<unsigned long>(kSize - written),
                                 &writes.back()),
                  0u);
        Completion done;
        ASSERT_TRUE(collector_.Await(&writes.back(), &done)) << "the write stalled after " << written << " bytes";
        ASSERT_EQ(done.error, 0u);
        ASSERT_GT(done.bytes, 0u);
        written += done.bytes;
    }
    EXPECT_EQ(written, kSize);
    ASSERT_TRUE(reader.finished.WaitFor(kCompletionLimit)) << "the peer read " << reader.received << " bytes";
    EXPECT_EQ(reader.failure, 0u);
    EXPECT_EQ(reader.received, kSize);
    EXPECT_TRUE(reader.arrived == sent);
}

// A handler answers a request and posts a task that waits, blocking the
// loop thread, for the answer to reach the other end: the answer's write has
// left by the time the task runs (the loop thread never holds back an
// operation that a handler started while a task of its loop runs), whether
// the handler posts the task after its write or before it (when the post's
// wake-up is then already pending).
TEST_F(IoTest, WhatAHandlerStartedHasLeftWhenTheNextTaskRuns) {
    class Answerer : public ThreadLoopForIO::IOHandler {
    public:
        void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped* overlapped, unsigned long bytes,
                           unsigned long error) override {
            if (overlapped == &write) {
                written.Open();
                return;
            }
            if (error != 0 || bytes == 0) {
                answered.Open();
                return;
            }
            if (post_first) PostCheck();
            if (io::StartWrite(server, "pong", 4, &write) != 0) written.Open();
            if (!post_first) PostCheck();
        }
        void PostCheck() {
            loop->PostTask(new qt::FnTask(&counters, [this] {
                arrived = PongArrives(client, 20);
                answered.Open();
            }), false);
        }
        bool post_first = false;
        ThreadLoopForIO* loop = nullptr;
        void* client = nullptr;
        void* server = nullptr;
        char request[4] = {};
        Overlapped read = {}, write = {};
        qt::TaskCounters counters;
        std::atomic<bool> arrived{false};
        qt::Gate answered;
        qt::Gate written;
    };
    for (bool post_first : {false, true}) {
        SCOPED_TRACE(post_first ? "task posted before the write" : "task posted after the write");
        Answerer answerer;
        answerer.post_first = post_first;
        ThreadLoopForIO::IOContext server_context{&answerer};
        void* client;
        void* server;
        ConnectedPair(&client, &server, &server_context);
        if (HasFatalFailure()) return;
        answerer.loop = &loop_;
        answerer.client = client;
        answerer.server = server;
        ASSERT_EQ(io::StartRead(server, answerer.request, sizeof answerer.request, &answerer.read), 0u);
        Overlapped ping = {};
        ASSERT_EQ(io::StartWrite(client, "ping", 4, &ping), 0u);
        Completion done;
        ASSERT_TRUE(collector_.Await(&ping, &done));
        ASSERT_TRUE(answerer.answered.WaitFor(kCompletionLimit));
        EXPECT_TRUE(answerer.arrived) << "the answer had not left when the task ran";
        ASSERT_TRUE(answerer.written.WaitFor(kCompletionLimit));
    }
}

// A delayed task that has fallen due and an idle task run without a wake-up
// of their own (theirs came with their post, before the handler below): the
// write that a handler started has left by the time such a task runs, as it
// has before an ordinary task. The handler of a first read posts the task
// and starts a second read, which finds its data at once; the second read's
// handler writes the answer; the task blocks the loop thread until the
// answer reaches the other end.
TEST_F(IoTest, WhatAHandlerStartedHasLeftWhenADelayedOrIdleTaskRuns) {
    class Exchange : public ThreadLoopForIO::IOHandler {
    public:
        explicit Exchange(qt::TaskCounters& task_counters) : counters(task_counters) {}
        void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped* overlapped, unsigned long bytes,
                           unsigned long error) override {
            if (overlapped == &write) {
                written.Open();
                return;
            }
            if (error != 0 || bytes != 4) {
                failed = true;
                checked.Open();
                return;
            }
            if (overlapped == &first) {
                Check();
                if (io::StartRead(server, request, sizeof request, &second) != 0) failed = true;
                return;
            }
            if (io::StartWrite(server, "pong", 4, &write) != 0) written.Open();
            answer_started = true;
        }
        void Check() {
            auto* task = new qt::FnTask(&counters, [this] {
                if (!answer_started) {
                    ran_first = true;
                } else {
                    arrived = PongArrives(client, 20);
                }
                checked.Open();
            });
            if (idle) loop->PostIdleTask(task);
            else loop->PostDelayTask(task, 0);
        }
        bool idle = false;
        ThreadLoopForIO* loop = nullptr;
        void* client = nullptr;
        void* server = nullptr;
        char request[4] = {};
        Overlapped first = {}, second = {}, write = {};
        qt::TaskCounters& counters;
        std::atomic<bool> failed{false};
        std::atomic<bool> answer_started{false};
        std::atomic<bool> ran_first{false};
        std::atomic<bool> arrived{false};
        qt::Gate checked;
        qt::Gate written;
    };
    qt::TaskCounters counters;
    for (bool idle : {false, true}) {
        SCOPED_TRACE(idle ? "idle task" : "delayed task");
        Exchange exchange(counters);
        exchange.idle = idle;
        exchange.loop = &loop_;
        ThreadLoopForIO::IOContext context{&exchange};
        ConnectedPair(&exchange.client, &exchange.server, &context);
        if (HasFatalFailure()) return;
        ASSERT_EQ(io::StartRead(exchange.server, exchange.request, sizeof exchange.request, &exchange.first), 0u);
        Overlapped ping = {};
        ASSERT_EQ(io::StartWrite(exchange.client, "pingping", 8, &ping), 0u);
        Completion done;
        ASSERT_TRUE(collector_.Await(&ping, &done));
        ASSERT_TRUE(exchange.checked.WaitFor(kCompletionLimit));
        ASSERT_FALSE(exchange.failed);
        if (exchange.ran_first) {
            // Possible only where the second read's data was not seen at
            // once; then the check says nothing.
            std::cout << "[ skipped  ] the task ran before the second read's completion" << std::endl;
        } else {
            EXPECT_TRUE(exchange.arrived) << "the handler's write had not left when the task ran";
        }
        ASSERT_TRUE(exchange.written.WaitFor(kCompletionLimit));
        loop_.PostTask(new qt::FnTask(&counters, [] {}), true);  // the loop is done with exchange
    }
}

// A timer that falls due while a handler runs fires without a wake-up: the
// write that handler started has left by the time the timer's task runs,
// as it has before an ordinary task. The task blocks the loop thread until
// the write reaches the other end.
TEST_F(IoTest, WhatAHandlerStartedHasLeftWhenADueTimerRuns) {
    struct Exchange : ThreadLoopForIO::IOHandler {
        void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped* overlapped, unsigned long bytes,
                           unsigned long error) override {
            if (overlapped != &read) return;
            if (error == 0 && bytes > 0) {
                // Let the timer fall due while this handler runs.
                while (OVX_TimeNow() <= due) {
                }
                if (io::StartWrite(server, "pong", 4, &write) != 0) return;
            }
            handled = true;
        }
        void* client = nullptr;
        void* server = nullptr;
        char request[4] = {};
        Overlapped read = {}, write = {};
        int64_t due = 0;  // not earlier than the timer's deadline
        std::atomic<bool> handled{false};
        std::atomic<bool> arrived{false};
        std::atomic<bool> fired_first{false};
        qt::Gate checked;
    };
    // A host too slow to dispatch the request before the timer is due tries
    // again with a longer delay.
    for (unsigned long delay : {50ul, 500ul, 5000ul}) {
        SCOPED_TRACE(delay);
        Exchange exchange;
        ThreadLoopForIO::IOContext context{&exchange};
        ConnectedPair(&exchange.client, &exchange.server, &context);
        if (HasFatalFailure()) return;
        qt::TaskCounters counters;
        quorvex::LoopTimer timer(loop_, new qt::FnTask(&counters, [&exchange] {
            if (!exchange.handled) {
                exchange.fired_first = true;
            } else {
                exchange.arrived = PongArrives(exchange.client, 10);
            }
            exchange.checked.Open();
        }, /*delete_after_run=*/false));
        ASSERT_EQ(io::StartRead(exchange.server, exchange.request, sizeof exchange.request, &exchange.read), 0u);
        ASSERT_TRUE(timer.Arm(delay));
        exchange.due = OVX_TimeNow() + int64_t(delay) * 1000;
        Overlapped ping = {};
        ASSERT_EQ(io::StartWrite(exchange.client, "ping", 4, &ping), 0u);
        Completion done;
        ASSERT_TRUE(collector_.Await(&ping, &done));
        ASSERT_TRUE(exchange.checked.WaitFor(kCompletionLimit));
        timer.Close();
        loop_.PostTask(new qt::FnTask(&counters, [] {}), true);  // the write's completion is dispatched
        if (exchange.fired_first) continue;
        EXPECT_TRUE(exchange.arrived) << "the handler's write had not left when the timer's task ran";
        return;
    }
    ADD_FAILURE() << "the timer fell due before the request was dispatched at every delay";
}

// Busy connections whose one-byte reads always find data, re-armed in
// every completion, keep the loop dispatching without a pause; a connection
// that receives a byte meanwhile is still served after a bounded number of
// the others' completions, far fewer than their backlogs hold.
TEST_F(IoTest, AConnectionThatSendsRarelyIsServedWhileOthersStayBusy) {
    constexpr int kBusy = 16;
    constexpr unsigned long kBacklog = 32 * 1024;  // bytes, read one at a time
    constexpr int kWarm = 2000;                    // busy completions before the rare byte
    constexpr int kBound = 100000;                 // a few rounds, with ample room for a loaded host
    struct Connection {
        Overlapped read;  // first: the completion names it
        void* server;
        char byte;
    };
    class Reader : public ThreadLoopForIO::IOHandler {
    public:
        void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped* overlapped, unsigned long bytes,
                           unsigned long error) override {
            if (overlapped == &rare.read) {
                rare_served_at = served.load();
                rare_done.Open();
                return;
            }
            if (error != 0 || bytes != 1) {
                ++failures;
                return;
            }
            if (++served == kWarm) warm.Open();
            if (stopping) return;
            auto* connection = reinterpret_cast<Connection*>(overlapped);
            connection->read = {};
            if (io::StartRead(connection->server, &connection->byte, 1, &connection->read) != 0) ++failures;
        }
        Connection rare = {};
        std::atomic<int> served{0};
        std::atomic<int> failures{0};
        std::atomic<int> rare_served_at{-1};
        std::atomic<bool> stopping{false};
        qt::Gate warm, rare_done;
    } reader;
    ThreadLoopForIO::IOContext reader_context{&reader};
    const std::vector<char> backlog(kBacklog, 'b');
    std::vector<Connection> busy(kBusy);
    std::vector<Overlapped> backlog_writes(kBusy);
    void* rare_client;
    ConnectedPair(&rare_client, &reader.rare.server, &reader_context);
    if (HasFatalFailure()) return;
    ASSERT_EQ(io::StartRead(reader.rare.server, &reader.rare.byte, 1, &reader.rare.read), 0u);
    for (int i = 0; i < kBusy; ++i) {
        void* client;
        ConnectedPair(&client, &busy[i].server, &reader_context);
        if (HasFatalFailure()) return;
        backlog_writes[i] = {};
        ASSERT_EQ(io::StartWrite(client, backlog.data(), kBacklog, &backlog_writes[i]), 0u);
        Completion done;
        ASSERT_TRUE(collector_.Await(&backlog_writes[i], &done));
        ASSERT_EQ(done.error, 0u);
        ASSERT_GT(done.bytes, static_cast<unsigned long>(kBound / kBusy)) << "the backlog must outlast the bound";
    }
    for (Connection& connection : busy) {
        ASSERT_EQ(io::StartRead(connection.server, &connection.byte, 1, &connection.read), 0u);
    }
    ASSERT_TRUE(reader.warm.WaitFor(kCompletionLimit));
    const int sent_at = reader.served.load();
    Overlapped rare_write = {};
    ASSERT_EQ(io::StartWrite(rare_client, "r", 1, &rare_write), 0u);
    ASSERT_TRUE(reader.rare_done.WaitFor(kCompletionLimit));
    reader.stopping = true;
    EXPECT_LE(reader.rare_served_at - sent_at, kBound);
    EXPECT_EQ(reader.failures, 0);
    loop_.Wait(false);  // no completion reaches the handler after this
}

}  // namespace
