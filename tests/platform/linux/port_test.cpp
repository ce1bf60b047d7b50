// The Linux completion port on both backends (io_uring and the epoll
// fallback) beyond the portable contract: sleeps and looks of the dequeue,
// pipe, socket and file transfers, reads and writes of the dequeuing thread,
// accepts and connects, failed operations, the handle's life, bad input,
// and what a refusing or closing port does with the operations in flight.
#include "../port_test_support.h"

namespace {

using namespace port_test;

// A sleep ended early by a completion leaves the kernel's wake-up for its
// end set; the sleeps after it must still last exactly their own limits: a
// shorter one is not stretched to that end, a longer one goes on past it.
// The first sleep is ended by a read of a timer descriptor, which finishes
// when the timer expires, 30 ms into the sleep.
TEST_P(PortTest, FiniteSleepsLastTheirOwnLimitsWhateverAnEarlierSleepLeftSet) {
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    ASSERT_GE(timer, 0);
    void* handle = Associated(timer, 7);
    itimerspec when = {};
    when.it_value.tv_nsec = 30 * 1000000;
    ASSERT_EQ(timerfd_settime(timer, 0, &when, nullptr), 0);
    uint64_t expirations = 0;
    Overlapped read = {};
    ASSERT_EQ(io::StartRead(handle, &expirations, sizeof expirations, &read), 0u);
    Packet first = Dequeue(port_, 400);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.overlapped, &read);
    EXPECT_EQ(expirations, 1u);

    for (uint32_t limit : {20u, 800u}) {
        auto start = std::chrono::steady_clock::now();
        Packet packet = Dequeue(port_, limit);
        int64_t elapsed = qt::ElapsedMs(start);
        EXPECT_FALSE(packet.ok);
        EXPECT_EQ(packet.error, uint32_t(ETIMEDOUT));
        EXPECT_GE(elapsed, int64_t(limit)) << "limit " << limit;
        // The short sleep ends long before the wake-up left from the first.
        EXPECT_LT(elapsed, int64_t(limit == 20u ? 300 : 2800)) << "limit " << limit;
    }
}

// A dequeue that only looks may answer that nothing is there right behind
// another look, but what has become ready is found by the next one.
TEST_P(PortTest, WhatBecameReadyIsFoundByTheSecondDequeueThatOnlyLooks) {
    int fds[2];
    StreamPair(true, fds);
    void* reader = Associated(fds[0], 3);
    Own(fds[1]);
    char received[8] = {};
    Overlapped read = {};
    ASSERT_EQ(io::StartRead(reader, received, sizeof received, &read), 0u);  // waits: nothing sent yet
    EXPECT_FALSE(Dequeue(port_, 0).ok);
    EXPECT_FALSE(Dequeue(port_, 0).ok);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    Packet packet = Dequeue(port_, 0);
    if (!packet.ok) packet = Dequeue(port_, 0);
    ASSERT_TRUE(packet.ok) << packet.error;
    EXPECT_EQ(packet.overlapped, &read);
    EXPECT_EQ(packet.bytes, 1u);
    EXPECT_EQ(received[0], 'x');
}

// The read is started first, so that it waits for the write's data.
TEST_P(PortTest, PipeAndSocketpairTransfersCompleteWithTheirByteCounts) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socketpair" : "pipe");
        int fds[2];
        StreamPair(socket, fds);
        void* reader = Associated(fds[0], 11);
        void* writer = Associated(fds[1], 22);
        char received[64] = {};
        const std::string sent = "the quick brown fox";
        Overlapped read = {}, write = {};
        ASSERT_EQ(io::StartRead(reader, received, sizeof received, &read), 0u);
        EXPECT_EQ(read.Internal, Code(EINPROGRESS));
        ASSERT_EQ(io::StartWrite(writer, sent.data(), sent.size(), &write), 0u);
        bool seen_read = false, seen_write = false;
        for (int i = 0; i < 2; ++i) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            ASSERT_EQ(packet.bytes, sent.size());
            if (packet.overlapped == &read) {
                EXPECT_EQ(packet.key, 11u);
                seen_read = true;
            } else {
                ASSERT_EQ(packet.overlapped, &write);
                EXPECT_EQ(packet.key, 22u);
                seen_write = true;
            }
            EXPECT_EQ(packet.overlapped->Internal, 0u);
            EXPECT_EQ(packet.overlapped->InternalHigh, sent.size());
        }
        EXPECT_TRUE(seen_read && seen_write);
        EXPECT_EQ(std::string(received), sent);
    }
}

