// The main paths of every exported class, run by a program built in the
// Microsoft ABI against quorvex.dll and yelk.dll: loop posts of every kind
// with a draining stop, a restart and a discarding stop; pool posts, abort,
// clear, a draining stop and a restart; loop timers; an I/O loop echoing over
// a loopback TCP connection and carrying a transfer larger than the socket
// buffers; and the records that reach yelk's sink.
#include <cstdio>
#include <cstring>
#include <winsock2.h>
#include <windows.h>

#include "harness.h"
#include "quorvex.h"
#include "quorvex_io.h"
#include "quorvex_timer.h"
#include "tasks.h"
#include "yelk.h"

using msvc_test::BlockerTask;
using msvc_test::Counters;
using msvc_test::HeapTask;
using msvc_test::Sequence;
using msvc_test::SequenceTask;
using msvc_test::SetterThread;
using quorvex::Overlapped;

// The portable names of quorvex_io.h are the Win32 codes in this ABI too.
namespace codes = quorvex::io::error;
static_assert(codes::kCancelled == ERROR_OPERATION_ABORTED, "");
static_assert(codes::kClosed == ERROR_INVALID_HANDLE && codes::Canonical(WSAENOTSOCK) == codes::kClosed, "");
static_assert(codes::kReset == WSAECONNRESET, "");
static_assert(codes::kEndOfFile == ERROR_HANDLE_EOF, "");
static_assert(codes::kWouldBlock == WSAEWOULDBLOCK, "");
static_assert(codes::kInvalidArgument == ERROR_INVALID_PARAMETER, "");
static_assert(codes::kOutOfMemory == ERROR_NOT_ENOUGH_MEMORY, "");
using quorvex::ThreadLoop;
using quorvex::ThreadLoopForIO;
using quorvex::ThreadPool;

namespace {

constexpr long long kMs = 1000;

// Delays so far away that a discarding stop always finds the task queued.
constexpr unsigned long kNever = 3600ul * 1000ul;

void ZeroOverlapped(Overlapped* overlapped) { memset(overlapped, 0, sizeof *overlapped); }

}  // namespace

QTEST(LoopRunsEveryKindOfPostDrainsRestartsAndDiscards) {
    Sequence sequence;
    SequenceTask first(&sequence, 1), second(&sequence, 2), idle(&sequence, 3), delayed(&sequence, 4);
    harness::Event entered, release;
    BlockerTask pin(&entered, &release);
    ThreadLoop loop;
    QCHECK(loop.Start());
    // Posted in one batch while the loop is busy: ordinary tasks run first,
    // in posting order, then the idle task, then the delayed one once due.
    loop.PostTask(&pin, false);
    QCHECK(entered.Wait());
    const long long posted = harness::NowMicroseconds();
    loop.PostDelayTask(&delayed, 30);
    loop.PostIdleTask(&idle);
    loop.PostTask(&first, false);
    loop.PostTask(&second, false);
    release.Set();
    loop.Wait(false);  // drains every kind, the delayed task included
    const int all[] = {1, 2, 3, 4};
    QCHECK(sequence.Is(all, 4));
    QCHECK(sequence.Time(3) - posted >= 30 * kMs);

    // Posted while stopped: runs after the restart, before the waiting post.
    SequenceTask after(&sequence, 5), restart(&sequence, 6);
    loop.PostTask(&after, false);
    QCHECK(loop.Start());
    loop.PostTask(&restart, true);  // returns once it ran
    const int restarted[] = {1, 2, 3, 4, 5, 6};
    QCHECK(sequence.Is(restarted, 6));

    // A discarding stop lets the running task finish and destroys the rest.
    Counters counters;
    harness::Event busy, finish;
    BlockerTask blocker(&busy, &finish);
    loop.PostTask(&blocker, false);
    QCHECK(busy.Wait());
    loop.PostDelayTask(new HeapTask(&counters), kNever);
    loop.PostIdleTask(new HeapTask(&counters));
    loop.PostDelayTask(new HeapTask(&counters), 0xFFFFFFFFul);
    SetterThread releaser(&finish);
    QCHECK(releaser.Start());
    loop.Wait(true);
    releaser.Wait();
    QCHECK_EQ(counters.Executed(), 0);
    QCHECK_EQ(counters.Destroyed(), 3);
}

