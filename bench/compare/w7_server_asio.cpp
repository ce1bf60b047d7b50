// W7 server on Boost.Asio: one io_context run by the main thread; per
// connection async_read_some into its buffer, then async_write of what it
// brought, then the next read.
#include <boost/asio.hpp>
#include <boost/version.hpp>

#include "w7_server.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    char buffer[w7::kBufferSize];

    void Read() {
        socket.async_read_some(asio::buffer(buffer), [this](const error_code& ec, std::size_t n) {
            if (ec) {
                delete this;
                return;
            }
            asio::async_write(socket, asio::buffer(buffer, n), [this](const error_code& ec, std::size_t) {
                if (ec) {
                    delete this;
                    return;
                }
                Read();
            });
        });
    }
};

void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](const error_code& ec, tcp::socket s) {
        if (!ec) {
            error_code ignored;
            s.set_option(tcp::no_delay(true), ignored);
            (new Connection(std::move(s)))->Read();
        }
        Accept(acceptor);
    });
}

}  // namespace

int main() {
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    acceptor.assign(tcp::v4(), w7::kListenFd);
    Accept(acceptor);
    w7::Ready("Boost " BOOST_LIB_VERSION);
    io.run();
}
