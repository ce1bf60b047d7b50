// W7 server on libuv: the default loop run by the main thread. Each
// connection reads with uv_read_start into its buffer; a read is echoed with
// uv_try_write, and what that could not write goes out with uv_write while
// reading is stopped, so that the buffer is never refilled before it has
// been written back.
#include <uv.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "w7_server.h"

namespace {

struct Connection {
    uv_tcp_t tcp;  // first: the handle is the record
    uv_write_t write;
    char buffer[w7::kBufferSize];
};

Connection* Of(void* handle) { return static_cast<Connection*>(handle); }

void Close(Connection* c) {
    uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), [](uv_handle_t* h) { delete Of(h); });
}

void Alloc(uv_handle_t* h, size_t, uv_buf_t* buf) { *buf = uv_buf_init(Of(h)->buffer, sizeof Of(h)->buffer); }

void OnRead(uv_stream_t* s, ssize_t n, const uv_buf_t*);

void OnWrite(uv_write_t* w, int status) {
    Connection* c = Of(w->handle);
    if (status != 0 || uv_read_start(w->handle, Alloc, OnRead) != 0) Close(c);
}

void OnRead(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
    Connection* c = Of(s);
    if (n < 0) {  // UV_EOF or an error
        Close(c);
        return;
    }
    if (n == 0) return;
    uv_buf_t all = uv_buf_init(c->buffer, static_cast<unsigned>(n));
    int w = uv_try_write(s, &all, 1);
    if (w == n) return;
    if (w < 0 && w != UV_EAGAIN) {
        Close(c);
        return;
    }
    if (w < 0) w = 0;
    uv_read_stop(s);
    uv_buf_t rest = uv_buf_init(c->buffer + w, static_cast<unsigned>(n - w));
    if (uv_write(&c->write, s, &rest, 1, OnWrite) != 0) Close(c);
}

void OnConnection(uv_stream_t* server, int status) {
    if (status < 0) return;
    Connection* c = new Connection;
    uv_tcp_init(server->loop, &c->tcp);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) {
        Close(c);
        return;
    }
    uv_tcp_nodelay(&c->tcp, 1);
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), Alloc, OnRead) != 0) Close(c);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);  // writes to a peer that has gone fail with EPIPE instead
    uv_loop_t* loop = uv_default_loop();
    uv_tcp_t server;
    uv_tcp_init(loop, &server);
    int rc = uv_tcp_open(&server, w7::kListenFd);
    if (rc == 0) rc = uv_listen(reinterpret_cast<uv_stream_t*>(&server), 4096, OnConnection);
    if (rc != 0) {
        std::fprintf(stderr, "w7_server_libuv: %s\n", uv_strerror(rc));
        return 1;
    }
    w7::Ready(std::string("libuv ") + uv_version_string());
    return uv_run(loop, UV_RUN_DEFAULT);
}
