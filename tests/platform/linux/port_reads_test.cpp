// The Linux completion port on both backends: reads after short reads, the
// order of a descriptor's packets, what waits behind a busy descriptor, and
// reads of the dequeuing thread that wait for their socket to become
// readable.
#include "../port_test_support.h"

namespace {

using namespace port_test;

// A connected pair of TCP sockets on the loopback: fds[0] accepted, fds[1]
// the connecting end (Nagle off, so every send leaves at once).
void TcpPair(int fds[2]) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fds[1], 0);
    ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fds[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fds[0], 0);
    close(listener);
    int one = 1;
    ASSERT_EQ(setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
}

// After a TCP read that brought less than it asked for, the next read
// finishes for whatever comes next: more bytes, the end of the stream (and
// every read after it), also when it came before that short read, and the
// bytes behind urgent data, where a read stops short although more is there.
TEST_P(PortTest, AReadAfterAShortTcpReadFinishesForWhateverComesNext) {
    using Peer = std::function<void(int)>;
    const Peer bytes = [](int peer) { ASSERT_EQ(send(peer, "abc", 3, 0), 3); };
    const Peer bytes_and_end = [](int peer) {
        ASSERT_EQ(send(peer, "abc", 3, 0), 3);
        ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    };
    const Peer urgent = [](int peer) {
        ASSERT_EQ(send(peer, "abcU", 4, MSG_OOB), 4);  // "U" is urgent
        ASSERT_EQ(send(peer, "de", 2, 0), 2);
    };
    struct Case {
        const char* name;
        Peer before;                        // what the peer does before the first read runs ("abc" first)
        Peer then;                          // what it does once the second read waits
        std::vector<std::string> expected;  // what the reads after the first one bring
    } const cases[] = {
        {"more bytes", bytes, [](int peer) { ASSERT_EQ(send(peer, "de", 2, 0), 2); }, {"de"}},
        {"end of stream", bytes, [](int peer) { ASSERT_EQ(shutdown(peer, SHUT_WR), 0); }, {"", ""}},
        {"end of stream behind the bytes", bytes_and_end, nullptr, {"", ""}},
        {"bytes behind urgent data", urgent, nullptr, {"de"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2] = {-1, -1};
        ASSERT_NO_FATAL_FAILURE(TcpPair(fds));
        void* reader = Associated(fds[0], 5);
        Own(fds[1]);
        char buffer[64];
        Overlapped read = {};
        ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &read), 0u);
        ASSERT_NO_FATAL_FAILURE(c.before(fds[1]));
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        ASSERT_EQ(packet.overlapped, &read);
        ASSERT_EQ(std::string(buffer, packet.bytes), "abc");
        for (size_t i = 0; i < c.expected.size(); ++i) {
            read = {};
            ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &read), 0u);
            if (i == 0 && c.then) {
                EXPECT_FALSE(Dequeue(port_, 0).ok) << "nothing has come yet";
                c.then(fds[1]);
            }
            packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            ASSERT_EQ(packet.overlapped, &read);
            EXPECT_EQ(std::string(buffer, packet.bytes), c.expected[i]);
        }
    }
}

// Operations of one descriptor finish in some order, and their packets
// leave in that order, also when the later one was started by the thread
// that dequeues and finished at once (such a packet may otherwise go out
// before the queue). The earlier one is started from another thread.
TEST_P(PortTest, PacketsOfADescriptorLeaveInTheOrderItsOperationsFinished) {
    struct Case {
        const char* name;
        bool later_reads;  // the later operation: a read, or a write
    } const cases[] = {{"read, then write", false}, {"read, then read", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        StreamPair(true, fds);
        void* handle = Associated(fds[0], 3);
        Own(fds[1]);
        ASSERT_EQ(write(fds[1], "xz", 2), 2);
        ASSERT_TRUE(kernel::PortPost(port_, 0, 9, nullptr));
        ASSERT_TRUE(Dequeue(port_, kCompletionLimitMs).ok);  // this thread is the dequeuer
        char first_buffer[1], second_buffer[1];
        Overlapped first = {}, second = {};
        std::thread other([&] { EXPECT_EQ(io::StartRead(handle, first_buffer, 1, &first), 0u); });
        other.join();
        ASSERT_EQ(c.later_reads ? io::StartRead(handle, second_buffer, 1, &second)
                                : io::StartWrite(handle, "y", 1, &second),
                  0u);
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.overlapped, &first);
        packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.overlapped, &second);
        EXPECT_EQ(first_buffer[0], 'x');
        if (c.later_reads) {
            EXPECT_EQ(second_buffer[0], 'z');
        }
    }
}

