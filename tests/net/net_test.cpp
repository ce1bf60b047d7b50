// The TCP helpers on real loopback sockets: echo of every byte (also of a
// write larger than the socket buffers), many connections, graceful close and
// abort with operations in flight, a peer's reset, flow control by pausing,
// the errors as values, Shutdown with everything in flight, the graceful
// stop (Drain) and Shutdown and destruction on the loop thread, an inert
// service, and a loop that discards the service's tasks. Clients are the
// helpers themselves on the same loop, or a plain blocking socket on the
// test thread. On Linux the suite also runs on the epoll backend.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "alloc_fault.h"
#include "quorvex.h"
#include "quorvex_fn.h"
#include "quorvex_io.h"
#include "quorvex_net.h"
#include "test_support.h"

namespace {

using quorvex::ThreadLoopForIO;
using quorvex::net::Endpoint;
using quorvex::net::Error;
using quorvex::net::Listener;
using quorvex::net::Stream;
using quorvex::net::TcpService;

#if defined(_WIN32)
typedef SOCKET RawSocket;
constexpr unsigned long kInUse = WSAEADDRINUSE;
RawSocket Native(void* handle) { return reinterpret_cast<SOCKET>(handle); }
void CloseRaw(RawSocket s) { closesocket(s); }
#else
typedef int RawSocket;
constexpr unsigned long kInUse = EADDRINUSE;
RawSocket Native(void* handle) { return quorvex::io::FdFromHandle(handle); }
void CloseRaw(RawSocket s) { close(s); }
#endif
namespace codes = quorvex::io::error;
constexpr unsigned long kCancelled = codes::kCancelled;
constexpr unsigned long kBadAddress = codes::kInvalidArgument;
constexpr unsigned long kShutDown = codes::kShutDown;
constexpr unsigned long kTimedOut = codes::kTimedOut;
constexpr unsigned long kNoMemory = codes::kOutOfMemory;

constexpr auto kLimit = std::chrono::seconds(60);

// Closing with a zero linger time resets the connection instead of ending it.
void ResetOnClose(RawSocket socket) {
    linger option;
    option.l_onoff = 1;
    option.l_linger = 0;
    setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
}

// A plain blocking client: the other end is not written on the helpers.
class RawClient {
public:
    explicit RawClient(unsigned short port) {
        void* handle = nullptr;
        EXPECT_EQ(quorvex::io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &handle), 0u);
        socket_ = Native(handle);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { CloseRaw(socket_); }

    void Send(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            int n = send(socket_, data.data() + sent, int(data.size() - sent), 0);
            ASSERT_GT(n, 0);
            sent += size_t(n);
        }
    }
    void EndWriting() {
#if defined(_WIN32)
        shutdown(socket_, SD_SEND);
#else
        shutdown(socket_, SHUT_WR);
#endif
    }
    // Everything until the peer ends the stream (or resets it).
    std::string ReceiveAll() {
        std::string all;
        char buffer[65536];
        for (;;) {
            int n = recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) return all;
            all.append(buffer, size_t(n));
        }
    }
    RawSocket socket() const { return socket_; }

private:
    RawSocket socket_;
};

// size bytes that differ from one stream to the next (seed).
std::string Pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    uint32_t state = 2463534242u ^ seed;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data[i] = char(state);
    }
    return data;
}

// What one connection saw, written on the loop thread, read by the test
// after the gate it waits on has opened.
struct Record {
    Stream* stream = nullptr;
    std::string received;
    size_t expected = 0;  // opens `complete` once this much has arrived
    int connects = 0;
    int closes = 0;
    int ends = 0;  // read callbacks with size 0
    size_t queued_at_close = 0;
    int drains = 0;  // drain callbacks
    Error connect_error;
    Error close_reason;
    qt::Gate connected;
    qt::Gate complete;
    qt::Gate closed;
};

// Reads into the record and notes the close.
void Track(Stream& stream, Record* record) {
    record->stream = &stream;
    stream.OnClose([record](Stream&, const Error& reason) {
        ++record->closes;
        record->close_reason = reason;
        record->stream = nullptr;
        record->closed.Open();
    });
    stream.Read([record](Stream&, const char* data, size_t size) {
        if (size == 0) ++record->ends;
        record->received.append(data == nullptr ? "" : data, size);
        if (record->expected > 0 && record->received.size() >= record->expected) record->complete.Open();
    });
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop_.Start());
        tcp_.reset(new TcpService(loop_));
    }

    void TearDown() override {
        if (tcp_) {  // a test may have destroyed it itself
            tcp_->Shutdown();
            EXPECT_EQ(tcp_->LiveCount(), 0u);
            tcp_.reset();
        }
        loop_.Wait(false);
    }

    // Runs fn on the loop thread and returns once it has.
    void OnLoop(std::function<void()> fn) {
        struct Call : quorvex::Task {
            std::function<void()> fn;
            void Execute() override { fn(); }
        } call;
        call.fn = std::move(fn);
        loop_.PostTask(&call, true);
    }

    // A listener on a free loopback port; on_accept gets every connection.
    Listener* Listen(TcpService::AcceptHandler on_accept) {
        Error error;
        Listener* listener = tcp_->Listen({"127.0.0.1", 0}, std::move(on_accept), &error);
        EXPECT_NE(listener, nullptr) << error.Text();
        if (listener != nullptr) port_ = listener->Local().port;
        return listener;
    }

    // A server that echoes every byte of every connection.
    Listener* ListenEcho() {
        return Listen([](Stream& stream) {
            stream.Read([](Stream& s, const char* data, size_t size) { s.Write(data, size); });
        });
    }

    // Connects a helper client; on_connected runs on the loop once connected.
    void Connect(Record* record, std::function<void(Stream&)> on_connected = nullptr) {
        tcp_->Connect({"127.0.0.1", port_}, [record, on_connected](Stream* stream, const Error& error) {
            ++record->connects;
            record->connect_error = error;
            if (stream != nullptr) {
                Track(*stream, record);
                if (on_connected) on_connected(*stream);
            } else {
                record->closed.Open();
            }
            record->connected.Open();
        });
    }

    // A record that outlives the service's callbacks: the fixture destroys
    // it after TearDown's Shutdown.
    Record* NewRecord() {
        records_.emplace_back(new Record);
        return records_.back().get();
    }

    std::vector<std::unique_ptr<Record>> records_;
    ThreadLoopForIO loop_;
    std::unique_ptr<TcpService> tcp_;
    unsigned short port_ = 0;
};

