// A TCP echo server on one ThreadLoopForIO: every connection's reads and
// writes are overlapped operations whose completions the loop thread
// handles, one at a time, between the loop's tasks.
//
//   echo_server [port]
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one), prints
// "listening on 127.0.0.1:PORT" once it accepts, and echoes every byte back
// until its standard input ends. Then it stops accepting, closes every
// connection, waits for the cancelled operations to complete, stops the loop
// and prints "stopped: C connections, B bytes echoed".
//
// Each connection has at most one operation in flight: a read, or the write
// of what the read brought (repeated until all of it is written), so a
// client that sends and never reads holds one buffer (16 KiB) and no more:
// the server stops reading from it until the echo has left, and the
// client's own sends then stall (the backpressure of the TCP helpers'
// QueuedBytes/PauseReading/OnDrain, by construction). The connection record
// is freed on the loop thread by the completion that finds the connection
// finished, so no completion can name a freed record.
//
// Out of descriptors (or of the memory or buffers an accept needs), an
// accept is not retried at once, which would spin, but 100 ms later; the
// first failure of such an episode prints one line to standard error,
// "accept: out of descriptors or memory (error N), retrying every 100 ms",
// and the next accepted connection ends the episode.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "quorvex.h"
#include "quorvex_io.h"

namespace {

using quorvex::Overlapped;
using quorvex::ThreadLoopForIO;
namespace io = quorvex::io;

#if defined(_WIN32)
typedef SOCKET NativeSocket;
NativeSocket Native(void* handle) { return reinterpret_cast<SOCKET>(handle); }
#else
typedef int NativeSocket;
NativeSocket Native(void* handle) { return io::FdFromHandle(handle); }
#endif

constexpr int kPendingAccepts = 4;
constexpr unsigned long kBufferSize = 16 * 1024;
constexpr unsigned long kAcceptRetryMilliseconds = 100;

// The errors of an accept that a retry made at once would meet again: out of
// descriptors or memory, or (with no portable name) out of the kernel's
// buffer space.
bool IsOutOfResources(unsigned long error) {
    if (io::error::Canonical(error) == io::error::kOutOfDescriptors || error == io::error::kOutOfMemory) return true;
#if defined(_WIN32)
    return error == WSAENOBUFS || error == ERROR_NO_SYSTEM_RESOURCES;
#else
    return error == ENOBUFS;
#endif
}

class EchoServer;

// One accepted connection; its IOContext comes first so that the key of its
// completions is the record itself.
struct Connection {
    ThreadLoopForIO::IOContext context;
    void* socket;
    Overlapped overlapped;
    unsigned long filled;   // bytes the last read brought
    unsigned long written;  // of those, bytes written back so far
    char buffer[kBufferSize];
};

// The listener's context with its pending accepts.
struct Listener {
    ThreadLoopForIO::IOContext context;
    void* socket;
    io::AcceptRequest accepts[kPendingAccepts];
};

class EchoServer : public ThreadLoopForIO::IOHandler {
public:
    explicit EchoServer(ThreadLoopForIO* loop) : loop_(loop) {}

    // Opens the listener and arms its accepts. Returns false after printing
    // why it could not.
    bool Listen(unsigned short port);
    // Stops accepting, closes every connection and waits until no operation
    // is in flight. Any thread but the loop's.
    void Shutdown();
    unsigned short Port() const { return port_; }
    unsigned long Connections() const { return connections_; }
    unsigned long long BytesEchoed() const { return bytes_echoed_; }

    void OnIOCompleted(ThreadLoopForIO::IOContext* context, Overlapped* overlapped, unsigned long bytes,
                       unsigned long error) override;

private:
    class ShutdownTask;
    class RetryTask;

    void Accepted(io::AcceptRequest* request, unsigned long error);
    void Transferred(Connection* connection, unsigned long bytes, unsigned long error);
    void StartAccept(io::AcceptRequest* request);
    // Out of resources: starts the accept again after a pause.
    void RetryLater(io::AcceptRequest* request, unsigned long error);
    // False when the connection is finished (then it was closed and freed).
    bool Continue(Connection* connection, unsigned long error);
    void Finish(Connection* connection);
    void OperationStarted() { ++in_flight_; }
    void OperationEnded();
    void CloseEverything();