// The dequeuing thread re-arms a busy descriptor whose reads finish at once
// at every dequeue; a packet that joins the queue meanwhile (a post, an
// operation that another thread finished, or one that the dequeuing thread
// itself started on another descriptor) is still handed out within a
// bounded number of dequeues.
TEST_P(PortTest, WhatIsQueuedBehindABusyDescriptorIsServedWithinABound) {
    constexpr int kSteadyDequeues = 100;
    constexpr int kBound = 256;
    enum class Joins { kPost, kReadOfAnotherThread, kReadOfThisThread };
    struct Case {
        const char* name;
        Joins joins;
    } const cases[] = {{"posted packet", Joins::kPost},
                       {"operation of another thread", Joins::kReadOfAnotherThread},
                       {"operation of the dequeuing thread", Joins::kReadOfThisThread}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int busy_fds[2], other_fds[2];
        StreamPair(true, busy_fds);
        StreamPair(true, other_fds);
        void* busy = Associated(busy_fds[0], 1);
        void* other = Associated(other_fds[0], 2);
        Own(busy_fds[1]);
        Own(other_fds[1]);
        const std::string backlog(64 * 1024, 'b');
        ASSERT_EQ(send(busy_fds[1], backlog.data(), backlog.size(), 0), ssize_t(backlog.size()));
        ASSERT_EQ(write(other_fds[1], "o", 1), 1);
        char busy_buffer[16], other_buffer[1];
        Overlapped busy_read = {}, other_read = {}, marker = {};
        Overlapped* awaited = c.joins == Joins::kPost ? &marker : &other_read;
        ASSERT_EQ(io::StartRead(busy, busy_buffer, sizeof busy_buffer, &busy_read), 0u);
        int since_queued = -1;
        bool served = false;
        for (int dequeues = 0; dequeues < kSteadyDequeues + 10 * kBound; ++dequeues) {
            if (dequeues == kSteadyDequeues) {
                if (c.joins == Joins::kPost) {
                    ASSERT_TRUE(kernel::PortPost(port_, 0, 7, &marker));
                } else if (c.joins == Joins::kReadOfThisThread) {
                    ASSERT_EQ(io::StartRead(other, other_buffer, sizeof other_buffer, &other_read), 0u);
                } else {
                    std::thread starter(
                        [&] { EXPECT_EQ(io::StartRead(other, other_buffer, sizeof other_buffer, &other_read), 0u); });
                    starter.join();
                }
                since_queued = 0;
            }
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            if (packet.overlapped == awaited) {
                ASSERT_GE(since_queued, 0);
                EXPECT_LE(since_queued, kBound);
                served = true;
                break;
            }
            ASSERT_EQ(packet.overlapped, &busy_read);
            if (since_queued >= 0) ++since_queued;
            busy_read = {};
            ASSERT_EQ(io::StartRead(busy, busy_buffer, sizeof busy_buffer, &busy_read), 0u);
        }
        EXPECT_TRUE(served) << "not served within " << 10 * kBound << " dequeues";
        // Leave the port empty for the next case: the busy read's packet.
        io::Close(busy);
        while (Dequeue(port_, 0).ok) {
        }
    }
}

// ---- reads of the dequeuing thread that wait for their socket to become
// readable -------------------------------------------------------------------

// Starts a read of the TCP socket on the dequeuing thread right behind a
// short read of it, so that it most likely finds the socket empty and waits.
void StartReadBehindAShortRead(PortHandle port, void* reader, int peer, char* buffer, size_t size,
                               Overlapped* read) {
    Overlapped first = {};
    ASSERT_EQ(send(peer, "s", 1, 0), 1);
    ASSERT_EQ(io::StartRead(reader, buffer, uint32_t(size), &first), 0u);
    Packet packet = Dequeue(port, kCompletionLimitMs);
    ASSERT_TRUE(packet.ok) << packet.error;
    ASSERT_EQ(packet.overlapped, &first);
    ASSERT_EQ(packet.bytes, 1u);
    *read = {};
    ASSERT_EQ(io::StartRead(reader, buffer, uint32_t(size), read), 0u);
    EXPECT_FALSE(Dequeue(port, 0).ok) << "nothing has come yet";
}