// A socket read that follows a short read (the socket is likely empty) or a
// full one gets its data whether the data is there when it starts, comes
// while it waits, or it is cancelled: with the socket closed, its packet
// carries ECANCELED.
TEST_P(PortTest, ASocketReadAfterAShortOrFullReadGetsItsDataOrIsCancelled) {
    enum class Then { kDataThere, kDataLater, kClosed, kPeerEnded };
    struct Case {
        const char* name;
        size_t first;  // bytes of the first read; its buffer holds 8
        Then then;
    } const cases[] = {
        {"short read, then data there", 3, Then::kDataThere},
        {"short read, then data later", 3, Then::kDataLater},
        {"short read, then closed", 3, Then::kClosed},
        {"full read, then data there", 8, Then::kDataThere},
        {"full read, then data later", 8, Then::kDataLater},
        {"full read, then the peer ends the stream", 8, Then::kPeerEnded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        StreamPair(true, fds);
        void* reader = io::HandleFromFd(fds[0]);
        ASSERT_TRUE(kernel::PortAssociate(port_, reader, 5));
        Own(fds[1]);
        char buffer[8];
        Overlapped first = {};
        ASSERT_EQ(write(fds[1], "12345678", c.first), ssize_t(c.first));
        ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &first), 0u);
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        ASSERT_EQ(packet.bytes, c.first);

        if (c.then == Then::kDataThere) {
            ASSERT_EQ(write(fds[1], "abc", 3), 3);
        } else if (c.then == Then::kPeerEnded) {
            ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
        }
        Overlapped next = {};
        ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &next), 0u);
        if (c.then == Then::kDataLater || c.then == Then::kClosed) {
            // The read reaches the kernel and waits there.
            packet = Dequeue(port_, 20);
            ASSERT_FALSE(packet.ok);
            ASSERT_EQ(packet.overlapped, nullptr);
        }
        if (c.then == Then::kDataLater) {
            ASSERT_EQ(write(fds[1], "abc", 3), 3);
        } else if (c.then == Then::kClosed) {
            ASSERT_EQ(io::Close(reader), 0u);
        }
        packet = Dequeue(port_, kCompletionLimitMs);
        EXPECT_EQ(packet.overlapped, &next);
        EXPECT_EQ(packet.key, 5u);
        if (c.then == Then::kClosed) {
            EXPECT_FALSE(packet.ok);
            EXPECT_EQ(packet.error, uint32_t(ECANCELED));
            continue;
        }
        ASSERT_TRUE(packet.ok) << packet.error;
        if (c.then == Then::kPeerEnded) {
            EXPECT_EQ(packet.bytes, 0u);
            ASSERT_EQ(io::Close(reader), 0u);
            continue;
        }
        ASSERT_EQ(packet.bytes, 3u);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        ASSERT_EQ(io::Close(reader), 0u);
    }
}

