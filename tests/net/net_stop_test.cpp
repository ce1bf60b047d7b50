// Stopping the TCP helpers: Shutdown with everything in flight, a loop that
// discards the service's tasks, CloseAll, the lingering close of Shutdown,
// the graceful stop (Drain), and Shutdown and destruction on the loop
// thread.
#include "net_test_support.h"

namespace {

using namespace net_test;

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

}  // namespace
