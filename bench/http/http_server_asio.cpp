// The HTTP example's server written with Boost.Asio, for the comparison of
// scripts/http_compare.sh: the same parser and answers (examples/
// http_request.h), one io_context run by one thread, 64 KiB reads, answers
// gathered into one write while another is in flight.
//
//   http_server_asio [port]     prints "listening on 127.0.0.1:PORT", serves
//                               until standard input ends
#include <boost/asio.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "http_request.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Serves HTTP by chaining asynchronous reads and writes on one thread. Read appends to `input`,
// answers every complete request into `pending` and calls Flush, which moves the answers to
// `sending` and writes them. Reading goes on during a write, and the write's handler calls Flush
// again for what has gathered since. Each handler holds a shared_ptr, so a connection dies with
// its last outstanding operation. main waits on standard input meanwhile.
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    char buffer[64 * 1024];
    std::string input, pending, sending;
    bool writing = false, closing = false;

    void Read() {
        auto self = shared_from_this();
        socket.async_read_some(asio::buffer(buffer), [self](const error_code& ec, std::size_t n) {
            // Starting nothing more drops this handler's reference.
            if (ec) return;
            self->input.append(self->buffer, n);
            for (;;) {
                http::Request request = http::Parse(self->input);
                if (request.outcome == http::Request::kIncomplete) break;
                self->pending += http::Answer(request);
                if (!request.keep_alive) {
                    self->closing = true;
                    break;
                }
                // Removes only the answered request; a partial one stays for the next read.
                self->input.erase(0, request.size);
            }
            self->Flush();
            if (!self->closing) self->Read();
        });
    }

    void Flush() {
        // Two async_write calls at once could interleave their bytes.
        if (writing) return;
        if (pending.empty()) {
            if (closing) socket.close();
            return;
        }
        writing = true;
        // `sending` must stay unchanged until the handler runs, so new answers go to the other
        // string.
        sending.swap(pending);
        pending.clear();
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(sending), [self](const error_code& ec, std::size_t) {
            self->writing = false;
            if (!ec) self->Flush();
        });
    }
};

void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](const error_code& ec, tcp::socket s) {
        if (!ec) {
            s.set_option(tcp::no_delay(true));
            // shared_from_this in Read needs an owning shared_ptr.
            std::make_shared<Connection>(std::move(s))->Read();
        }
        Accept(acceptor);
    });
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::printf("listening on 127.0.0.1:%u\n", unsigned(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    // Queued before the thread starts, as run returns at once without work.
    Accept(acceptor);
    std::thread loop([&io] { io.run(); });
    for (std::string line; std::getline(std::cin, line);) {
    }
    io.stop();
    loop.join();
    return 0;
}