// Socket writes of the dequeuing thread, whether the socket takes them at
// once, is full until the reader drains it, behind another write still
// waiting, or has lost its peer: every write completes exactly once through
// the port, with all its bytes or the error (EPIPE, without SIGPIPE).
TEST_P(PortTest, SocketWritesOfTheDequeuingThreadCompleteOnceWithTheirBytesOrError) {
    enum class Socket { kRoom, kFull, kFullWithAWriteWaiting, kPeerGone };
    struct Case {
        const char* name;
        Socket socket;
    } const cases[] = {
        {"room", Socket::kRoom},
        {"full", Socket::kFull},
        {"full, another write waiting", Socket::kFullWithAWriteWaiting},
        {"peer gone", Socket::kPeerGone},
    };
    const std::string data(100, 'd');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        StreamPair(true, fds);
        void* writer = Associated(fds[0], 9);
        EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
        size_t filled = 0;
        if (c.socket != Socket::kRoom && c.socket != Socket::kPeerGone) {
            ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
            char block[4096] = {};
            for (ssize_t n; (n = write(fds[0], block, sizeof block)) > 0;) filled += size_t(n);
        }
        if (c.socket == Socket::kPeerGone) {
            ASSERT_EQ(close(fds[1]), 0);
        } else {
            Own(fds[1]);
        }
        Overlapped writes[2] = {};
        const int count = c.socket == Socket::kFullWithAWriteWaiting ? 2 : 1;
        for (int i = 0; i < count; ++i) ASSERT_EQ(io::StartWrite(writer, data.data(), data.size(), &writes[i]), 0u);
        if (c.socket == Socket::kFull || c.socket == Socket::kFullWithAWriteWaiting) {
            EXPECT_FALSE(Dequeue(port_, 20).ok) << "a write completed on a full socket";
            std::vector<char> sink(filled + count * data.size());
            size_t drained = 0;
            while (drained < filled) {
                ssize_t n = read(fds[1], sink.data(), sink.size());
                ASSERT_GT(n, 0);
                drained += size_t(n);
            }
        }
        int seen[2] = {0, 0};
        for (int i = 0; i < count; ++i) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.overlapped == &writes[0] || packet.overlapped == &writes[1]);
            ++seen[packet.overlapped - writes];
            EXPECT_EQ(packet.key, 9u);
            if (c.socket == Socket::kPeerGone) {
                EXPECT_FALSE(packet.ok);
                EXPECT_EQ(packet.error, uint32_t(EPIPE));
            } else {
                ASSERT_TRUE(packet.ok) << packet.error;
                EXPECT_EQ(packet.bytes, data.size());
            }
        }
        for (int i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << "write " << i;
        EXPECT_FALSE(Dequeue(port_, 0).ok) << "a packet too many";
        if (c.socket == Socket::kPeerGone) continue;
        std::string received(count * data.size(), '\0');
        for (size_t got = 0; got < received.size();) {
            ssize_t n = read(fds[1], &received[got], received.size() - got);
            ASSERT_GT(n, 0);
            got += size_t(n);
        }
        EXPECT_EQ(received, std::string(count * data.size(), 'd'));
    }
}

// A socket write's packet comes after the packet of a read that had
// finished before the write started.
TEST_P(PortTest, AWritesPacketFollowsThatOfAReadFinishedBeforeIt) {
    int fds[2], other[2];
    StreamPair(true, fds);
    StreamPair(true, other);
    void* reader = Associated(fds[0], 1);
    Own(fds[1]);
    void* writer = Associated(other[0], 2);
    Own(other[1]);
    EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
    ASSERT_EQ(write(fds[1], "r", 1), 1);
    char byte;
    Overlapped read = {}, write = {};
    ASSERT_EQ(io::StartRead(reader, &byte, 1, &read), 0u);
    kernel::PortSubmitHeld(port_);
    // A read that finds its data finishes in the call that submits it.
    int pending = -1;
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &pending), 0);
    ASSERT_EQ(pending, 0) << "the read has not finished";
    ASSERT_EQ(io::StartWrite(writer, "w", 1, &write), 0u);
    Packet first = Dequeue(port_, kCompletionLimitMs);
    Packet second = Dequeue(port_, kCompletionLimitMs);
    EXPECT_EQ(first.overlapped, &read);
    EXPECT_EQ(second.overlapped, &write);
}

