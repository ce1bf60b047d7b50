// The overlapped I/O calls through a running ThreadLoopForIO, written once
// for both platforms: accept, connect, read and write on loopback TCP, a
// failed operation's error code, cancellation by Close, and the refusals of
// bad input. Each platform's own error codes are named once below.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "quorvex.h"
#include "quorvex_io.h"
#include "quorvex_timer.h"
#include "LoopPump.h"
#include "platform/ovx.h"
#include "test_support.h"

namespace {

using quorvex::Overlapped;
using quorvex::ThreadLoopForIO;
namespace io = quorvex::io;

#if defined(_WIN32)
// A temporary file opened for overlapped use, deleted when closed.
void* TemporaryFile() {
    char directory[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    GetTempFileNameA(directory, "qvx", 0, path);
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}
SOCKET Native(void* handle) { return reinterpret_cast<SOCKET>(handle); }
#else
int Native(void* handle) { return io::FdFromHandle(handle); }
void* TemporaryFile() {
    char path[] = "/tmp/quorvex_io_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    unlink(path);
    return io::HandleFromFd(fd);
}
#endif

constexpr unsigned long kAborted = io::error::kCancelled;
constexpr unsigned long kBadHandle = io::error::kClosed;
constexpr unsigned long kBadParameter = io::error::kInvalidArgument;

constexpr auto kCompletionLimit = std::chrono::seconds(20);

// Waits up to `seconds` for "pong" on a connected socket; true when it came.
// A check that blocks the loop thread until a handler's answer arrives.
bool PongArrives(void* socket, long seconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(socket), &readable);
    timeval limit = {seconds, 0};
    if (select(int(Native(socket)) + 1, &readable, nullptr, nullptr, &limit) != 1) return false;
    char answer[4];
    return recv(Native(socket), answer, sizeof answer, 0) == 4 && std::memcmp(answer, "pong", 4) == 0;
}

struct Completion {
    ThreadLoopForIO::IOContext* context;
    Overlapped* overlapped;
    unsigned long bytes;
    unsigned long error;
};

// Records every completion of the contexts that name it.
class Collector : public ThreadLoopForIO::IOHandler {
public:
    void OnIOCompleted(ThreadLoopForIO::IOContext* context, Overlapped* overlapped, unsigned long bytes,
                       unsigned long error) override {
        std::lock_guard<std::mutex> guard(lock_);
        completions_.push_back({context, overlapped, bytes, error});
        arrived_.notify_all();
    }

    // The completion of overlapped, once it has arrived.
    bool Await(Overlapped* overlapped, Completion* out) {
        std::unique_lock<std::mutex> guard(lock_);
        auto found = [&] {
            for (const Completion& c : completions_) {
                if (c.overlapped == overlapped) {
                    *out = c;
                    return true;
                }
            }
            return false;
        };
        return arrived_.wait_for(guard, kCompletionLimit, found);
    }

    size_t Count() {
        std::lock_guard<std::mutex> guard(lock_);
        return completions_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Completion> completions_;
};

class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop_.Start());
        context_.handler = &collector_;
    }

    void TearDown() override {
        for (void* handle : handles_) io::Close(handle);
        loop_.Wait(true);
    }

    void* Socket() {
        void* handle = nullptr;
        EXPECT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &handle), 0u);
        handles_.push_back(handle);
        return handle;
    }

    // A socket bound to a free loopback port; listening when asked.
    void* Bound(bool listening, sockaddr_in* address) {
        void* handle = Socket();
        std::memset(address, 0, sizeof *address);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof *address;
        EXPECT_EQ(bind(Native(handle), reinterpret_cast<sockaddr*>(address), sizeof *address), 0);
        if (listening) {
            EXPECT_EQ(listen(Native(handle), 4), 0);
        }
        EXPECT_EQ(getsockname(Native(handle), reinterpret_cast<sockaddr*>(address), &size), 0);
        return handle;
    }

    void* Registered(void* handle) {
        loop_.RegisterIOHandle(handle, &context_);
        return handle;
    }

    // A registered client connected to a registered server connection,
    // through an accept and a connect that complete on the loop. The server
    // connection is registered with server_context when one is given.
    void ConnectedPair(void** client, void** server, ThreadLoopForIO::IOContext* server_context = nullptr) {
        sockaddr_in address;
        void* listener = Registered(Bound(true, &address));
        *client = Registered(Socket());
        *server = nullptr;
        // Records of their own for every pair: the collector tells
        // completions apart by the Overlapped's address.
        pair_records_.emplace_back();
        io::AcceptRequest& accept = pair_records_.back().accept;
        Overlapped& connect = pair_records_.back().connect;
        ASSERT_EQ(io::StartAccept(listener, &accept), 0u);
        ASSERT_EQ(io::StartConnect(*client, &address, sizeof address, &connect), 0u);

        Completion done;
        ASSERT_TRUE(collector_.Await(&connect, &done));
        EXPECT_EQ(done.error, 0u);
        EXPECT_EQ(done.context, &context_);
        EXPECT_EQ(io::FinishConnect(*client, done.error), 0u);
        ASSERT_TRUE(collector_.Await(&accept.overlapped, &done));
        EXPECT_EQ(done.error, 0u);
        *server = io::FinishAccept(&accept, done.error);
        ASSERT_NE(*server, nullptr);
        handles_.push_back(*server);
        loop_.RegisterIOHandle(*server, server_context != nullptr ? server_context : &context_);
    }

    struct PairRecords {
        io::AcceptRequest accept = {};
        Overlapped connect = {};
    };
    std::deque<PairRecords> pair_records_;
    ThreadLoopForIO loop_;
    Collector collector_;
    ThreadLoopForIO::IOContext context_;
    std::vector<void*> handles_;
};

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
    qt::Gate entered, release;
    // An idle task runs only in a pass that dequeued nothing: no wake-up is
    // pending while it blocks the loop.
    loop_.PostIdleTask(Blocker(&entered, &release));
    entered.Wait();
    quorvex::SetIOTraceLine(false);
    {
        qt::FailGuard guard(quorvex::fault::kPortPost, 100, 4321);
        for (int i = 0; i < 6; ++i) loop_.PostTask(Task(), false);
    }
    quorvex::SetIOTraceLine(true);
    release.Open();
    loop_.PostTask(Task(), true);
    EXPECT_EQ(counters_.executed, 8);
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