QTEST(LoopClearTaskSparesTheRunningTask) {
    Counters counters;
    harness::Event entered, release;
    BlockerTask blocker(&entered, &release);
    ThreadLoop loop;
    QCHECK(loop.Start());
    loop.PostTask(&blocker, false);
    QCHECK(entered.Wait());
    for (int i = 0; i < 3; ++i) loop.PostTask(new HeapTask(&counters), false);
    loop.PostDelayTask(new HeapTask(&counters), 0);
    loop.ClearTask();
    QCHECK_EQ(counters.Destroyed(), 4);
    release.Set();
    loop.Wait(false);
    QCHECK_EQ(counters.Executed(), 0);
}

namespace {

// A timer's task (owned by its timer): appends its value, and counts down.
class TimerTask : public quorvex::Task {
public:
    TimerTask(Sequence* sequence, int value, harness::Latch* fired)
        : sequence_(sequence), value_(value), fired_(fired) {}
    void Execute() override {
        sequence_->Append(value_);
        fired_->CountDown();
    }

private:
    Sequence* sequence_;
    int value_;
    harness::Latch* fired_;
};

}  // namespace

// Timers fire in deadline order, never before their deadline; a cancelled
// one never fires.
QTEST(LoopTimersFireInDeadlineOrder) {
    Sequence sequence;
    harness::Latch fired(2);
    ThreadLoop loop;
    QCHECK(loop.Start());
    quorvex::LoopTimer late(loop, new TimerTask(&sequence, 1, &fired));
    quorvex::LoopTimer early(loop, new TimerTask(&sequence, 2, &fired));
    quorvex::LoopTimer cancelled(loop, new TimerTask(&sequence, 3, &fired));
    const long long armed = harness::NowMicroseconds();
    QCHECK(late.Arm(60));
    QCHECK(cancelled.Arm(kNever));
    QCHECK(early.Arm(30));
    QCHECK(cancelled.Cancel());
    QCHECK(fired.Wait());
    const int order[] = {2, 1};
    QCHECK(sequence.Is(order, 2));
    QCHECK(sequence.Time(0) - armed >= 30 * kMs);
    QCHECK(sequence.Time(1) - armed >= 60 * kMs);
    QCHECK(!late.IsArmed() && !early.IsArmed());
    loop.Wait(false);
}

QTEST(PoolRunsPostsAbortsClearsStopsAndRestarts) {
    Counters counters;
    harness::Event entered_first, entered_second, release;
    BlockerTask first(&entered_first, &release), second(&entered_second, &release);
    ThreadPool pool;
    QCHECK(!pool.Start());  // no size yet: no worker
    pool.SetMaxThreadSize(2);
    QCHECK(pool.Start());
    // Pin both workers, so that what follows stays queued.
    QCHECK(pool.PostTask(&first, false) != nullptr);
    QCHECK(pool.PostTask(&second, false) != nullptr);
    QCHECK(entered_first.Wait() && entered_second.Wait());
    void* kept = pool.PostTask(new HeapTask(&counters), false);
    void* aborted = pool.PostTask(new HeapTask(&counters), false);
    void* cleared = pool.PostTask(new HeapTask(&counters), false);
    QCHECK(kept != nullptr && aborted != nullptr && cleared != nullptr);
    QCHECK(!pool.AbortTask(nullptr));
    QCHECK(pool.AbortTask(aborted));
    QCHECK_EQ(counters.Destroyed(), 1);
    QCHECK(!pool.AbortTask(aborted));  // no longer queued
    pool.ClearTask();
    QCHECK_EQ(counters.Destroyed(), 3);

    Sequence sequence;
    SequenceTask queued(&sequence, 1), waited(&sequence, 2);
    QCHECK(pool.PostTask(&queued, false) != nullptr);
    release.Set();
    QCHECK(pool.PostTask(&waited, true) == nullptr);  // returns once it ran
    QCHECK(sequence.Count() >= 1);
    pool.Waitall(false);  // every queued task runs first
    QCHECK_EQ(sequence.Count(), 2);
    QCHECK_EQ(counters.Executed(), 0);

    // A stopped pool starts again with a fresh set of workers.
    SequenceTask restarted(&sequence, 3);
    QCHECK(pool.Start());
    QCHECK(pool.PostTask(&restarted, true) == nullptr);
    QCHECK_EQ(sequence.Value(2), 3);
    pool.PostTask(new HeapTask(&counters), false);
    pool.Waitall(true);  // the last task ran (and deleted itself) or was discarded
    QCHECK_EQ(counters.Destroyed(), 4);
    QCHECK(counters.Executed() <= 1);
}

