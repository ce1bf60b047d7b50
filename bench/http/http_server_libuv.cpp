// The HTTP example's server written with libuv, for the comparison of
// scripts/http_compare.sh: the same parser and answers (examples/
// http_request.h), the default loop on one thread, 64 KiB reads, each batch
// of answers written with uv_try_write and the rest with uv_write.
//
//   http_server_libuv [port]    prints "listening on 127.0.0.1:PORT", serves
//                               until standard input ends
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "http_request.h"

namespace {

// Serves HTTP from libuv callbacks on one loop thread while main waits on standard input. Accept
// creates a connection and starts reading; Read gathers bytes in `input`, answers every complete
// request and passes the batch to Send. Send writes what the socket takes at once and leaves the
// rest to a heap-allocated Write. Connections are freed only in the close callback.
struct Connection {
    // Must stay first: the callbacks cast the handle's address back to Connection.
    uv_tcp_t handle;
    std::string input;
    char buffer[64 * 1024];
};

struct Write {
    uv_write_t request;
    // Owns the unsent bytes, which libuv reads until the write callback deletes this record.
    std::string data;
};

void Closed(uv_handle_t* handle) { delete reinterpret_cast<Connection*>(handle); }

void Send(Connection* c, std::string data, bool close) {
    uv_buf_t piece = uv_buf_init(&data[0], unsigned(data.size()));
    int sent = uv_try_write(reinterpret_cast<uv_stream_t*>(&c->handle), &piece, 1);
    // An error such as UV_EAGAIN counts as nothing sent. If 300 of 1000 bytes go out, the other
    // 700 are copied for uv_write.
    if (sent < 0) sent = 0;
    if (size_t(sent) < data.size()) {
        Write* w = new Write;
        w->data = data.substr(size_t(sent));
        uv_buf_t rest = uv_buf_init(&w->data[0], unsigned(w->data.size()));
        uv_write(&w->request, reinterpret_cast<uv_stream_t*>(&c->handle), &rest, 1,
                 [](uv_write_t* request, int) { delete reinterpret_cast<Write*>(request); });
    }
    if (close) uv_close(reinterpret_cast<uv_handle_t*>(&c->handle), Closed);
}

void Read(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    Connection* c = reinterpret_cast<Connection*>(stream);
    if (n < 0) return uv_close(reinterpret_cast<uv_handle_t*>(stream), Closed);
    c->input.append(c->buffer, size_t(n));
    std::string answers;
    for (;;) {
        http::Request request = http::Parse(c->input);
        if (request.outcome == http::Request::kIncomplete) break;
        answers += http::Answer(request);
        if (!request.keep_alive) return Send(c, answers, true);
        c->input.erase(0, request.size);
    }
    if (!answers.empty()) Send(c, answers, false);
}

void Accept(uv_stream_t* server, int status) {
    if (status < 0) return;
    Connection* c = new Connection;
    uv_tcp_init(server->loop, &c->handle);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->handle)) != 0) {
        // The handle is already initialised, so it has to be closed before its memory is freed.
        return uv_close(reinterpret_cast<uv_handle_t*>(&c->handle), Closed);
    }
    uv_tcp_nodelay(&c->handle, 1);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->handle),
                  [](uv_handle_t* h, size_t, uv_buf_t* buf) {
                      // One buffer serves every read, because Read copies the bytes out before it
                      // returns.
                      Connection* conn = reinterpret_cast<Connection*>(h);
                      *buf = uv_buf_init(conn->buffer, sizeof conn->buffer);
                  },
                  Read);
}

}  // namespace

int main(int argc, char** argv) {
    uv_loop_t* loop = uv_default_loop();
    uv_tcp_t server;
    uv_tcp_init(loop, &server);
    sockaddr_in address;
    uv_ip4_addr("127.0.0.1", argc > 1 ? std::atoi(argv[1]) : 0, &address);
    if (uv_tcp_bind(&server, reinterpret_cast<sockaddr*>(&address), 0) != 0 ||
        uv_listen(reinterpret_cast<uv_stream_t*>(&server), 128, Accept) != 0) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    int size = sizeof address;
    // Port 0 lets the system choose, so the real port is asked for after binding.
    uv_tcp_getsockname(&server, reinterpret_cast<sockaddr*>(&address), &size);
    std::printf("listening on 127.0.0.1:%u\n", unsigned(ntohs(address.sin_port)));
    std::fflush(stdout);
    uv_async_t stop;
    // uv_async_send may be called from another thread; it wakes the loop, and uv_stop then runs on
    // the loop's own thread.
    uv_async_init(loop, &stop, [](uv_async_t* a) { uv_stop(a->loop); });
    std::thread runner([loop] { uv_run(loop, UV_RUN_DEFAULT); });
    for (std::string line; std::getline(std::cin, line);) {
    }
    uv_async_send(&stop);
    // The loop uses `server` and `stop`, which live on this stack.
    runner.join();
    return 0;
}
