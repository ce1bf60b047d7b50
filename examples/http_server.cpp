// A minimal HTTP/1.1 keep-alive server on the TCP helpers of quorvex_net.h,
// on one ThreadLoopForIO: "/" answers "Hello, world!", every other target
// 404. Pipelined requests are answered in order; a malformed or oversized
// request gets its status and a closed connection (http_request.h checks
// every byte it uses and bounds the head).
//
//   http_server [port] [--header-ms N] [--body-ms N] [--idle-ms N]
//               [--max-connections N] [--help]
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one), prints
// "listening on 127.0.0.1:PORT", serves until its standard input ends, then
// closes everything and prints "stopped: C connections, R requests".
//
// Against clients that hold connections open:
//   - a request head must be complete within --header-ms of its first byte;
//   - a body must bring some bytes every --body-ms;
//   - a kept connection with no request under way closes after --idle-ms;
//   - what a connection's unread request holds is bounded: the head (8 KiB
//     at most, http_request.h) and one read; a body is counted and dropped
//     as it arrives, never buffered;
//   - at most --max-connections at once; more are refused with 503.
// A late head or body gets 408. Every refusal is a lingering close
// (Stream::Shutdown): the client reads the answer, then the end of the
// stream, even if it was still sending.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_request.h"
#include "quorvex.h"
#include "quorvex_fn.h"
#include "quorvex_net.h"

namespace {

using quorvex::net::Stream;

constexpr size_t kMaxQueued = 1 << 20;  // answers not yet sent: stop reading beyond

struct Settings {
    unsigned long header_ms = 10000;
    unsigned long body_ms = 10000;
    unsigned long idle_ms = 15000;
    unsigned long max_connections = 10000;
} settings;

// Loop thread only; main reads them after Shutdown.
unsigned long connections = 0, open_connections = 0;
unsigned long long requests = 0;

// What a connection has read and not yet answered, and the one timer that
// bounds the phase it is in.
struct Connection {
    enum Phase { kIdle, kHead, kBody } phase = kIdle;
    std::string input;      // the start of a request whose head is not complete
    http::Request pending;  // kBody: the request whose body is being dropped
    size_t body_left = 0;   // kBody: bytes of that body still to come
    quorvex::LoopTimer timer;

    explicit Connection(Stream& stream)
        : timer(quorvex::fn::MakeTimer(stream.Loop(), [this, &stream] { Expired(stream); })) {}

    void Expired(Stream& stream) {
        if (stream.IsClosing()) return;
        // Nothing under way: close, at once if the client does not even read
        // its answers.
        if (phase == kIdle) return stream.QueuedBytes() > 0 ? stream.Abort() : stream.Close();
        stream.Write(http::Answer(http::Bad(408)));
        stream.Shutdown();
    }

    // Enters a phase; the timer is re-armed on entry, and again by every
    // piece of a body (progress) and every answered request (idle).
    void Enter(Phase next) {
        if (next == phase && next == kHead) return;
        phase = next;
        timer.Arm(next == kIdle ? settings.idle_ms : next == kHead ? settings.header_ms : settings.body_ms);
    }
};

// Answers one request; false once the connection is to close.
bool Respond(Stream& stream, const http::Request& request) {
    ++requests;
    stream.Write(http::Answer(request));
    if (request.keep_alive) return true;
    stream.Shutdown();
    return false;
}

void Serve(Stream& stream, const char* data, size_t size) {
    Connection* connection = static_cast<Connection*>(stream.user_data);
    if (size == 0) return;  // the peer is done: the stream closes once the answers are out
    if (connection->phase == Connection::kBody) {
        size_t taken = size < connection->body_left ? size : connection->body_left;
        connection->body_left -= taken;
        data += taken;
        size -= taken;
        if (connection->body_left > 0) return connection->Enter(Connection::kBody);
        if (!Respond(stream, connection->pending)) return;
        connection->phase = Connection::kIdle;
    }
    std::string& input = connection->input;
    input.append(data, size);
    for (;;) {
        http::Request request = http::Parse(input);
        if (request.outcome == http::Request::kComplete || request.outcome == http::Request::kBad) {
            if (!Respond(stream, request)) return;
            input.erase(0, request.size);
            connection->phase = Connection::kIdle;  // a head that follows has its own deadline
            continue;
        }
        if (request.head_complete) {  // the rest of the body is dropped as it comes
            connection->body_left = request.size - input.size();
            connection->pending = std::move(request);
            input.clear();
            connection->Enter(Connection::kBody);
            break;
        }
        connection->Enter(input.empty() ? Connection::kIdle : Connection::kHead);
        break;
    }
    // A client that sends faster than it reads waits until its answers left.
    if (stream.QueuedBytes() > kMaxQueued) stream.PauseReading();
}

void Accept(Stream& stream) {
    if (open_connections >= settings.max_connections) {
        stream.Write(http::Answer(http::Bad(503)));
        return stream.Shutdown();
    }
    ++connections;
    ++open_connections;
    Connection* connection = new Connection(stream);
    stream.user_data = connection;
    stream.OnClose([](Stream& s, const quorvex::net::Error&) {
        delete static_cast<Connection*>(s.user_data);
        --open_connections;
    });
    stream.OnDrain([](Stream& s) { s.Read(Serve); });
    connection->timer.Arm(settings.idle_ms);
    stream.Read(Serve);
}

void Usage() {
    std::printf(
        "usage: http_server [port] [options]\n"
        "  port                  0 (the default) picks a free one\n"
        "  --header-ms N         a request head must be complete within N ms of its first byte (%lu)\n"
        "  --body-ms N           a body must bring bytes at least every N ms (%lu)\n"
        "  --idle-ms N           a kept connection without a request closes after N ms (%lu)\n"
        "  --max-connections N   more at once are answered 503 (%lu)\n"
        "A connection holds at most one request head (%zu bytes) and one read of its\n"
        "request; bodies (up to %zu bytes) are dropped as they arrive.\n",
        settings.header_ms, settings.body_ms, settings.idle_ms, settings.max_connections, http::kMaxHead,
        http::kMaxBody);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        unsigned long* value = std::strcmp(option, "--header-ms") == 0         ? &settings.header_ms
                               : std::strcmp(option, "--body-ms") == 0         ? &settings.body_ms
                               : std::strcmp(option, "--idle-ms") == 0         ? &settings.idle_ms
                               : std::strcmp(option, "--max-connections") == 0 ? &settings.max_connections
                                                                               : nullptr;
        if (std::strcmp(option, "--help") == 0) return Usage(), 0;
        if (value != nullptr && i + 1 < argc) {
            *value = std::strtoul(argv[++i], nullptr, 10);
        } else if (option[0] >= '0' && option[0] <= '9') {
            port = static_cast<unsigned short>(std::atoi(option));
        } else {
            Usage();
            return 2;
        }
    }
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