QTEST(PoolPostWritesItsTraceRecordThroughTheSink) {
    harness::RecordCapture capture;
    Sequence sequence;
    SequenceTask task(&sequence, 1), waited(&sequence, 2);
    ThreadPool pool;
    pool.SetMaxThreadSize(1);
    QCHECK(pool.Start());
    capture.Clear();
    QCHECK(pool.PostTask(&task, false) != nullptr);
    QCHECK(pool.PostTask(&waited, true) == nullptr);
    QCHECK_EQ(capture.Count(), 2);
    const char* format =
        "<.\\threadpoolImpl [151] - quorvex::ThreadPoolImpl::PostTask> <ThreadPoolImpl PostTask %p bWait=%s>";
    char expected[256];
    snprintf(expected, sizeof expected, format, static_cast<void*>(&task), "false");
    QCHECK_EQ(capture.Level(0), 2);
    QCHECK_TEXT(capture.Module(0), "THREAD");
    QCHECK_TEXT(capture.Message(0), expected);
    snprintf(expected, sizeof expected, format, static_cast<void*>(&waited), "true");
    QCHECK_TEXT(capture.Message(1), expected);
    pool.Waitall(false);
}

QTEST(SecondRegistrationOfAHandleWritesItsFailureRecord) {
    void* socket = nullptr;
    QCHECK_EQ(quorvex::io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &socket), 0);
    if (socket == nullptr) return;
    ThreadLoopForIO first, second;
    ThreadLoopForIO::IOContext context{nullptr};
    QCHECK(first.Start() && second.Start());
    harness::RecordCapture capture;
    first.RegisterIOHandle(socket, &context);
    QCHECK_EQ(capture.Count(), 0);
    second.RegisterIOHandle(socket, &context);
    QCHECK_EQ(capture.Count(), 1);
    QCHECK_EQ(capture.Level(0), 5);
    QCHECK_TEXT(capture.Module(0), "THREAD");
    // The handle already belongs to the first loop's port: ERROR_INVALID_PARAMETER.
    QCHECK_TEXT(capture.Message(0),
                "<.\\LoopPump [224] - CLoopPumpForIO::RegisterIOHandler> "
                "<RegisterIOHandler CreateIoCompletionPort failed 87>");
    quorvex::io::Close(socket);
    first.Wait(false);
    second.Wait(false);
}

namespace {

// Binds `listener` to an ephemeral loopback port and listens with `backlog`;
// `address` receives the bound address. 0, or the Winsock error of the step
// that failed.
unsigned long ListenOnLoopback(void* listener, int backlog, sockaddr_in* address) {
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET listening = reinterpret_cast<SOCKET>(listener);
    int length = sizeof *address;
    if (bind(listening, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        listen(listening, backlog) != 0 ||
        getsockname(listening, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        return static_cast<unsigned long>(WSAGetLastError());
    }
    return 0;
}

// Both ends of a loopback TCP connection on one I/O loop: the server accepts,
// reads and writes back what it read; the client connects, writes a message
// and reads the echo. Every step runs in a completion handler on the loop
// thread.
class EchoPair : public ThreadLoopForIO::IOHandler {
public:
    static constexpr char kMessage[] = "hello from the Microsoft ABI";

    explicit EchoPair(ThreadLoopForIO* loop) : loop_(loop) {
        listener_context.handler = this;
        server_context.handler = this;
        client_context.handler = this;
        ZeroOverlapped(&accept.overlapped);
        ZeroOverlapped(&connect_op);
        ZeroOverlapped(&client_write);
        ZeroOverlapped(&client_read);
        ZeroOverlapped(&server_read);
        ZeroOverlapped(&server_write);
    }

    // Starts listening on an ephemeral loopback port, accepting, and
    // connecting. False (with `error`) when a step could not start.
    bool Begin() {
        if (Failed(quorvex::io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener))) return false;
        sockaddr_in address;
        if (unsigned long status = ListenOnLoopback(listener, 4, &address)) return !Failed(status);
        loop_->RegisterIOHandle(listener, &listener_context);
        if (Failed(quorvex::io::StartAccept(listener, &accept))) return false;
        if (Failed(quorvex::io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client))) return false;
        loop_->RegisterIOHandle(client, &client_context);
        return !Failed(quorvex::io::StartConnect(client, &address, sizeof address, &connect_op));
    }

    void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped* overlapped, unsigned long bytes,
                       unsigned long status) override {
        handler_thread = GetCurrentThreadId();
        if (overlapped == &accept.overlapped) {
            server = quorvex::io::FinishAccept(&accept, status);
            if (server == nullptr) return (void)Failed(status != 0 ? status : 1);
            loop_->RegisterIOHandle(server, &server_context);
            Failed(quorvex::io::StartRead(server, server_buffer, sizeof server_buffer, &server_read));
        } else if (overlapped == &connect_op) {
            if (Failed(quorvex::io::FinishConnect(client, status))) return;
            if (Failed(quorvex::io::StartRead(client, reply, sizeof reply - 1, &client_read))) return;
            Failed(quorvex::io::StartWrite(client, kMessage, sizeof kMessage - 1, &client_write));
        } else if (overlapped == &server_read) {
            if (Failed(status)) return;
            Failed(quorvex::io::StartWrite(server, server_buffer, bytes, &server_write));
        } else if (overlapped == &client_read) {
            if (Failed(status)) return;
            reply_length += bytes;
            reply[reply_length] = '\0';
            if (bytes == 0 || reply_length >= sizeof kMessage - 1) {
                done.Set();
            } else {
                ZeroOverlapped(&client_read);
                Failed(quorvex::io::StartRead(client, reply + reply_length, sizeof reply - 1 - reply_length,
                                              &client_read));
            }
        } else if (overlapped != &client_write && overlapped != &server_write) {
            Failed(1);
        } else {
            Failed(status);
        }
    }