// A socket read that the dequeuing thread starts while other packets wait
// to be dequeued runs in the start call when data waits, without waiting for
// the next call on the port.
TEST_P(PortTest, ASocketReadOfTheDequeuingThreadRunsAtOnceWhilePacketsWait) {
    int busy[2][2], target[2];
    for (auto& pair : busy) StreamPair(true, pair);
    StreamPair(true, target);
    void* busy_handles[2] = {Associated(busy[0][0], 1), Associated(busy[1][0], 2)};
    Own(busy[0][1]);
    Own(busy[1][1]);
    void* handle = Associated(target[0], 3);
    Own(target[1]);
    EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
    // Two reads that find their data: one packet is dequeued, the other
    // waits.
    char bytes[2];
    Overlapped busy_reads[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(write(busy[i][1], "b", 1), 1);
        ASSERT_EQ(io::StartRead(busy_handles[i], &bytes[i], 1, &busy_reads[i]), 0u);
    }
    kernel::PortSubmitHeld(port_);
    Packet first = Dequeue(port_, kCompletionLimitMs);
    ASSERT_TRUE(first.ok) << first.error;
    char byte = 0;
    Overlapped read = {};
    ASSERT_EQ(write(target[1], "t", 1), 1);
    ASSERT_EQ(io::StartRead(handle, &byte, 1, &read), 0u);
    int pending = -1;
    ASSERT_EQ(ioctl(target[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0) << "the read has not run";
    // The waiting packet and that of the read, each once.
    Overlapped* waiting = first.overlapped == &busy_reads[0] ? &busy_reads[1] : &busy_reads[0];
    Packet rest[2] = {Dequeue(port_, kCompletionLimitMs), Dequeue(port_, kCompletionLimitMs)};
    if (rest[0].overlapped != waiting) std::swap(rest[0], rest[1]);
    EXPECT_EQ(rest[0].overlapped, waiting);
    EXPECT_EQ(rest[1].overlapped, &read);
    EXPECT_TRUE(rest[1].ok) << rest[1].error;
    EXPECT_EQ(rest[1].bytes, 1u);
    EXPECT_EQ(byte, 't');
    EXPECT_FALSE(Dequeue(port_, 0).ok) << "a packet too many";
}

// An accept that the dequeuing thread starts is submitted while the thread
// stays busy with reads that finish at once and never sleeps: its client
// is accepted within a bounded number of dequeues.
TEST_P(PortTest, AnAcceptOfABusyDequeuingThreadIsNotHeldBack) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    void* listening = Associated(listener, 1);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int busy[2];
    StreamPair(true, busy);
    void* reader = Associated(busy[0], 2);
    Own(busy[1]);
    EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
    io::AcceptRequest accept;
    std::memset(&accept, 0, sizeof accept);
    ASSERT_EQ(io::StartAccept(listening, &accept), 0u);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    Own(client);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    bool accepted = false;
    auto take_accept = [&](const Packet& packet) {
        EXPECT_EQ(packet.key, 1u);
        EXPECT_TRUE(packet.ok) << packet.error;
        Own(io::FdFromHandle(io::FinishAccept(&accept, 0)));
        accepted = true;
    };
    char byte;
    Overlapped read = {};
    // Each pass: a read that finds its data, its packet, and a look that
    // finds nothing else (so that no chain of such reads ends).
    for (int i = 0; i < 1000 && !accepted; ++i) {
        ASSERT_EQ(write(busy[1], "b", 1), 1);
        ASSERT_EQ(io::StartRead(reader, &byte, 1, &read), 0u);
        for (;;) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_NE(packet.overlapped, nullptr) << packet.error;
            if (packet.overlapped == &read) break;
            take_accept(packet);
        }
        Packet look = Dequeue(port_, 0);
        if (look.overlapped != nullptr) take_accept(look);
    }
    EXPECT_TRUE(accepted) << "the accept was held back";
}

