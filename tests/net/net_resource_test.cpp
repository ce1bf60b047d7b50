// The TCP helpers when resources run out or calls fail: a listener out of
// descriptors and the default backlog under a burst (Linux), failed
// allocations at every step of Listen, Connect and Drain, a failed
// registration with its record, and an inert service.
#include "net_test_support.h"

#include <future>
#include <memory>

namespace {

using namespace net_test;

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
    // The server's side of the connection that waited closes after the
    // client's close, on the loop thread: its descriptor is given back
    // only then, and the second episode must not begin before.
    // Shared with the callbacks, which may outlive the test's body.
    struct FirstClose {
        std::promise<void> seen;
        std::atomic<bool> one_closed{false};
    };
    auto first_server_close = std::make_shared<FirstClose>();
    std::future<void> waiting_server_closed = first_server_close->seen.get_future();
    Listen([&accepted, first_server_close](Stream& stream) {
        ++accepted;
        stream.Read([](Stream& s, const char* data, size_t size) { s.Write(data, size); });
        stream.OnClose([first_server_close](Stream&, const Error&) {
            if (!first_server_close->one_closed.exchange(true)) first_server_close->seen.set_value();
        });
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
    waiting_server_closed.wait();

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

// Allocation failures on the calling thread at every step of Listen and of
// Connect, the loop's own entries included: each attempt works or reports
// "memory", every connect callback runs once, and Shutdown leaves nothing
// (the sanitizer build checks for leaks). A fresh loop per step, since a
// failed wake-up packet slows a loop down for the rest of its life.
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