    void CloseAll() {
        if (client != nullptr) quorvex::io::Close(client);
        if (server != nullptr) quorvex::io::Close(server);
        if (listener != nullptr) quorvex::io::Close(listener);
        client = server = listener = nullptr;
    }

    ThreadLoopForIO::IOContext listener_context, server_context, client_context;
    quorvex::io::AcceptRequest accept;
    Overlapped connect_op, client_write, client_read, server_read, server_write;
    void* listener = nullptr;
    void* server = nullptr;
    void* client = nullptr;
    char server_buffer[64];
    char reply[64] = {0};
    unsigned long reply_length = 0;
    volatile LONG error = 0;
    DWORD handler_thread = 0;
    harness::Event done;

private:
    // Records the first error and ends the exchange; false for 0.
    bool Failed(unsigned long status) {
        if (status == 0) return false;
        InterlockedCompareExchange(&error, static_cast<LONG>(status), 0);
        done.Set();
        return true;
    }

    ThreadLoopForIO* loop_;
};

constexpr char EchoPair::kMessage[];

class ThreadIdTask : public quorvex::Task {
public:
    void Execute() override { thread = GetCurrentThreadId(); }
    DWORD thread = 0;
};

}  // namespace

QTEST(IOLoopEchoesOverALoopbackConnection) {
    ThreadLoopForIO loop;
    QCHECK(loop.Start());
    EchoPair pair(&loop);
    QCHECK(pair.Begin());
    QCHECK(pair.done.Wait());
    QCHECK_EQ(pair.error, 0);
    QCHECK_TEXT(pair.reply, EchoPair::kMessage);
    ThreadIdTask probe;
    loop.PostTask(&probe, true);  // handlers and tasks share the loop thread
    QCHECK(probe.thread == pair.handler_thread && probe.thread != GetCurrentThreadId());
    pair.CloseAll();
    loop.Wait(false);
}

namespace {

// A transfer far larger than the socket buffers over a loopback connection:
// the client's writes (each continuing a shorter one with the rest) and the
// server's reads chain in the completion handler, so that the writes have to
// wait for room while the server reads.
class LargeTransfer : public ThreadLoopForIO::IOHandler {
public:
    static constexpr unsigned long kSize = 8ul << 20;

    explicit LargeTransfer(ThreadLoopForIO* loop) : loop_(loop) {
        context.handler = this;
        ZeroOverlapped(&accept.overlapped);
        ZeroOverlapped(&write);
        ZeroOverlapped(&read);
        ZeroOverlapped(&waiting_read);
        for (unsigned long i = 0; i < kSize; ++i) sent[i] = static_cast<unsigned char>(i * 7 + i / 4093);
    }