// Busy descriptors whose reads finish at once, re-armed at every dequeue,
// keep packets queued without end; a descriptor that becomes ready meanwhile
// is still served within a bounded number of dequeues.
TEST_P(PortTest, ADescriptorThatBecomesReadyIsServedWhileOthersStayBusy) {
    constexpr int kBusy = 32;
    constexpr int kSteadyDequeues = 500;
    constexpr int kBound = 4 * kBusy + 64;  // two rounds of a full queue, with room
    struct Busy {
        void* reader;
        Overlapped read;
        char buffer[16];
    };
    std::vector<Busy> busy(kBusy);
    const std::string backlog(16 * 1024, 'b');
    for (Busy& b : busy) {
        int fds[2];
        StreamPair(true, fds);
        b.reader = Associated(fds[0], 1);
        Own(fds[1]);
        ASSERT_EQ(send(fds[1], backlog.data(), backlog.size(), 0), ssize_t(backlog.size()));
        b.read = {};
        ASSERT_EQ(io::StartRead(b.reader, b.buffer, sizeof b.buffer, &b.read), 0u);
    }
    int rare_fds[2];
    StreamPair(true, rare_fds);
    void* rare = Associated(rare_fds[0], 2);
    Own(rare_fds[1]);
    char rare_buffer[4];
    Overlapped rare_read = {};
    ASSERT_EQ(io::StartRead(rare, rare_buffer, sizeof rare_buffer, &rare_read), 0u);

    int since_ready = -1;  // dequeues since the rare descriptor got its byte
    for (int dequeues = 0; dequeues < kSteadyDequeues + 10 * kBound; ++dequeues) {
        if (dequeues == kSteadyDequeues) {
            ASSERT_EQ(send(rare_fds[1], "r", 1, 0), 1);
            since_ready = 0;
        }
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        if (packet.overlapped == &rare_read) {
            ASSERT_GE(since_ready, 0) << "the rare read completed before its data was sent";
            EXPECT_LE(since_ready, kBound);
            EXPECT_EQ(packet.bytes, 1u);
            return;
        }
        if (since_ready >= 0) ++since_ready;
        Busy* b = reinterpret_cast<Busy*>(reinterpret_cast<char*>(packet.overlapped) - offsetof(Busy, read));
        ASSERT_EQ(packet.bytes, sizeof b->buffer);
        b->read = {};
        ASSERT_EQ(io::StartRead(b->reader, b->buffer, sizeof b->buffer, &b->read), 0u);
    }
    FAIL() << "the rare read was not served within " << 10 * kBound << " dequeues after its data arrived";
}