// Every byte comes back in order, for one byte, a few reads' worth and a
// single write far larger than the socket buffers on both sides; the drain
// callback comes once the write has been sent.
TEST_F(NetTest, EchoesEveryByteInOrder) {
    ListenEcho();
    const size_t sizes[] = {1, 200000, 8u << 20};
    std::vector<Record*> records;
    for (size_t size : sizes) {
        Record* record = NewRecord();
        records.push_back(record);
        record->expected = size;
        std::string data = Pattern(size, unsigned(size));
        Connect(record, [data, record](Stream& stream) {
            stream.OnDrain([record](Stream& s) {
                EXPECT_EQ(s.QueuedBytes(), 0u);
                ++record->drains;
            });
            EXPECT_TRUE(stream.Write(data));
        });
    }
    for (size_t i = 0; i < records.size(); ++i) {
        Record* record = records[i];
        ASSERT_TRUE(record->complete.WaitFor(kLimit)) << sizes[i] << " got " << record->received.size();
        size_t queued = 1;
        OnLoop([&] {
            queued = record->stream->QueuedBytes();
            record->stream->Close();
        });
        ASSERT_TRUE(record->closed.WaitFor(kLimit));
        EXPECT_EQ(queued, 0u);
        EXPECT_EQ(record->drains, 1);  // one write, sent once
        EXPECT_TRUE(record->received == Pattern(sizes[i], unsigned(sizes[i]))) << sizes[i];
        EXPECT_EQ(record->closes, 1);
        EXPECT_FALSE(record->close_reason) << record->close_reason.Text();
    }
}

// Hundreds of connections at once, each with its own stream; each side's
// callbacks run once per connection.
TEST_F(NetTest, ServesManyConnectionsAtOnce) {
    constexpr int kConnections = 300;
    std::atomic<int> server_closes{0};
    qt::Latch all_closed(kConnections);
    Listen([&](Stream& stream) {
        stream.OnClose([&](Stream&, const Error& reason) {
            EXPECT_FALSE(reason) << reason.Text();
            ++server_closes;
            all_closed.CountDown();
        });
        stream.Read([](Stream& s, const char* data, size_t size) { s.Write(data, size); });
    });
    std::vector<Record*> records;
    for (int i = 0; i < kConnections; ++i) {
        Record* record = NewRecord();
        records.push_back(record);
        std::string data = Pattern(1000 + i, unsigned(i));
        record->expected = data.size();
        Connect(record, [data](Stream& stream) { stream.Write(data); });
    }
    for (int i = 0; i < kConnections; ++i) {
        ASSERT_TRUE(records[i]->complete.WaitFor(kLimit)) << i;
        EXPECT_TRUE(records[i]->received == Pattern(1000 + i, unsigned(i))) << i;
    }
    OnLoop([&] {
        for (Record* record : records) record->stream->Close();
    });
    ASSERT_TRUE(all_closed.WaitFor(kLimit));
    for (Record* record : records) {
        ASSERT_TRUE(record->closed.WaitFor(kLimit));
        EXPECT_EQ(record->closes, 1);
        EXPECT_EQ(record->connects, 1);
    }
    EXPECT_EQ(server_closes.load(), kConnections);
    // Each stream leaves the service right after its close callback, in the
    // same task of the loop: a task posted now runs after all of them.
    size_t live = 0;
    OnLoop([&] { live = tcp_->LiveCount(); });
    EXPECT_EQ(live, 1u);  // the listener
}

// Close sends what was queued before it, then ends the stream; the close
// callback comes once the last byte has left.
TEST_F(NetTest, GracefulCloseSendsQueuedWritesFirst) {
    const std::string data = Pattern(8u << 20, 7);
    Record& server = *NewRecord();
    Listen([&](Stream& stream) {
        stream.OnClose([&](Stream& s, const Error& reason) {
            server.queued_at_close = s.QueuedBytes();
            server.close_reason = reason;
            ++server.closes;
            server.closed.Open();
        });
        EXPECT_TRUE(stream.Write(data.substr(0, 1000)));
        EXPECT_TRUE(stream.Write(data.substr(1000)));
        stream.Close();
        EXPECT_TRUE(stream.IsClosing());
        EXPECT_FALSE(stream.Write("late"));
        stream.Close();  // a second close changes nothing
    });
    RawClient client(port_);
    std::string received = client.ReceiveAll();
    ASSERT_TRUE(server.closed.WaitFor(kLimit));
    EXPECT_TRUE(received == data) << received.size();
    EXPECT_EQ(server.closes, 1);
    EXPECT_EQ(server.queued_at_close, 0u);
    EXPECT_FALSE(server.close_reason) << server.close_reason.Text();
}

// The end of the stream reaches the read callback as size 0; replies
// queued in that call still go out before the stream closes.
TEST_F(NetTest, EndOfStreamLetsTheLastRepliesOut) {
    Record& server = *NewRecord();
    Listen([&](Stream& stream) {
        Track(stream, &server);
        stream.Read([&](Stream& s, const char* data, size_t size) {
            server.received.append(data == nullptr ? "" : data, size);
            if (size == 0) {
                ++server.ends;
                s.Write("got " + std::to_string(server.received.size()) + " bytes");
            }
        });
    });
    RawClient client(port_);
    client.Send(std::string(5000, 'q'));
    client.EndWriting();
    EXPECT_EQ(client.ReceiveAll(), "got 5000 bytes");
    ASSERT_TRUE(server.closed.WaitFor(kLimit));
    EXPECT_EQ(server.ends, 1);
    EXPECT_EQ(server.closes, 1);
    EXPECT_FALSE(server.close_reason) << server.close_reason.Text();
}

