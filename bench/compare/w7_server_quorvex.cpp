// W7 server on quorvex: one ThreadLoopForIO. Every connection has one
// operation in flight: a read into its buffer, or the write of what that read
// brought (started again for the rest after a short write). The main thread
// only sets up and then sleeps. QUORVEX_PORT_BACKEND=epoll in the
// environment selects the epoll backend instead of io_uring.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvex.h"
#include "quorvex_io.h"
#include "w7_server.h"

#ifndef QUORVEX_BUILD_DESC
#define QUORVEX_BUILD_DESC "unknown build"
#endif

namespace {

namespace io = quorvex::io;
using quorvex::Overlapped;
using quorvex::ThreadLoopForIO;

constexpr int kPendingAccepts = 4;

struct Connection {
    ThreadLoopForIO::IOContext context;  // first: the completion key is the record
    void* socket;
    Overlapped overlapped;
    unsigned long filled = 0;   // bytes the last read brought
    unsigned long written = 0;  // of those, bytes written back so far
    char buffer[w7::kBufferSize];
};

class Server : public ThreadLoopForIO::IOHandler {
public:
    Server(ThreadLoopForIO* loop, void* listener) : loop_(loop), listener_(listener) {
        listen_context_.handler = this;
    }

    void Start() {
        loop_->RegisterIOHandle(listener_, &listen_context_);
        for (io::AcceptRequest& r : accepts_) Accept(&r);
    }

    void OnIOCompleted(ThreadLoopForIO::IOContext* context, Overlapped* overlapped, unsigned long bytes,
                       unsigned long error) override {
        if (context == &listen_context_) {
            Accepted(reinterpret_cast<io::AcceptRequest*>(overlapped), error);
            return;
        }
        Connection* c = reinterpret_cast<Connection*>(context);
        if (error != 0 || bytes == 0) {  // end of stream, or the peer has gone
            Finish(c);
            return;
        }
        if (c->written < c->filled) {
            c->written += bytes;
        } else {
            c->filled = bytes;
            c->written = 0;
        }
        Next(c);
    }

private:
    void Accept(io::AcceptRequest* r) {
        std::memset(r, 0, sizeof *r);
        unsigned long error = io::StartAccept(listener_, r);
        if (error != 0) std::fprintf(stderr, "w7_server_quorvex: StartAccept: %lu\n", error);
    }

    void Accepted(io::AcceptRequest* r, unsigned long error) {
        void* socket = io::FinishAccept(r, error);
        Accept(r);
        if (socket == nullptr) return;
        int one = 1;
        setsockopt(io::FdFromHandle(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection* c = new Connection;
        c->context.handler = this;
        c->socket = socket;
        loop_->RegisterIOHandle(socket, &c->context);
        Next(c);
    }

    void Next(Connection* c) {
        std::memset(&c->overlapped, 0, sizeof c->overlapped);
        unsigned long error =
            c->written < c->filled
                ? io::StartWrite(c->socket, c->buffer + c->written, c->filled - c->written, &c->overlapped)
                : io::StartRead(c->socket, c->buffer, w7::kBufferSize, &c->overlapped);
        if (error != 0) Finish(c);
    }

    void Finish(Connection* c) {
        io::Close(c->socket);
        delete c;
    }

    ThreadLoopForIO* loop_;
    void* listener_;
    ThreadLoopForIO::IOContext listen_context_;
    io::AcceptRequest accepts_[kPendingAccepts];
};

}  // namespace

int main() {
    ThreadLoopForIO loop;
    if (!loop.Start()) {
        std::fprintf(stderr, "w7_server_quorvex: the loop did not start\n");
        return 1;
    }
    Server server(&loop, io::HandleFromFd(w7::kListenFd));
    server.Start();
    const char* backend = std::getenv("QUORVEX_PORT_BACKEND");
    w7::Ready(std::string(QUORVEX_BUILD_DESC) +
              (backend ? std::string(", QUORVEX_PORT_BACKEND=") + backend : ""));
    for (;;) pause();
}