// The thread that dequeues may have its start calls held back, to leave
// together; each of its later port calls that may precede other work hands
// them to the kernel: a dequeue, PortSubmitHeld, a post and refusing new
// operations. Seen from the other end of a pipe, the write has happened once
// the call has returned.
TEST_P(PortTest, WhatTheDequeuingThreadStartedLeavesAtItsNextPortCall) {
    struct Case {
        const char* name;
        bool takes_the_packet;
        std::function<void(PortHandle)> call;
    } const cases[] = {
        {"dequeue", true, [](PortHandle port) { EXPECT_TRUE(Dequeue(port, kCompletionLimitMs).ok); }},
        {"submit held", false, [](PortHandle port) { kernel::PortSubmitHeld(port); }},
        {"post", false, [](PortHandle port) { EXPECT_TRUE(kernel::PortPost(port, 1, 2, nullptr)); }},
        {"refuse new operations", false, [](PortHandle port) { kernel::PortRefuseNewOperations(port); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        StreamPair(false, fds);
        Own(fds[0]);
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        void* writer = Associated(fds[1], 7);
        EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
        Overlapped write = {};
        ASSERT_EQ(io::StartWrite(writer, "w", 1, &write), 0u);
        c.call(port_);
        char byte = 0;
        EXPECT_EQ(read(fds[0], &byte, 1), 1) << "the write has not happened";
        EXPECT_EQ(byte, 'w');
        // Empty the port for the next case: the write's packet, unless the
        // dequeue took it, and the post's.
        for (bool written = c.takes_the_packet; !written;) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            written = packet.overlapped == &write;
        }
        while (Dequeue(port_, 0).ok) {
        }
    }
}

TEST_P(PortTest, RegularFileTransfersUseTheOverlappedOffset) {
    char path[] = "/tmp/quorvex_port_test_XXXXXX";
    // O_LARGEFILE: on a 32-bit build the kernel refuses positions beyond
    // 2 GiB (EFBIG) on files opened without it.
    int fd = mkostemp(path, O_CLOEXEC | O_LARGEFILE);
    ASSERT_GE(fd, 0);
    unlink(path);
    void* file = Associated(fd, 1);
    const uint64_t offsets[] = {0, 4096 + 3, (uint64_t(1) << 32) + 5};
    for (uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        std::string data = "record at " + std::to_string(offset);
        Overlapped write = {};
        write.Offset = uint32_t(offset);
        write.OffsetHigh = uint32_t(offset >> 32);
        ASSERT_EQ(io::StartWrite(file, data.data(), data.size(), &write), 0u);
        Packet written = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(written.ok) << written.error;
        EXPECT_EQ(written.bytes, data.size());

        char back[64] = {};
        ASSERT_EQ(pread64(fd, back, data.size(), off64_t(offset)), ssize_t(data.size()));
        EXPECT_EQ(std::string(back), data);

        char read_back[64] = {};
        Overlapped read = {};
        read.Offset = uint32_t(offset + 7);
        read.OffsetHigh = uint32_t((offset + 7) >> 32);
        ASSERT_EQ(io::StartRead(file, read_back, sizeof read_back, &read), 0u);
        Packet got = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(std::string(read_back, got.bytes), data.substr(7));
    }
}

TEST_P(PortTest, FailedOperationPacketCarriesItsErrno) {
    // A socket bound but not listening refuses connections.
    int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &size), 0);
    Own(refusing);

    int pipe_fds[2], pair[2];
    StreamPair(false, pipe_fds);
    StreamPair(true, pair);
    Own(pipe_fds[0]);
    void* pipe_writer = Associated(pipe_fds[1], 1);
    void* socket_end = Associated(pair[0], 2);
    io::Close(Own(pair[1]));  // the peer is gone
    handles_.pop_back();
    void* connector = nullptr;
    ASSERT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, 0, &connector), 0u);
    handles_.push_back(connector);
    ASSERT_TRUE(kernel::PortAssociate(port_, connector, 3));

    char buffer[16] = "x";
    struct Case {
        const char* what;
        std::function<unsigned long(Overlapped*)> start;
        uint32_t error;
    } const cases[] = {
        {"read from a pipe's write end", [&](Overlapped* o) { return io::StartRead(pipe_writer, buffer, 16, o); },
         EBADF},
        {"write to a socket whose peer closed",
         [&](Overlapped* o) { return io::StartWrite(socket_end, buffer, 1, o); }, EPIPE},
        {"connect to a port nobody listens on",
         [&](Overlapped* o) { return io::StartConnect(connector, &address, sizeof address, o); }, ECONNREFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Overlapped record = {};
        ASSERT_EQ(c.start(&record), 0u);
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        EXPECT_FALSE(packet.ok);
        EXPECT_EQ(packet.overlapped, &record);
        EXPECT_EQ(packet.error, c.error);
        EXPECT_EQ(record.Internal, Code(c.error));
        EXPECT_EQ(packet.bytes, 0u);
    }
}