// Waiting reads of several sockets that become readable together all finish
// with their bytes; so do reads of one socket at a time.
TEST_P(PortTest, WaitingReadsOfSocketsThatBecomeReadableTogetherFinishWithTheirBytes) {
    for (int sockets : {1, 8}) {
        SCOPED_TRACE(testing::Message() << sockets << " sockets");
        struct Connection {
            int fds[2];
            void* reader;
            char buffer[8];
            Overlapped read;
        };
        std::vector<Connection> connections(static_cast<size_t>(sockets));
        for (int i = 0; i < sockets; ++i) {
            Connection& c = connections[size_t(i)];
            ASSERT_NO_FATAL_FAILURE(TcpPair(c.fds));
            c.reader = Associated(c.fds[0], uintptr_t(100 + i));
            Own(c.fds[1]);
            ASSERT_NO_FATAL_FAILURE(
                StartReadBehindAShortRead(port_, c.reader, c.fds[1], c.buffer, sizeof c.buffer, &c.read));
        }
        for (int i = 0; i < sockets; ++i) {
            const std::string bytes = "r" + std::to_string(i);
            ASSERT_EQ(send(connections[size_t(i)].fds[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        }
        std::vector<bool> finished(static_cast<size_t>(sockets), false);
        for (int n = 0; n < sockets; ++n) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            ASSERT_GE(packet.key, 100u);
            const size_t i = packet.key - 100;
            ASSERT_LT(i, size_t(sockets));
            EXPECT_FALSE(finished[i]) << "one packet per read";
            finished[i] = true;
            EXPECT_EQ(packet.overlapped, &connections[i].read);
            EXPECT_EQ(std::string(connections[i].buffer, packet.bytes), "r" + std::to_string(i));
        }
        EXPECT_FALSE(Dequeue(port_, 0).ok);
    }
}

// A waiting read ends with ECANCELED when its handle is closed, by another
// thread while the dequeuing thread sleeps or by the dequeuing thread
// itself; a socket that then gets the same descriptor number has its reads
// served as before; and a port closed with a read waiting releases it.
TEST_P(PortTest, AWaitingReadEndsWithItsHandleAndTheDescriptorNumberServesTheNextSocket) {
    for (bool closed_by_another_thread : {true, false}) {
        SCOPED_TRACE(closed_by_another_thread ? "closed by another thread" : "closed by the dequeuing thread");
        int fds[2];
        ASSERT_NO_FATAL_FAILURE(TcpPair(fds));
        const int number = fds[0];
        void* reader = io::HandleFromFd(fds[0]);
        ASSERT_TRUE(kernel::PortAssociate(port_, reader, 1));
        Own(fds[1]);
        char buffer[8];
        Overlapped read = {};
        ASSERT_NO_FATAL_FAILURE(StartReadBehindAShortRead(port_, reader, fds[1], buffer, sizeof buffer, &read));
        int next[2];  // the next connection, made while the number is taken
        ASSERT_NO_FATAL_FAILURE(TcpPair(next));
        std::thread closer;
        if (closed_by_another_thread) {
            closer = std::thread([reader] { EXPECT_EQ(io::Close(reader), 0u); });
        } else {
            ASSERT_EQ(io::Close(reader), 0u);
        }
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        if (closer.joinable()) closer.join();
        EXPECT_FALSE(packet.ok);
        EXPECT_EQ(packet.overlapped, &read);
        EXPECT_EQ(packet.error, uint32_t(ECANCELED));

        // The next connection on the same descriptor number.
        ASSERT_EQ(dup3(next[0], number, O_CLOEXEC), number);
        close(next[0]);
        void* next_reader = Associated(number, 2);
        Own(next[1]);
        ASSERT_NO_FATAL_FAILURE(
            StartReadBehindAShortRead(port_, next_reader, next[1], buffer, sizeof buffer, &read));
        ASSERT_EQ(send(next[1], "next", 4, 0), 4);
        packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.overlapped, &read);
        EXPECT_EQ(std::string(buffer, packet.bytes), "next");
        ASSERT_NO_FATAL_FAILURE(
            StartReadBehindAShortRead(port_, next_reader, next[1], buffer, sizeof buffer, &read));
    }
    // The last read still waits: closing the port ends it.
    kernel::PortClose(port_);
    port_ = nullptr;
}

// A waiting read whose data comes while the dequeuing thread has other
// completions one after another, and so never sleeps, is served within a
// bound.
TEST_P(PortTest, AWaitingReadIsServedWhileOtherCompletionsKeepTheThreadBusy) {
    constexpr int kBound = 256;
    int busy_fds[2], quiet_fds[2];
    StreamPair(true, busy_fds);
    ASSERT_NO_FATAL_FAILURE(TcpPair(quiet_fds));
    void* busy = Associated(busy_fds[0], 1);
    void* quiet = Associated(quiet_fds[0], 2);
    Own(busy_fds[1]);
    Own(quiet_fds[1]);
    char quiet_buffer[8];
    Overlapped quiet_read = {};
    ASSERT_NO_FATAL_FAILURE(
        StartReadBehindAShortRead(port_, quiet, quiet_fds[1], quiet_buffer, sizeof quiet_buffer, &quiet_read));
    const std::string backlog(64 * 1024, 'b');
    ASSERT_EQ(send(busy_fds[1], backlog.data(), backlog.size(), 0), ssize_t(backlog.size()));
    char busy_buffer[16];
    Overlapped busy_read = {};
    ASSERT_EQ(io::StartRead(busy, busy_buffer, sizeof busy_buffer, &busy_read), 0u);
    constexpr int kSteadyDequeues = 8;  // the busy reads finish one after another by then
    bool served = false;
    for (int dequeues = 0; dequeues <= kSteadyDequeues + kBound && !served; ++dequeues) {
        if (dequeues == kSteadyDequeues) {
            ASSERT_EQ(send(quiet_fds[1], "q", 1, 0), 1);
        }
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        if (packet.overlapped == &quiet_read) {
            EXPECT_GE(dequeues, kSteadyDequeues);
            EXPECT_EQ(std::string(quiet_buffer, packet.bytes), "q");
            served = true;
            break;
        }
        ASSERT_EQ(packet.overlapped, &busy_read);
        busy_read = {};
        ASSERT_EQ(io::StartRead(busy, busy_buffer, sizeof busy_buffer, &busy_read), 0u);
    }
    EXPECT_TRUE(served) << "not served within " << kBound << " dequeues";
}

}  // namespace
