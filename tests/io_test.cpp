// The overlapped I/O calls through a running ThreadLoopForIO, written once
// for both platforms: accept, connect, read and write on loopback TCP, a
// failed operation's error code, cancellation by Close, and the refusals of
// bad input. Each platform's own error codes are named once below.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

namespace {

using quorvex::Overlapped;
using quorvex::ThreadLoopForIO;
namespace io = quorvex::io;

#if defined(_WIN32)
// A temporary file opened for overlapped use, deleted when closed.
void* TemporaryFile() {
    char directory[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    // A unique number of 0 makes GetTempFileNameA pick a free name and create the file on disk, so
    // the CreateFileA below uses CREATE_ALWAYS; CREATE_NEW would fail on the file already there.
    GetTempFileNameA(directory, "qvx", 0, path);
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // Failure is reported as null, as in the POSIX version, so one ASSERT_NE against nullptr
    // serves both platforms.
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}
constexpr unsigned long kRefused = 1225;           // ERROR_CONNECTION_REFUSED
constexpr unsigned long kAborted = 995;            // ERROR_OPERATION_ABORTED
constexpr unsigned long kBadHandle = 6;            // ERROR_INVALID_HANDLE
constexpr unsigned long kBadParameter = 87;        // ERROR_INVALID_PARAMETER
SOCKET Native(void* handle) { return reinterpret_cast<SOCKET>(handle); }
#else
constexpr unsigned long kRefused = ECONNREFUSED;
constexpr unsigned long kAborted = ECANCELED;
constexpr unsigned long kBadHandle = EBADF;
constexpr unsigned long kBadParameter = EINVAL;
int Native(void* handle) { return io::FdFromHandle(handle); }
void* TemporaryFile() {
    char path[] = "/tmp/quorvex_io_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    // Unlinking at once removes only the name. The file lives on until its descriptor is closed,
    // so nothing is left behind even if the test aborts.
    unlink(path);
    return io::HandleFromFd(fd);
}
#endif

// An upper bound, not a delay: Await returns as soon as the completion is recorded, and only a
// missing one costs the full 20 seconds.
constexpr auto kCompletionLimit = std::chrono::seconds(20);

// One OnIOCompleted call, copied argument for argument. The two pointers serve as identities:
// tests compare them with the addresses of their own records.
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
        // Appended under the lock because Await walks the same vector from the test's thread, and
        // growth could move the elements beneath it.
        completions_.push_back({context, overlapped, bytes, error});
        arrived_.notify_all();
    }

    // The completion of overlapped, once it has arrived.
    bool Await(Overlapped* overlapped, Completion* out) {
        std::unique_lock<std::mutex> guard(lock_);
        auto found = [&] {
            // The scan runs from the oldest entry and stops at the first match, so a test needs a
            // separate Overlapped for each operation; a reused one would yield the earlier result
            // again.
            for (const Completion& c : completions_) {
                if (c.overlapped == overlapped) {
                    *out = c;
                    return true;
                }
            }
            return false;
        };
        // The predicate is tested before sleeping, so a completion that arrived ahead of this call
        // is found too. On a timeout the result is false and *out is left as it was.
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

// Owns a started loop, one collector and one context shared by the handles registered through
// Registered. Handles put in handles_ are closed at the end, so a test that closes one itself must
// take it out first.
class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop_.Start());
        context_.handler = &collector_;
    }

    void TearDown() override {
        // Handles are closed before the loop is waited for, so operations still pending are
        // cancelled while there is a loop to deliver their completions.
        for (void* handle : handles_) io::Close(handle);
        loop_.Wait(true);
    }

    void* Socket() {
        void* handle = nullptr;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        // After a failed creation the null handle is still listed, and Close merely refuses it.
        EXPECT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &handle), 0u);
        handles_.push_back(handle);
        return handle;
    }

    // A socket bound to a free loopback port; listening when asked.
    void* Bound(bool listening, sockaddr_in* address) {
        void* handle = Socket();
        // Zeroing leaves sin_port at 0, which asks bind to choose a free port.
        std::memset(address, 0, sizeof *address);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof *address;
        EXPECT_EQ(bind(Native(handle), reinterpret_cast<sockaddr*>(address), sizeof *address), 0);
        if (listening) {
            EXPECT_EQ(listen(Native(handle), 4), 0);
        }
        // Overwrites *address with the bound one, now holding the chosen port, so the caller can
        // pass it straight to StartConnect.
        EXPECT_EQ(getsockname(Native(handle), reinterpret_cast<sockaddr*>(address), &size), 0);
        return handle;
    }

    void* Registered(void* handle) {
        loop_.RegisterIOHandle(handle, &context_);
        return handle;
    }

    // Members are destroyed in reverse order, so collector_ and context_ go before loop_; the Wait
    // in TearDown comes ahead of both.
    ThreadLoopForIO loop_;
    Collector collector_;
    ThreadLoopForIO::IOContext context_;
    std::vector<void*> handles_;
};