    ThreadLoopForIO* loop_;
    Listener listener_ = {};
    unsigned short port_ = 0;
    // ---- loop thread only ----
    std::set<Connection*> live_;
    bool stopping_ = false;
    bool exhausted_ = false;  // an episode without descriptors or memory is on
    int idle_accepts_ = 0;    // accept slots given up
    unsigned long connections_ = 0;
    unsigned long long bytes_echoed_ = 0;
    // ---- guarded by lock_ ----
    std::mutex lock_;
    std::condition_variable idle_;
    int in_flight_ = 0;
};

class EchoServer::ShutdownTask : public quorvex::Task {
public:
    explicit ShutdownTask(EchoServer* server) : server_(server) {}
    void Execute() override {
        server_->CloseEverything();
        delete this;
    }

private:
    EchoServer* server_;
};

// The pause after an accept that failed for lack of resources.
class EchoServer::RetryTask : public quorvex::Task {
public:
    RetryTask(EchoServer* server, io::AcceptRequest* request) : server_(server), request_(request) {}
    void Execute() override {
        if (!server_->stopping_) server_->StartAccept(request_);
        server_->OperationEnded();
        delete this;
    }

private:
    EchoServer* server_;
    io::AcceptRequest* request_;
};

bool EchoServer::Listen(unsigned short port) {
    unsigned long error = io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener_.socket);
    if (error != 0) {
        std::fprintf(stderr, "cannot create the listening socket: %lu\n", error);
        return false;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    NativeSocket native = Native(listener_.socket);
    if (bind(native, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(native, SOMAXCONN) != 0 ||
        getsockname(native, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("cannot listen");
        return false;
    }
    port_ = ntohs(address.sin_port);
    listener_.context.handler = this;
    loop_->RegisterIOHandle(listener_.socket, &listener_.context);
    for (io::AcceptRequest& request : listener_.accepts) StartAccept(&request);
    return true;
}

void EchoServer::StartAccept(io::AcceptRequest* request) {
    std::memset(request, 0, sizeof *request);
    OperationStarted();
    unsigned long error = io::StartAccept(listener_.socket, request);
    if (error != 0) {
        OperationEnded();
        if (IsOutOfResources(error)) return RetryLater(request, error);
        std::fprintf(stderr, "accept not started: %lu\n", error);
    }
}

void EchoServer::RetryLater(io::AcceptRequest* request, unsigned long error) {
    if (!exhausted_) {
        exhausted_ = true;
        std::fprintf(stderr, "accept: out of descriptors or memory (error %lu), retrying every %lu ms\n", error,
                     kAcceptRetryMilliseconds);
    }
    OperationStarted();  // the retry counts as in flight until it has run
    RetryTask* task = new RetryTask(this, request);
    if (!loop_->TryPostDelayTask(task, kAcceptRetryMilliseconds)) {
        // Not even the pause could be queued: this accept slot stays idle.
        std::fprintf(stderr, "accept: retry not queued, %d accepts left\n", kPendingAccepts - ++idle_accepts_);
        delete task;
        OperationEnded();
    }
}

void EchoServer::OnIOCompleted(ThreadLoopForIO::IOContext* context, Overlapped* overlapped, unsigned long bytes,
                               unsigned long error) {
    if (context == &listener_.context) {
        Accepted(reinterpret_cast<io::AcceptRequest*>(overlapped), error);
    } else {
        Transferred(reinterpret_cast<Connection*>(context), bytes, error);
    }
    OperationEnded();
}

void EchoServer::Accepted(io::AcceptRequest* request, unsigned long error) {
    void* socket = io::FinishAccept(request, error);
    if (stopping_) {
        if (socket != nullptr) io::Close(socket);
        return;
    }
    if (socket == nullptr) {
        if (error != 0 && IsOutOfResources(error)) return RetryLater(request, error);
        return StartAccept(request);
    }
    exhausted_ = false;
    StartAccept(request);
    Connection* connection = new Connection;
    connection->context.handler = this;
    connection->socket = socket;
    connection->filled = connection->written = 0;
    live_.insert(connection);
    ++connections_;
    loop_->RegisterIOHandle(socket, &connection->context);
    Continue(connection, 0);
}

void EchoServer::Transferred(Connection* connection, unsigned long bytes, unsigned long error) {
    if (error == 0 && bytes > 0) {
        if (connection->written < connection->filled) {
            connection->written += bytes;
            bytes_echoed_ += bytes;
        } else {
            connection->filled = bytes;
            connection->written = 0;
        }
    } else if (error == 0) {
        error = 1;  // end of stream or nothing written: the connection is done
    }
    Continue(connection, error);
}

bool EchoServer::Continue(Connection* connection, unsigned long error) {
    if (error != 0 || stopping_) {
        Finish(connection);
        return false;
    }
    std::memset(&connection->overlapped, 0, sizeof connection->overlapped);
    OperationStarted();
    unsigned long started;
    if (connection->written < connection->filled) {
        started = io::StartWrite(connection->socket, connection->buffer + connection->written,
                                 connection->filled - connection->written, &connection->overlapped);
    } else {
        connection->filled = connection->written = 0;
        started = io::StartRead(connection->socket, connection->buffer, kBufferSize, &connection->overlapped);
    }
    if (started != 0) {
        OperationEnded();
        Finish(connection);
        return false;
    }
    return true;
}

void EchoServer::Finish(Connection* connection) {
    io::Close(connection->socket);
    live_.erase(connection);
    delete connection;
}

void EchoServer::OperationEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    if (--in_flight_ == 0) idle_.notify_all();
}

// Loop thread. Closing a socket cancels its operation in flight; that
// completion then finds stopping_ set and frees the connection.
void EchoServer::CloseEverything() {
    stopping_ = true;
    io::Close(listener_.socket);
    for (Connection* connection : live_) {
        io::Close(connection->socket);
        connection->socket = nullptr;
    }
}

void EchoServer::Shutdown() {
    loop_->PostTask(new ShutdownTask(this), false);
    std::unique_lock<std::mutex> guard(lock_);
    idle_.wait(guard, [this] { return in_flight_ == 0; });
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
    ThreadLoopForIO loop;
    if (!loop.Start()) {
        std::fprintf(stderr, "the loop did not start\n");
        return 1;
    }
    EchoServer server(&loop);
    if (!server.Listen(port)) {
        loop.Wait(true);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", server.Port());
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    server.Shutdown();
    loop.Wait(false);
    std::printf("stopped: %lu connections, %llu bytes echoed\n", server.Connections(), server.BytesEchoed());
    return 0;
}