// Abort with a read and a blocked write in flight (the peer reads nothing):
// the queued bytes are dropped, both operations are cancelled, the close
// callback runs once, and the peer sees its connection end.
TEST_F(NetTest, AbortCancelsOperationsInFlight) {
    Record& server = *NewRecord();
    Listen([&](Stream& stream) {
        Track(stream, &server);
        stream.Write(Pattern(16u << 20, 3));  // far more than the buffers hold
        server.connected.Open();
    });
    Record& client = *NewRecord();
    Connect(&client, [](Stream& stream) { stream.PauseReading(); });
    ASSERT_TRUE(server.connected.WaitFor(kLimit));
    ASSERT_TRUE(client.connected.WaitFor(kLimit));
    size_t queued_before = 0, queued_after = 1;
    OnLoop([&] {
        queued_before = server.stream->QueuedBytes();
        server.stream->Abort();
        queued_after = server.stream->QueuedBytes();
        EXPECT_TRUE(server.stream->IsClosing());
        EXPECT_EQ(server.stream->Handle(), nullptr);
        client.stream->Read([&](Stream&, const char* data, size_t size) {
            client.received.append(data == nullptr ? "" : data, size);
        });
    });
    ASSERT_TRUE(server.closed.WaitFor(kLimit));
    ASSERT_TRUE(client.closed.WaitFor(kLimit));
    EXPECT_GT(queued_before, 0u);
    EXPECT_EQ(queued_after, 0u);
    EXPECT_EQ(server.closes, 1);
    EXPECT_FALSE(server.close_reason) << server.close_reason.Text();
    EXPECT_EQ(client.closes, 1);
    EXPECT_LT(client.received.size(), size_t(16u << 20));
}

// A connection the peer resets: the pending read fails, and a stream that
// only writes learns it from its write.
TEST_F(NetTest, PeerResetIsAnErrorOfTheOperationInFlight) {
    struct Case {
        const char* operation;
        bool server_reads;
    };
    for (const Case& c : {Case{"read", true}, Case{"write", false}}) {
        SCOPED_TRACE(c.operation);
        Record& server = *NewRecord();
        Listener* listener = Listen([&](Stream& stream) {
            stream.OnClose([&](Stream&, const Error& reason) {
                server.close_reason = reason;
                ++server.closes;
                server.closed.Open();
            });
            if (c.server_reads) stream.Read([](Stream&, const char*, size_t) {});
            else stream.Write(Pattern(32u << 20, 1));
            server.connected.Open();
        });
        {
            RawClient client(port_);
            ASSERT_TRUE(server.connected.WaitFor(kLimit));
            ResetOnClose(client.socket());
        }
        ASSERT_TRUE(server.closed.WaitFor(kLimit));
        EXPECT_EQ(server.closes, 1);
        EXPECT_STREQ(server.close_reason.operation, c.operation);
        EXPECT_NE(server.close_reason.code, 0u);
        // A read in flight meets the reset itself; a write may meet the
        // closed pipe it left instead.
        if (c.server_reads) {
            EXPECT_EQ(codes::Canonical(server.close_reason.code), codes::kReset);
        }
        EXPECT_EQ(server.close_reason.Text().rfind(std::string(c.operation) + ": ", 0), 0u)
            << server.close_reason.Text();
        OnLoop([&] { listener->Close(); });
    }
}

// Errors are values: the failed call, the platform's code and a text.
TEST_F(NetTest, FailuresComeBackAsErrors) {
    Listener* listener = ListenEcho();
    unsigned short taken = port_;
    struct ListenCase {
        Endpoint where;
        const char* operation;
        unsigned long code;
    };
    for (const ListenCase& c : {ListenCase{{"no.such.address", 0}, "address", kBadAddress},
                                ListenCase{{"127.0.0.1", taken}, "bind", kInUse},
                                ListenCase{{"", 80}, "address", kBadAddress}}) {
        Error error;
        EXPECT_EQ(tcp_->Listen(c.where, [](Stream&) {}, &error), nullptr) << c.where.Text();
        EXPECT_STREQ(error.operation, c.operation) << c.where.Text();
        EXPECT_EQ(error.code, c.code) << c.where.Text();
    }
    // A port nobody listens on any more refuses; a bad address never starts.
    OnLoop([&] { listener->Close(); });
    struct ConnectCase {
        Endpoint where;
        const char* operation;
        unsigned long code;
    };
    for (const ConnectCase& c : {ConnectCase{{"127.0.0.1", taken}, "connect", codes::kRefused},
                                 ConnectCase{{"::1::2", 1}, "address", kBadAddress}}) {
        Record& record = *NewRecord();
        port_ = c.where.port;
        tcp_->Connect(c.where, [&](Stream* stream, const Error& error) {
            EXPECT_EQ(stream, nullptr);
            record.connect_error = error;
            ++record.connects;
            record.connected.Open();
        });
        ASSERT_TRUE(record.connected.WaitFor(kLimit));
        EXPECT_EQ(record.connects, 1);
        EXPECT_STREQ(record.connect_error.operation, c.operation) << c.where.Text();
        EXPECT_EQ(codes::Canonical(record.connect_error.code), c.code) << c.where.Text();
    }
    EXPECT_EQ(Error().Text(), "no error");
#if !defined(_WIN32)
    EXPECT_EQ(Error("connect", ECONNREFUSED).Text(), "connect: Connection refused (111)");
#endif
    EXPECT_EQ((Endpoint{"::1", 8080}).Text(), "[::1]:8080");
    EXPECT_EQ((Endpoint{"127.0.0.1", 80}).Text(), "127.0.0.1:80");
}

// A paused stream holds what its read brought; Read delivers it in a later
// pass and in order. A Read from within the read callback replaces the
// callback for the next piece.
TEST_F(NetTest, PausedReadingHoldsDataUntilReadResumes) {
    const std::string data = Pattern(3u << 20, 11);
    Record& server = *NewRecord();
    server.expected = data.size();
    int pieces_while_paused = 0;
    bool paused = false;
    Listen([&](Stream& stream) {
        Track(stream, &server);
        stream.Read([&](Stream& s, const char* d, size_t size) {
            if (paused) ++pieces_while_paused;
            server.received.append(d, size);
            s.PauseReading();
            paused = true;
            struct Resume : quorvex::Task {
                Stream* stream;
                bool* paused;
                Record* record;
                void Execute() override {
                    *paused = false;
                    Record* r = record;
                    stream->Read([r](Stream& again, const char* more, size_t n) {
                        r->received.append(more == nullptr ? "" : more, n);
                        if (r->received.size() >= r->expected) r->complete.Open();
                        again.Read([r](Stream&, const char* rest, size_t m) {
                            r->received.append(rest == nullptr ? "" : rest, m);
                            if (r->received.size() >= r->expected) r->complete.Open();
                        });
                    });
                    delete this;
                }
            };
            Resume* resume = new Resume;
            resume->stream = &s;
            resume->paused = &paused;
            resume->record = &server;
            s.Loop().PostTask(resume, false);
        });
    });
    RawClient client(port_);
    client.Send(data);
    ASSERT_TRUE(server.complete.WaitFor(kLimit));
    tcp_->Shutdown();  // before the locals the callbacks name go away
    EXPECT_EQ(pieces_while_paused, 0);
    EXPECT_TRUE(server.received == data) << server.received.size();
}