TEST_P(PortTest, AcceptAndConnectCompleteIntoThePort) {
    void* listener = nullptr;
    ASSERT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, 0, &listener), 0u);
    handles_.push_back(listener);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int listen_fd = io::FdFromHandle(listener);
    ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listen_fd, 4), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ASSERT_TRUE(kernel::PortAssociate(port_, listener, 1));

    void* client = nullptr;
    ASSERT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, 0, &client), 0u);
    handles_.push_back(client);
    ASSERT_TRUE(kernel::PortAssociate(port_, client, 2));

    io::AcceptRequest accept = {};
    Overlapped connect = {};
    ASSERT_EQ(io::StartAccept(listener, &accept), 0u);
    ASSERT_EQ(io::StartConnect(client, &address, sizeof address, &connect), 0u);
    void* server = nullptr;
    for (int i = 0; i < 2; ++i) {
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.bytes, 0u);
        if (packet.overlapped == &accept.overlapped) {
            EXPECT_EQ(packet.key, 1u);
            server = io::FinishAccept(&accept, 0);
        } else {
            ASSERT_EQ(packet.overlapped, &connect);
            EXPECT_EQ(io::FinishConnect(client, 0), 0u);
        }
    }
    ASSERT_NE(server, nullptr);
    handles_.push_back(server);
    ASSERT_TRUE(kernel::PortAssociate(port_, server, 3));
    char got[8] = {};
    Overlapped read = {}, write = {};
    ASSERT_EQ(io::StartRead(server, got, sizeof got, &read), 0u);
    ASSERT_EQ(io::StartWrite(client, "ping", 4, &write), 0u);
    for (int i = 0; i < 2; ++i) {
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.bytes, 4u);
    }
    EXPECT_STREQ(got, "ping");
}

TEST_P(PortTest, CloseEndsTheAssociationAndRetiresTheHandle) {
    int fds[2];
    StreamPair(false, fds);
    Own(fds[1]);
    void* old_handle = io::HandleFromFd(fds[0]);
    ASSERT_TRUE(kernel::PortAssociate(port_, old_handle, 1));
    ASSERT_EQ(io::Close(old_handle), 0u);
    EXPECT_EQ(io::FdFromHandle(old_handle), -1);

    // The lowest free descriptor number is the one just closed.
    int reused = dup(fds[1]);
    ASSERT_EQ(reused, fds[0]);
    void* new_handle = Own(reused);
    EXPECT_NE(new_handle, old_handle);
    EXPECT_EQ(io::FdFromHandle(new_handle), reused);
    char buffer[4];
    Overlapped record = {};
    EXPECT_EQ(io::StartWrite(old_handle, buffer, 1, &record), Code(EBADF));
    EXPECT_EQ(io::StartWrite(new_handle, buffer, 1, &record), Code(EINVAL)) << "not associated yet";
    EXPECT_TRUE(kernel::PortAssociate(port_, new_handle, 2)) << kernel::LastError();
    EXPECT_EQ(io::Close(old_handle), Code(EBADF));
}

