// A minimal HTTP/1.1 keep-alive server on the TCP helpers of quorvex_net.h,
// on one ThreadLoopForIO: "/" answers "Hello, world!", every other target
// 404. Pipelined requests are answered in order; a malformed or oversized
// request gets its status and a closed connection (http_request.h checks
// every byte it uses and bounds what a connection may buffer).
//
//   http_server [port]
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one), prints
// "listening on 127.0.0.1:PORT", serves until its standard input ends, then
// closes everything and prints "stopped: C connections, R requests".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_request.h"
#include "quorvex.h"
#include "quorvex_net.h"

namespace {

using quorvex::net::Stream;

constexpr size_t kMaxQueued = 1 << 20;  // answers not yet sent: stop reading beyond
constexpr unsigned long kMaxConnections = 10000;

// Loop thread only; main reads them after Shutdown.
unsigned long connections = 0, open_connections = 0;
unsigned long long requests = 0;

// What a connection has read and not yet answered.
struct Connection {
    std::string input;
};

void Serve(Stream& stream, const char* data, size_t size) {
    Connection* connection = static_cast<Connection*>(stream.user_data);
    if (size == 0) return;  // the peer is done: the stream closes once the answers are out
    connection->input.append(data, size);
    for (;;) {
        http::Request request = http::Parse(connection->input);
        if (request.outcome == http::Request::kIncomplete) break;
        ++requests;
        stream.Write(http::Answer(request));
        if (!request.keep_alive) return stream.Close();
        connection->input.erase(0, request.size);
    }
    // A client that sends faster than it reads waits until its answers left.
    if (stream.QueuedBytes() > kMaxQueued) stream.PauseReading();
}

void Accept(Stream& stream) {
    if (open_connections >= kMaxConnections) return stream.Abort();
    ++connections;
    ++open_connections;
    stream.user_data = new Connection;
    stream.OnClose([](Stream& s, const quorvex::net::Error&) {
        delete static_cast<Connection*>(s.user_data);
        --open_connections;
    });
    stream.OnDrain([](Stream& s) { s.Read(Serve); });
    stream.Read(Serve);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
    quorvex::ThreadLoopForIO loop;
    if (!loop.Start()) {
        std::fprintf(stderr, "the loop did not start\n");
        return 1;
    }
    {
        quorvex::net::TcpService tcp(loop);
        quorvex::net::Error error;
        quorvex::net::Listener* listener = tcp.Listen({"127.0.0.1", port}, Accept, &error);
        if (listener == nullptr) {
            std::fprintf(stderr, "cannot listen: %s\n", error.Text().c_str());
            return 1;
        }
        std::printf("listening on %s\n", listener->Local().Text().c_str());
        std::fflush(stdout);
        char line[256];
        while (std::fgets(line, sizeof line, stdin) != nullptr) {
        }
        tcp.Shutdown();
    }
    loop.Wait(false);
    std::printf("stopped: %lu connections, %llu requests\n", connections, requests);
    return 0;
}