// Closing from within callbacks: a server that refuses connections in its
// accept callback, and one that closes after the first piece it reads.
TEST_F(NetTest, CallbacksMayCloseTheirStream) {
    for (bool in_accept : {true, false}) {
        SCOPED_TRACE(in_accept ? "accept" : "read");
        Record& server = *NewRecord();
        Listener* listener = Listen([&](Stream& stream) {
            Track(stream, &server);
            if (in_accept) return stream.Abort();
            stream.Read([&](Stream& s, const char*, size_t) {
                s.Write("bye");
                s.Close();
                s.Close();
            });
        });
        RawClient client(port_);
        if (!in_accept) client.Send("hello");
        std::string reply = client.ReceiveAll();
        ASSERT_TRUE(server.closed.WaitFor(kLimit));
        EXPECT_EQ(server.closes, 1);
        EXPECT_EQ(reply, in_accept ? "" : "bye");
        OnLoop([&] { listener->Close(); });
    }
}

// Shutdown with connections reading, writing into full buffers and
// connecting: every callback runs exactly once and nothing stays open.
TEST_F(NetTest, ShutdownEndsEverythingInFlight) {
    constexpr int kConnections = 20;
    std::atomic<int> server_closes{0};
    std::atomic<int> accepts{0};
    qt::Latch accepted(kConnections);
    Listen([&](Stream& stream) {
        ++accepts;
        stream.OnClose([&](Stream&, const Error&) { ++server_closes; });
        stream.Read([](Stream&, const char*, size_t) {});
        stream.Write(Pattern(8u << 20, 5));
        accepted.CountDown();
    });
    std::vector<Record*> records;
    for (int i = 0; i < kConnections; ++i) {
        records.push_back(NewRecord());
        Connect(records.back(), [](Stream& stream) { stream.PauseReading(); });
    }
    ASSERT_TRUE(accepted.WaitFor(kLimit));
    Record& late = *NewRecord();  // its connect may be started or not when Shutdown comes
    Connect(&late);
    tcp_->Shutdown();
    EXPECT_EQ(tcp_->LiveCount(), 0u);
    EXPECT_EQ(server_closes.load(), accepts.load());  // the late connect's, too, if it was accepted
    EXPECT_GE(accepts.load(), kConnections);
    for (Record* record : records) {
        EXPECT_EQ(record->connects, 1);
        EXPECT_EQ(record->closes, 1);
    }
    EXPECT_EQ(late.connects, 1);
    EXPECT_EQ(late.closes, late.connect_error ? 0 : 1);
    // The service takes no new work after Shutdown.
    Error error;
    EXPECT_EQ(tcp_->Listen({"127.0.0.1", 0}, [](Stream&) {}, &error), nullptr);
    EXPECT_STREQ(error.operation, "service");
    EXPECT_EQ(error.code, kShutDown);
    Record& refused = *NewRecord();
    Connect(&refused);
    ASSERT_TRUE(refused.connected.WaitFor(kLimit));
    EXPECT_STREQ(refused.connect_error.operation, "service");
}

// ClearTask on the loop discards the service's own tasks too (the first
// accepts, a connect's start): Shutdown still ends every object, and the
// connect's callback reports the cancel.
TEST_F(NetTest, DiscardedTasksDoNotStrandTheService) {
    Record& record = *NewRecord();
    OnLoop([&] {
        Listen([](Stream&) {});
        Connect(&record);
        loop_.ClearTask();
    });
    EXPECT_EQ(tcp_->LiveCount(), 2u);
    tcp_->Shutdown();
    EXPECT_EQ(tcp_->LiveCount(), 0u);
    EXPECT_EQ(record.connects, 1);
    EXPECT_STREQ(record.connect_error.operation, "connect");
    EXPECT_EQ(record.connect_error.code, kCancelled);
}

// CloseAll aborts what is open and keeps the service usable.
TEST_F(NetTest, CloseAllLeavesTheServiceUsable) {
    ListenEcho();
    Record& first = *NewRecord();
    Connect(&first);
    ASSERT_TRUE(first.connected.WaitFor(kLimit));
    tcp_->CloseAll();
    ASSERT_TRUE(first.closed.WaitFor(kLimit));
    EXPECT_FALSE(first.close_reason);
    ListenEcho();
    Record& second = *NewRecord();
    second.expected = 4;
    Connect(&second, [](Stream& stream) { stream.Write("ping"); });
    ASSERT_TRUE(second.complete.WaitFor(kLimit));
    EXPECT_EQ(second.received, "ping");
}