TEST_P(PortTest, BadInputGivesErrorCodes) {
    int fds[2];
    StreamPair(true, fds);
    void* registered = Associated(fds[0], 1);
    void* unregistered = Own(fds[1]);
    void* closed = io::HandleFromFd(dup(fds[1]));
    ASSERT_EQ(io::Close(closed), 0u);
    void* out_of_range = reinterpret_cast<void*>(uintptr_t(0x7FFFFFFF));
    char buffer[4] = {};
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    struct Case {
        const char* what;
        void* handle;
        bool with_overlapped;
        unsigned long error;
    } const cases[] = {
        {"null handle", nullptr, true, EBADF},
        {"handle beyond the table", out_of_range, true, EBADF},
        {"closed handle", closed, true, EBADF},
        {"never registered handle", unregistered, true, EINVAL},
        {"null overlapped", registered, false, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Overlapped record = {};
        Overlapped* overlapped = c.with_overlapped ? &record : nullptr;
        io::AcceptRequest accept = {};
        EXPECT_EQ(io::StartRead(c.handle, buffer, sizeof buffer, overlapped), c.error);
        EXPECT_EQ(io::StartWrite(c.handle, buffer, sizeof buffer, overlapped), c.error);
        EXPECT_EQ(io::StartConnect(c.handle, &address, sizeof address, overlapped), c.error);
        if (c.with_overlapped) {
            EXPECT_EQ(io::StartAccept(c.handle, &accept), c.error);
        }
    }
    Overlapped record = {};
    EXPECT_EQ(io::StartRead(registered, nullptr, 4, &record), Code(EINVAL));
    EXPECT_EQ(io::StartConnect(registered, nullptr, 16, &record), Code(EINVAL));
    EXPECT_EQ(io::StartAccept(registered, nullptr), Code(EINVAL));
    for (void* handle : {static_cast<void*>(nullptr), out_of_range, closed}) {
        EXPECT_FALSE(kernel::PortAssociate(port_, handle, 1));
        EXPECT_EQ(kernel::LastError(), uint32_t(EBADF));
        EXPECT_EQ(io::Close(handle), Code(EBADF));
    }
    EXPECT_EQ(io::HandleFromFd(-1), nullptr);
    EXPECT_EQ(io::HandleFromFd(kernel::detail::kMaxDescriptors), nullptr);
    // Nothing was started, so nothing completes.
    EXPECT_FALSE(Dequeue(port_, 0).ok);
}

// Reads wait on empty pipes when the port closes: they are cancelled before
// the port's memory goes, and never write into their buffers afterwards.
// A port that refuses new operations answers every start call with
// ESHUTDOWN and queues nothing for it; the operation already in flight, posts
// and dequeues go on as before.
TEST_P(PortTest, PortRefusingNewOperationsKeepsWhatIsInFlight) {
    int fds[2];
    StreamPair(true, fds);
    void* reader = Associated(fds[0], 1);
    void* writer = Associated(fds[1], 2);
    char buffer[4] = {};
    Overlapped in_flight = {}, refused = {};
    ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &in_flight), 0u);
    kernel::PortRefuseNewOperations(port_);
    EXPECT_EQ(io::StartWrite(writer, "late", 4, &refused), Code(ESHUTDOWN));
    EXPECT_EQ(refused.Internal, Code(ESHUTDOWN));
    ASSERT_EQ(write(io::FdFromHandle(writer), "data", 4), 4);
    Packet packet = Dequeue(port_, kCompletionLimitMs);
    ASSERT_TRUE(packet.ok) << packet.error;
    EXPECT_EQ(packet.overlapped, &in_flight);
    EXPECT_EQ(packet.bytes, 4u);
    ASSERT_TRUE(kernel::PortPost(port_, 3, 4, nullptr));
    packet = Dequeue(port_, 0);
    EXPECT_TRUE(packet.ok);
    EXPECT_EQ(packet.key, 4u);
    EXPECT_FALSE(Dequeue(port_, 0).ok);  // nothing of the refused write
    kernel::PortRefuseNewOperations(nullptr);  // ignored
}

TEST_P(PortTest, ClosingThePortCancelsOperationsInFlight) {
    constexpr int kReads = 8;
    int fds[2];
    StreamPair(false, fds);
    void* reader = Associated(fds[0], 1);
    void* writer = Own(fds[1]);
    std::vector<char> buffers(kReads * 4, '.');
    Overlapped records[kReads] = {};
    for (int i = 0; i < kReads; ++i) {
        ASSERT_EQ(io::StartRead(reader, &buffers[i * 4], 4, &records[i]), 0u);
    }
    ASSERT_TRUE(kernel::PortPost(port_, 1, 2, nullptr));  // discarded with the port
    kernel::PortClose(port_);
    port_ = nullptr;
    ASSERT_EQ(write(io::FdFromHandle(writer), "data", 4), 4);
    char back[4];
    ASSERT_EQ(read(io::FdFromHandle(reader), back, 4), 4) << "a cancelled read took the data";
    EXPECT_EQ(std::string(buffers.begin(), buffers.end()), std::string(kReads * 4, '.'));
}

}  // namespace
