// The TCP helpers' streams on real loopback sockets: echo of every byte
// (also of a write larger than the socket buffers), many connections,
// graceful close and abort with operations in flight, a peer's reset, the
// errors as values, flow control by pausing, and callbacks that close their
// stream. Clients are the helpers themselves on the same loop, or a plain
// blocking socket on the test thread.
#include "net_test_support.h"

namespace {

using namespace net_test;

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

}  // namespace