// Allocation failures on the calling thread at every step of Listen and of
// Connect, the loop's own entries included: each attempt works or reports
// "memory", every connect callback runs once, and Shutdown leaves nothing
// (the sanitizer build checks for leaks). A fresh loop per step, since a
// failed wake-up packet slows a loop down for the rest of its life.
// The lingering close refuses a client that goes on sending: the reply
// arrives followed by the end of the stream, what the client sends after
// it is read and dropped (no reset), and the socket closes, with no error,
// once the client ends its side, or after the linger when it never does.
TEST_F(NetTest, ShutdownSendsTheReplyHalfClosesAndDropsWhatFollows) {
    constexpr unsigned long kLingerMs = 200;
    for (bool client_ends : {true, false}) {
        SCOPED_TRACE(client_ends ? "the client ends its side" : "the client never ends");
        qt::Gate closed;
        Error reason("unset", 1);
        std::chrono::steady_clock::time_point closed_at;
        Listener* listener = Listen([&](Stream& stream) {
            stream.OnClose([&](Stream&, const Error& why) {
                reason = why;
                closed_at = std::chrono::steady_clock::now();
                closed.Open();
            });
            stream.Read([](Stream& s, const char*, size_t size) {
                if (size == 0) return;
                s.Write("REFUSED\n");
                s.Shutdown(kLingerMs);
                s.Write("never sent");  // the stream is closing
            });
        });
        RawClient client(port_);
#if defined(_WIN32)
        DWORD receive_limit = 20000;
#else
        timeval receive_limit = {20, 0};
#endif
        setsockopt(client.socket(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive_limit),
                   sizeof receive_limit);
        const auto asked = std::chrono::steady_clock::now();  // before the half-close
        client.Send("request");
        char reply[64];
        size_t got = 0;
        while (got < 8) {
            int n = recv(client.socket(), reply + got, int(sizeof reply - got), 0);
            ASSERT_GT(n, 0);
            got += size_t(n);
        }
        EXPECT_EQ(std::string(reply, got), "REFUSED\n");
        // The end of the stream follows the reply; the server still reads.
        EXPECT_EQ(recv(client.socket(), reply, sizeof reply, 0), 0);
        client.Send(Pattern(256 * 1024, 3));
        if (client_ends) client.EndWriting();
        ASSERT_TRUE(closed.WaitFor(kLimit));
        EXPECT_FALSE(reason) << reason.Text();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(closed_at - asked);
        if (!client_ends) {
            EXPECT_GE(waited.count(), long(kLingerMs));
        }
        EXPECT_LT(waited.count(), 10000);
        // Everything the client sent was read: the close sent no reset.
        EXPECT_EQ(recv(client.socket(), reply, sizeof reply, 0), 0);
        OnLoop([listener] { listener->Close(); });
    }
}