TEST_F(IoTest, AcceptConnectReadAndWriteCompleteOnTheLoop) {
    sockaddr_in address;
    void* listener = Registered(Bound(true, &address));
    void* client = Registered(Socket());
    io::AcceptRequest accept;
    std::memset(&accept, 0, sizeof accept);
    Overlapped connect = {};
    // Both operations are started before either is awaited. Their completions may arrive in either
    // order, since Await looks them up by record address.
    ASSERT_EQ(io::StartAccept(listener, &accept), 0u);
    ASSERT_EQ(io::StartConnect(client, &address, sizeof address, &connect), 0u);

    Completion done;
    ASSERT_TRUE(collector_.Await(&connect, &done));
    EXPECT_EQ(done.error, 0u);
    EXPECT_EQ(done.context, &context_);
    EXPECT_EQ(io::FinishConnect(client, done.error), 0u);
    ASSERT_TRUE(collector_.Await(&accept.overlapped, &done));
    EXPECT_EQ(done.error, 0u);
    void* server = io::FinishAccept(&accept, done.error);
    ASSERT_NE(server, nullptr);
    // The accepted socket did not come from Socket(), so it has to be listed by hand for TearDown
    // to close it.
    handles_.push_back(server);
    Registered(server);

    const char message[] = "overlapped hello";
    char received[64] = {};
    Overlapped read = {}, write = {};
    // The read is started first with room for 64 bytes and completes with what arrives: 17, the 16
    // characters and the terminating null, which EXPECT_STREQ relies on.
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

TEST_F(IoTest, FileTransfersHappenAtTheOverlappedOffset) {
    void* file = TemporaryFile();
    ASSERT_NE(file, nullptr);
    handles_.push_back(Registered(file));
    const char first[] = "at the start", second[] = "further on";
    const unsigned long distant = 70000;
    Overlapped write_far = {}, write_near = {};
    // The far write goes first, the near one at offset 0 second. Were offsets ignored, the 11 and
    // 13 bytes would land one after the other from the start, and the read at 70000 would not
    // return the second text.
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
    // Starting succeeds even though the connection is going to be refused; the refusal is reported
    // through the completion, with 0 bytes.
    ASSERT_EQ(io::StartConnect(client, &address, sizeof address, &connect), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&connect, &done));
    EXPECT_EQ(done.error, kRefused);
    EXPECT_EQ(done.bytes, 0u);
}

TEST_F(IoTest, CloseCancelsTheOperationInFlight) {
    sockaddr_in address;
    void* listener = Registered(Bound(true, &address));
    io::AcceptRequest accept;
    std::memset(&accept, 0, sizeof accept);
    ASSERT_EQ(io::StartAccept(listener, &accept), 0u);
    ASSERT_EQ(io::Close(listener), 0u);
    // Bound made the first socket of this test, so the listener is at the front. Left there,
    // TearDown would close it a second time, when its value might already belong to something
    // else.
    handles_.erase(handles_.begin());
    Completion done;
    ASSERT_TRUE(collector_.Await(&accept.overlapped, &done));
    EXPECT_EQ(done.error, kAborted);
    // FinishAccept is still called after the cancellation, with the error passed in, and yields no
    // socket.
    EXPECT_EQ(io::FinishAccept(&accept, done.error), nullptr);
}

TEST_F(IoTest, BadInputIsRefusedWithoutACompletion) {
    // A real, registered socket, so that in the cases using it the null argument is the only thing
    // to refuse.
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
    // The calls already ran, in order, while the table was being initialised; this loop only
    // compares their results.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.error) << c.what;
    EXPECT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr), kBadParameter);
    // One operation that does start: its completion is the only one.
    sockaddr_in refusing;
    Bound(false, &refusing);
    Overlapped connect = {};
    ASSERT_EQ(io::StartConnect(socket, &refusing, sizeof refusing, &connect), 0u);
    Completion done;
    ASSERT_TRUE(collector_.Await(&connect, &done));
    // The refused calls came before the connect, so a completion wrongly queued by one of them and
    // delivered ahead of it would raise the count above 1.
    EXPECT_EQ(collector_.Count(), 1u);
}

}  // namespace