    // A connected pair: the client connects (blocking) while an accept is
    // in flight; the server side is ready once `accepted` is set.
    bool Connect() {
        if (Failed(quorvex::io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener))) return false;
        sockaddr_in address;
        if (unsigned long status = ListenOnLoopback(listener, 1, &address)) return !Failed(status);
        loop_->RegisterIOHandle(listener, &context);
        if (Failed(quorvex::io::StartAccept(listener, &accept))) return false;
        if (Failed(quorvex::io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client))) return false;
        if (connect(reinterpret_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return !Failed(static_cast<unsigned long>(WSAGetLastError()));
        }
        loop_->RegisterIOHandle(client, &context);
        return accepted.Wait() && error == 0;
    }

    void StartWrite() {
        ZeroOverlapped(&write);
        Failed(quorvex::io::StartWrite(client, sent + written, kSize - written, &write));
    }

    void StartRead(unsigned long length) {
        ZeroOverlapped(&read);
        Failed(quorvex::io::StartRead(server, arrived + received, length, &read));
    }

    void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped* overlapped, unsigned long bytes,
                       unsigned long status) override {
        if (overlapped == &accept.overlapped) {
            server = quorvex::io::FinishAccept(&accept, status);
            if (server == nullptr) Failed(status != 0 ? status : 1);
            else loop_->RegisterIOHandle(server, &context);
            accepted.Set();
            return;
        }
        if (overlapped == &waiting_read) {
            waiting_status = status;
            waiting_bytes = bytes;
            waiting_done.Set();
            return;
        }
        if (Failed(status)) return;
        if (bytes == 0) return (void)Failed(1);  // the stream ended early, or a write moved nothing
        if (overlapped == &write) {
            written += bytes;
            if (written < kSize) StartWrite();
        } else if (overlapped == &read) {
            received += bytes;
            if (received < kSize) StartRead(kSize - received);
        }
        if (written == kSize && received == kSize) finished.Set();
    }

    void CloseAll() {
        if (client != nullptr) quorvex::io::Close(client);
        if (server != nullptr) quorvex::io::Close(server);
        if (listener != nullptr) quorvex::io::Close(listener);
        client = server = listener = nullptr;
    }

    ThreadLoopForIO::IOContext context;
    quorvex::io::AcceptRequest accept;
    Overlapped write, read, waiting_read;
    void* listener = nullptr;
    void* server = nullptr;
    void* client = nullptr;
    static unsigned char sent[kSize];
    static unsigned char arrived[kSize];
    unsigned long written = 0, received = 0;
    unsigned long waiting_status = 0, waiting_bytes = 0;
    volatile LONG error = 0;
    harness::Event accepted, finished, waiting_done;

private:
    bool Failed(unsigned long status) {
        if (status == 0) return false;
        InterlockedCompareExchange(&error, static_cast<LONG>(status), 0);
        finished.Set();
        return true;
    }

    ThreadLoopForIO* loop_;
};

unsigned char LargeTransfer::sent[LargeTransfer::kSize];
unsigned char LargeTransfer::arrived[LargeTransfer::kSize];

}  // namespace

// An 8 MiB socket write through io::StartWrite completes, and the peer reads
// every byte in order. A read left waiting on the server is then cut off by
// Close: it completes as cancelled (io::error::kCancelled,
// ERROR_OPERATION_ABORTED) with 0 bytes, not as an end of stream.
QTEST(IOLoopLargeSocketWriteCompletesAndCloseCancelsAWaitingRead) {
    ThreadLoopForIO loop;
    QCHECK(loop.Start());
    LargeTransfer transfer(&loop);
    QCHECK(transfer.Connect());
    transfer.StartRead(LargeTransfer::kSize);
    transfer.StartWrite();
    QCHECK(transfer.finished.Wait());
    QCHECK_EQ(transfer.error, 0);
    QCHECK_EQ(transfer.written, LargeTransfer::kSize);
    QCHECK_EQ(transfer.received, LargeTransfer::kSize);
    QCHECK(memcmp(LargeTransfer::sent, LargeTransfer::arrived, LargeTransfer::kSize) == 0);

    char buffer[16];
    QCHECK_EQ(quorvex::io::StartRead(transfer.server, buffer, sizeof buffer, &transfer.waiting_read), 0);
    QCHECK_EQ(quorvex::io::Close(transfer.server), 0);  // nothing more comes: the read was waiting
    transfer.server = nullptr;
    QCHECK(transfer.waiting_done.Wait());
    QCHECK_EQ(transfer.waiting_status, quorvex::io::error::kCancelled);
    QCHECK_EQ(transfer.waiting_bytes, 0);
    transfer.CloseAll();
    loop.Wait(false);
}

int main() { return harness::RunAllTests("msvc_paths_test"); }