#if !defined(_WIN32)
// Receives exactly size bytes within the socket's receive time limit.
std::string ReceiveExactly(RawSocket socket, size_t size) {
    std::string got;
    char buffer[256];
    while (got.size() < size) {
        ssize_t n = recv(socket, buffer, std::min(sizeof buffer, size - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    return got;
}

void LimitReceiveWait(RawSocket socket, int seconds) {
    timeval limit = {seconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

double ProcessCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Lowers the process's descriptor limit to a few above those open now
// while alive, and restores it when destroyed. The kernel applies the limit
// that held when an io_uring accept was submitted, so the accepts of a test
// must start after the lowering.
class LoweredDescriptorLimit {
public:
    LoweredDescriptorLimit() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        if (DIR* open_fds = opendir("/proc/self/fd")) {
            while (dirent* entry = readdir(open_fds)) highest = std::max(highest, std::atoi(entry->d_name));
            closedir(open_fds);
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = rlim_t(highest) + 64;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~LoweredDescriptorLimit() {
        Free();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // Opens descriptors until none is left.
    void UseUp() {
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                EXPECT_EQ(errno, EMFILE);
                return;
            }
            fillers_.push_back(fd);
        }
    }
    void Free() {
        for (int fd : fillers_) close(fd);
        fillers_.clear();
    }

private:
    rlimit saved_;
    std::vector<int> fillers_;
};

// Out of descriptors, a listener's accepts fail (EMFILE) and are retried
// every 100 ms: the loop does not spin, the connection already accepted is
// still served, and the connection that waits meanwhile is accepted once
// descriptors are free again. Each episode writes one record, however many
// retries it takes.
TEST_F(NetTest, OutOfDescriptorsTheListenerWaitsWithoutSpinningAndRecovers) {
    constexpr auto kWindow = std::chrono::milliseconds(600);
    const std::string record = qt::Expected(
        ".\\net", 750, "quorvex::net::ListenerImpl::RetryLater",
        "<Listener accept failed " + std::to_string(EMFILE) +
            ": out of descriptors or memory, retried every 100 ms until one succeeds>");
    qt::LogCapture log;
    LoweredDescriptorLimit limit;
    if (HasFailure()) return;
    std::atomic<int> accepted{0};
    Listen([&](Stream& stream) {
        ++accepted;
        stream.Read([](Stream& s, const char* data, size_t size) { s.Write(data, size); });
    });
    RawClient served(port_);
    LimitReceiveWait(served.socket(), 20);
    served.Send("before");
    ASSERT_EQ(ReceiveExactly(served.socket(), 6), "before");
    // Made now, connected once the descriptors are used up.
    const RawSocket waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    LimitReceiveWait(waiting, 20);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);

    limit.UseUp();
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Over the window the listener retries its accepts a few times; a loop
    // that spun would burn the window's whole length in CPU time.
    const double cpu_before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    while (std::chrono::steady_clock::now() - start < kWindow) {
        served.Send("during");
        ASSERT_EQ(ReceiveExactly(served.socket(), 6), "during") << "round " << rounds;
        ++rounds;
        poll(nullptr, 0, 50);  // the window's length, not a synchronisation
    }
    const double cpu = ProcessCpuSeconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(cpu, wall / 2) << "CPU seconds over " << wall << " s out of descriptors";
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(log.Messages(4), std::vector<std::string>{record});
    // The loop runs a task of a type it has never run before (a sanitizer
    // that checks the dynamic type of such a call must not need a descriptor).
    struct FirstOfItsKind : quorvex::Task {
        bool ran = false;
        void Execute() override { ran = true; }
    } task;
    loop_.PostTask(&task, true);
    EXPECT_TRUE(task.ran);

    // Descriptors are free again: the waiting connection is accepted and served.
    limit.Free();
    ASSERT_EQ(send(waiting, "after", 5, 0), 5);
    EXPECT_EQ(ReceiveExactly(waiting, 5), "after");
    EXPECT_EQ(accepted, 2);
    close(waiting);

    // A second episode after the recovery writes its own record.
    const RawSocket again = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(again, 0);
    limit.UseUp();
    ASSERT_EQ(connect(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    log.WaitForMessage(record, 2);
    limit.Free();
    ASSERT_EQ(send(again, "again", 5, 0), 5);
    LimitReceiveWait(again, 20);
    EXPECT_EQ(ReceiveExactly(again, 5), "again");
    close(again);
    EXPECT_EQ(log.Messages(4), (std::vector<std::string>{record, record}));
}

// Under a burst of connects while the loop thread is busy, the kernel's
// queue of completed connections holds them all: the default backlog is
// the system's maximum (a queue of 128 would leave the rest waiting for
// their SYN to be sent again, a second later at the earliest).
TEST_F(NetTest, TheDefaultBacklogHoldsABurstWhileTheLoopIsBusy) {
    constexpr int kBurst = 300;
    int maximum = 0;
    if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(file, "%d", &maximum) != 1) maximum = 0;
        std::fclose(file);
    }
    if (maximum < kBurst + 8) GTEST_SKIP() << "net.core.somaxconn is " << maximum;
    // Accepts go on after the test body has returned, until the fixture
    // stops the service: the handler refers to nothing of the body.
    Listen([](Stream& stream) { stream.Abort(); });
    // The loop thread waits in a task until the burst is measured; the
    // guard releases it on every way out and waits until it has returned.
    struct Busy : quorvex::Task {
        qt::Gate release;
        void Execute() override { release.Wait(); }
    } busy;
    struct Release {
        ThreadLoopForIO* loop;
        Busy* busy;
        ~Release() {
            busy->release.Open();
            struct Nothing : quorvex::Task {
                void Execute() override {}
            } after;
            loop->PostTask(&after, true);
        }
    } release{&loop_, &busy};
    loop_.PostTask(&busy, false);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    std::vector<pollfd> clients;
    for (int i = 0; i < kBurst; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << errno;
        clients.push_back(pollfd{fd, POLLOUT, 0});
    }
    // Every connect completes within well under the second a lost SYN costs.
    const auto start = std::chrono::steady_clock::now();
    size_t done = 0;
    for (pollfd& client : clients) {
        const int left = 900 - int(qt::ElapsedMs(start));
        if (left <= 0 || poll(&client, 1, left) != 1) break;
        int error = -1;
        socklen_t size = sizeof error;
        getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) break;
        ++done;
    }
    EXPECT_EQ(done, clients.size()) << "connected within 900 ms";
    for (pollfd& client : clients) close(client.fd);
}
#endif

TEST(NetAllocationTest, EveryFailedAllocationIsReported) {
    for (bool connect : {false, true}) {
        int failed = 1;
        for (int step = 0; failed > 0; ++step) {
            SCOPED_TRACE((connect ? "connect, step " : "listen, step ") + std::to_string(step));
            ThreadLoopForIO loop;
            ASSERT_TRUE(loop.Start());
            {
                qt::LogCapture log;
                TcpService tcp(loop);
                Error error;
                Listener* server = connect ? tcp.Listen({"127.0.0.1", 0}, [](Stream&) {}) : nullptr;
                Endpoint where = server != nullptr ? server->Local() : Endpoint{"127.0.0.1", 0};
                Record record;
                qt::FailAllocations(step);
                Listener* listener = nullptr;
                if (connect) {
                    tcp.Connect(where, [&record](Stream* stream, const Error& e) {
                        ++record.connects;
                        record.connect_error = e;
                        if (stream != nullptr) stream->Abort();
                        record.connected.Open();
                    });
                } else {
                    listener = tcp.Listen(where, [](Stream&) {}, &error);
                }
                failed = qt::StopFailingAllocations();
                // A failed allocation in the handle table shows as "socket".
                auto expected = [](const Error& e) {
                    return std::string(e.operation) == "memory" || std::string(e.operation) == "socket";
                };
                if (connect) {
                    ASSERT_TRUE(record.connected.WaitFor(kLimit));
                    if (record.connect_error) {
                        EXPECT_TRUE(expected(record.connect_error)) << record.connect_error.Text();
                    }
                } else if (listener == nullptr) {
                    EXPECT_TRUE(expected(error)) << error.Text();
                }
                tcp.Shutdown();
                EXPECT_EQ(tcp.LiveCount(), 0u);
                EXPECT_EQ(record.connects, connect ? 1 : 0);
            }
            loop.Wait(false);
        }
    }
}

#if !defined(_WIN32)
// A socket whose registration with the loop fails: the pump writes its
// record, the listener's accepts cannot start, and Shutdown still ends it.
// (Windows does not detect an unregistered handle, see quorvex_io.h.)
TEST_F(NetTest, FailedRegistrationIsRecordedAndEndsCleanly) {
    qt::LogCapture log;
    {
        qt::FailGuard fail(quorvex::fault::kPortAssociate, 1, ENOSPC);
        Listen([](Stream&) {});
    }
    tcp_->Shutdown();
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{qt::Expected(".\\LoopPump", 224, "CLoopPumpForIO::RegisterIOHandler",
                                                    "<RegisterIOHandler CreateIoCompletionPort failed " +
                                                        std::to_string(ENOSPC) + ">")});
}
#endif

// A handler that reads "SHUTDOWN" stops the service from the loop thread:
// Shutdown returns there (and fn::Call runs inline) instead of waiting for
// itself; the reply it queued, far larger than the socket buffers, and what
// it writes after the call arrive whole; the idle connection and the
// listener close; a Drain callback tells when all of it is gone.
TEST_F(NetTest, ShutdownFromAHandlerReturnsAndClosesEverythingGracefully) {
    const std::string reply = Pattern(8u << 20, 11);
    std::atomic<int> server_closes{0};
    std::atomic<int> reasons{0};
    std::atomic<bool> returned{false};
    std::atomic<int> called{0};
    qt::Latch accepted(2);
    Listen([&](Stream& stream) {
        stream.OnClose([&](Stream&, const Error& reason) {
            if (reason) ++reasons;
            ++server_closes;
        });
        stream.Read([&, command = std::string()](Stream& s, const char* data, size_t size) mutable {
            command.append(data == nullptr ? "" : data, size);
            if (command != "SHUTDOWN\n") return;
            s.Write(reply);
            tcp_->Shutdown();
            returned = true;
            called = quorvex::fn::Call(loop_, [] { return 3; });
            EXPECT_TRUE(s.Write("after\n"));  // the stop comes in a later pass
        });
        accepted.CountDown();
    });
    RawClient idle(port_);
    RawClient commander(port_);
    ASSERT_TRUE(accepted.WaitFor(kLimit));
    commander.Send("SHUTDOWN\n");
    const std::string received = commander.ReceiveAll();
    EXPECT_TRUE(received == reply + "after\n") << received.size();
    EXPECT_EQ(idle.ReceiveAll(), "");
    qt::Gate all_closed;
    size_t live_at_end = 1;
    EXPECT_TRUE(tcp_->Drain([&] {
        live_at_end = tcp_->LiveCount();
        all_closed.Open();
    }));
    ASSERT_TRUE(all_closed.WaitFor(kLimit));
    EXPECT_TRUE(returned);
    EXPECT_EQ(called.load(), 3);
    EXPECT_EQ(server_closes.load(), 2);
    EXPECT_EQ(reasons.load(), 0);
    EXPECT_EQ(live_at_end, 0u);
    Error error;
    EXPECT_EQ(tcp_->Listen({"127.0.0.1", 0}, [](Stream&) {}, &error), nullptr);
    EXPECT_STREQ(error.operation, "service");
}

// Drain, from another thread or from a handler: the listener closes, the
// reply queued (8 MiB, the peer not reading yet) and one written right after
// the call go out whole, the stream closes with no error, and the callback
// runs once everything is gone; from then on the service takes no work.
TEST_F(NetTest, DrainSendsWhatIsQueuedThenClosesEverything) {
    for (bool from_handler : {false, true}) {
        SCOPED_TRACE(from_handler ? "from the handler" : "from another thread");
        tcp_.reset(new TcpService(loop_));
        const std::string reply = Pattern(8u << 20, 13);
        Record& server = *NewRecord();
        qt::Gate replied, all_closed;
        std::atomic<int> callbacks{0};
        size_t live_at_end = 1;
        auto on_closed = [&] {
            live_at_end = tcp_->LiveCount();
            ++callbacks;
            all_closed.Open();
        };
        Listen([&](Stream& stream) {
            stream.OnClose([&](Stream&, const Error& reason) {
                server.close_reason = reason;
                ++server.closes;
            });
            stream.Read([&](Stream& s, const char*, size_t size) {
                if (size == 0) return;
                if (from_handler) {
                    EXPECT_TRUE(tcp_->Drain(on_closed));
                }
                EXPECT_TRUE(s.Write(reply.substr(0, 1000)));
                EXPECT_TRUE(s.Write(reply.substr(1000)));
                replied.Open();
            });
        });
        RawClient client(port_);
        client.Send("x");
        ASSERT_TRUE(replied.WaitFor(kLimit));
        if (!from_handler) {
            EXPECT_TRUE(tcp_->Drain(on_closed));
        }
        const std::string received = client.ReceiveAll();
        EXPECT_TRUE(received == reply) << received.size();
        ASSERT_TRUE(all_closed.WaitFor(kLimit));
        EXPECT_EQ(server.closes, 1);
        EXPECT_FALSE(server.close_reason) << server.close_reason.Text();
        EXPECT_EQ(live_at_end, 0u);
        Error error;
        EXPECT_EQ(tcp_->Listen({"127.0.0.1", 0}, [](Stream&) {}, &error), nullptr);
        EXPECT_STREQ(error.operation, "service");
        Record& refused = *NewRecord();
        Connect(&refused);
        ASSERT_TRUE(refused.connected.WaitFor(kLimit));
        EXPECT_STREQ(refused.connect_error.operation, "service");
        tcp_->Shutdown();
        EXPECT_EQ(callbacks.load(), 1);
    }
}

// A peer that never reads keeps a graceful close waiting: after the grace
// (never before it) Drain aborts the stream, whose close callback says why;
// a grace of 0 aborts at once.
TEST_F(NetTest, DrainAbortsAStreamWhosePeerNeverReadsAfterTheGrace) {
    for (unsigned long grace : {300ul, 0ul}) {
        SCOPED_TRACE("grace " + std::to_string(grace) + " ms");
        tcp_.reset(new TcpService(loop_));
        Record& server = *NewRecord();
        qt::Gate queued, all_closed;
        Listen([&](Stream& stream) {
            stream.OnClose([&](Stream&, const Error& reason) {
                server.close_reason = reason;
                ++server.closes;
            });
            stream.Write(Pattern(16u << 20, 17));  // far more than the buffers hold
            queued.Open();
        });
        RawClient client(port_);  // reads nothing
        ASSERT_TRUE(queued.WaitFor(kLimit));
        const auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point closed_at;
        ASSERT_TRUE(tcp_->Drain(
            [&] {
                closed_at = std::chrono::steady_clock::now();
                all_closed.Open();
            },
            grace));
        ASSERT_TRUE(all_closed.WaitFor(kLimit));
        EXPECT_GE(closed_at - start, std::chrono::milliseconds(grace));
        EXPECT_LT(closed_at - start, std::chrono::seconds(30));
        EXPECT_EQ(server.closes, 1);
        EXPECT_STREQ(server.close_reason.operation, "write");
        EXPECT_EQ(server.close_reason.code, kTimedOut);
    }
}

// The loop discards the stop's task (ClearTask): the service's next
// completion carries the stop out, and its callback still runs.
TEST_F(NetTest, ADiscardedDrainIsCarriedOutByTheNextCompletion) {
    Listen([](Stream&) {});
    qt::Gate all_closed;
    OnLoop([&] {
        EXPECT_TRUE(tcp_->Drain([&] { all_closed.Open(); }));
        loop_.ClearTask();
    });
    EXPECT_EQ(tcp_->LiveCount(), 1u);
    RawClient client(port_);  // its accept is the service's next completion
    EXPECT_EQ(client.ReceiveAll(), "");
    ASSERT_TRUE(all_closed.WaitFor(kLimit));
    EXPECT_EQ(tcp_->LiveCount(), 0u);
}

// Destroyed by a handler on its own loop thread, the service does not wait
// for itself: the destructor returns, the reply queued before it goes out,
// and what the service held is released after its last callback (the
// sanitizer build checks that nothing leaks).
TEST_F(NetTest, DestroyedOnItsLoopThreadTheServiceDrainsThenLetsGo) {
    const std::string reply = Pattern(8u << 20, 19);
    TcpService* service = tcp_.get();
    Record& server = *NewRecord();
    std::atomic<bool> destroyed{false};
    Listen([&](Stream& stream) {
        stream.OnClose([&](Stream&, const Error& reason) {
            server.close_reason = reason;
            server.closed.Open();
        });
        stream.Read([&](Stream& s, const char*, size_t size) {
            if (size == 0 || destroyed) return;
            s.Write(reply);
            delete service;
            destroyed = true;
        });
    });
    tcp_.release();
    RawClient client(port_);
    client.Send("x");
    const std::string received = client.ReceiveAll();
    EXPECT_TRUE(received == reply) << received.size();
    ASSERT_TRUE(server.closed.WaitFor(kLimit));
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(server.close_reason) << server.close_reason.Text();
}

// Drain on the loop thread with allocations failing there, at every step:
// in the call, from step N on (the callback's storage: Drain is then false
// and the service still serves; the stop's task or its entry: the stop is
// then done within the call); in the stop's own task, allocation N alone
// (an object's finish is lost and recovered, the grace timer fails: what
// still waits is aborted at once). Every step ends with everything closed
// and the callback run once; the only records are the loop's post (and,
// when the post had to wake the loop, its wake-up's) and the timer's, and
// each path was taken.
TEST(NetAllocationTest, DrainOnTheLoopThreadSurvivesFailedAllocations) {
    const std::string post_failed = qt::Expected(".\\threadloopImpl", 90, "quorvex::ThreadLoopImpl::PostTask",
                                                 "<ThreadLoopImpl PostTask new failed >");
    const std::string timer_failed =
        qt::Expected(".\\timer_queue", 241, "quorvex::LoopTimer::LoopTimer", "<new LoopTimer failed>");
    const std::string wake_failed =
        qt::Expected(".\\LoopPump", 206, "CLoopPumpForIO::ScheduleTask",
                     "<ScheduleTask PostQueuedCompletionStatus failed " + std::to_string(kNoMemory) + ">");
    bool saw_post_failed = false, saw_timer_failed = false, saw_refused = false;
    for (bool in_the_call : {true, false}) {
        int failed = 1;
        for (int step = 0; failed > 0; ++step) {
            SCOPED_TRACE((in_the_call ? "in the call, step " : "in the stop's task, step ") + std::to_string(step));
            ThreadLoopForIO loop;
            ASSERT_TRUE(loop.Start());
            qt::LogCapture log;
            {
                TcpService tcp(loop);
                qt::Gate closed;
                std::atomic<int> callbacks{0};
                bool accepted = false;
                // The listener's task and the Submit are posted from a thread
                // made after the loop's: posts of different threads are carved
                // from different blocks of the loop's entry cache, so the
                // loop's own post below needs a block of its own (and can
                // fail), whatever number of threads the process made before.
                bool listening = false;
                std::future<int> drain;
                std::thread poster([&] {
                    listening = tcp.Listen({"127.0.0.1", 0}, [](Stream&) {}) != nullptr;
                    drain = quorvex::fn::Submit(loop, [&] {
                    if (in_the_call) qt::FailAllocations(step, 1 << 20);
                    accepted = tcp.Drain([&] {
                        ++callbacks;
                        closed.Open();
                    });
                    if (in_the_call) return qt::StopFailingAllocations();
                    qt::FailAllocations(step);  // for the stop's task, which runs next
                    return 0;
                    });
                });
                poster.join();
                ASSERT_TRUE(listening);
                failed = drain.get();
                if (!in_the_call) {
                    failed = quorvex::fn::Call(loop, [] { return qt::StopFailingAllocations(); });
                }
                if (accepted) {
                    ASSERT_TRUE(closed.WaitFor(kLimit));
                    EXPECT_EQ(tcp.LiveCount(), 0u);
                } else {
                    saw_refused = true;
                    EXPECT_EQ(tcp.LiveCount(), 1u);  // nothing changed: it still serves
                    EXPECT_NE(tcp.Listen({"127.0.0.1", 0}, [](Stream&) {}), nullptr);
                }
                tcp.Shutdown();
                EXPECT_EQ(callbacks.load(), accepted ? 1 : 0);
            }
            loop.Wait(false);
            for (const std::string& record : log.Messages()) {
                EXPECT_TRUE(record == post_failed || record == timer_failed || record == wake_failed) << record;
                saw_post_failed = saw_post_failed || record == post_failed;
                saw_timer_failed = saw_timer_failed || record == timer_failed;
            }
        }
    }
    EXPECT_TRUE(saw_refused);
    EXPECT_TRUE(saw_post_failed);
    EXPECT_TRUE(saw_timer_failed);
}

// A service whose implementation could not be allocated keeps the header's
// promises: Loop is the loop it was given, Connect's callback runs at once on
// the calling thread with "memory", Drain's at once too, and nothing else
// does anything.
TEST(NetInertTest, AnInertServiceKeepsItsPromises) {
    ThreadLoopForIO loop;
    ASSERT_TRUE(loop.Start());
    {
        std::optional<TcpService> tcp;
        {
            qt::AllocFailGuard fail(0);
            tcp.emplace(loop);
        }
        EXPECT_EQ(&tcp->Loop(), &loop);
        EXPECT_EQ(tcp->LiveCount(), 0u);
        Error error;
        EXPECT_EQ(tcp->Listen({"127.0.0.1", 0}, [](Stream&) {}, &error), nullptr);
        EXPECT_STREQ(error.operation, "memory");
        int connects = 0;
        Stream* connected = nullptr;
        Error connect_error;
        std::thread::id connect_thread;
        tcp->Connect({"127.0.0.1", 9}, [&](Stream* stream, const Error& e) {
            ++connects;
            connected = stream;
            connect_error = e;
            connect_thread = std::this_thread::get_id();
        });
        EXPECT_EQ(connects, 1);
        EXPECT_EQ(connected, nullptr);
        EXPECT_STREQ(connect_error.operation, "memory");
        EXPECT_EQ(connect_error.code, kNoMemory);
        EXPECT_EQ(connect_thread, std::this_thread::get_id());
        int closed = 0;
        EXPECT_TRUE(tcp->Drain([&] { ++closed; }));
        EXPECT_EQ(closed, 1);
        tcp->CloseAll();
        tcp->Shutdown();
        EXPECT_EQ(tcp->LiveCount(), 0u);
    }
    loop.Wait(false);
}

}  // namespace
