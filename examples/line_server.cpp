// A line-protocol TCP server with per-connection idle timeouts, on one
// ThreadLoopForIO with the TCP helpers (quorvex_net.h) and a timer per
// connection (quorvex_fn.h).
//
//   line_server [port] [idle_ms] [max_connections]
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one) and prints
// "listening on 127.0.0.1:PORT". Each line (ending in "\n"; a "\r" before it
// is dropped) gets an answer: "PING" -> "PONG", "QUIT" -> "BYE" and the
// connection closes, anything else -> "ECHO " and the line. A line longer
// than 1024 bytes gets "ERROR line too long" and the connection closes. A
// connection that completes no line for idle_ms milliseconds (default
// 10000) gets "BYE idle" and is closed: bytes that do not end a line do not
// count, so a client trickling a line byte by byte is closed as well. At
// most max_connections (default 1000) are served at once; one more gets
// "ERROR busy". Every close the server decides is a lingering one
// (Stream::Shutdown): the client reads the last answer, then the end of the
// stream, even if it was still sending. When standard input ends, the
// server closes everything and prints "stopped: C connections, L lines,
// T timed out".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvex.h"
#include "quorvex_fn.h"
#include "quorvex_net.h"

namespace {

using quorvex::net::Stream;

constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxQueued = 1 << 20;  // answers not yet sent: stop reading beyond

// Loop thread only; main reads them after Shutdown.
unsigned long connections = 0, lines = 0, timed_out = 0;
unsigned long idle_ms = 10000;
unsigned long max_connections = 1000, open_connections = 0;

struct Connection {
    explicit Connection(Stream& stream)
        : idle(quorvex::fn::MakeTimer(stream.Loop(), [&stream] {
              if (stream.IsClosing()) return;
              ++timed_out;
              stream.Write("BYE idle\n");
              stream.Shutdown();
          })) {}
    std::string pending;        // the start of a line not yet complete
    quorvex::LoopTimer idle;    // fires after idle_ms without a complete line
};

// The answer to one line; false once the connection is to close.
bool Answer(Stream& stream, std::string line) {
    ++lines;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "QUIT") return stream.Write("BYE\n"), false;
    stream.Write(line == "PING" ? std::string("PONG\n") : "ECHO " + line + "\n");
    return true;
}

void Serve(Stream& stream, const char* data, size_t size) {
    Connection* connection = static_cast<Connection*>(stream.user_data);
    std::string& pending = connection->pending;
    pending.append(data == nullptr ? "" : data, size);
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        if (!Answer(stream, pending.substr(start, end - start))) return stream.Shutdown();
    }
    if (start > 0) connection->idle.Arm(idle_ms);  // a complete line: the client is alive
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
        stream.Write("ERROR line too long\n");
        return stream.Shutdown();
    }
    // A client that sends faster than it reads waits until its answers left.
    if (stream.QueuedBytes() > kMaxQueued) stream.PauseReading();
}

void Accept(Stream& stream) {
    if (open_connections >= max_connections) {
        stream.Write("ERROR busy\n");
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
    connection->idle.Arm(idle_ms);
    stream.OnDrain([](Stream& s) { s.Read(Serve); });
    stream.Read(Serve);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
    if (argc > 2) idle_ms = std::strtoul(argv[2], nullptr, 10);
    if (argc > 3) max_connections = std::strtoul(argv[3], nullptr, 10);
    quorvex::ThreadLoopForIO loop;
    if (!loop.Start()) return std::fprintf(stderr, "the loop did not start\n"), 1;
    {
        quorvex::net::TcpService tcp(loop);
        quorvex::net::Error error;
        quorvex::net::Listener* listener = tcp.Listen({"127.0.0.1", port}, Accept, &error);
        if (listener == nullptr) return std::fprintf(stderr, "cannot listen: %s\n", error.Text().c_str()), 1;
        std::printf("listening on %s\n", listener->Local().Text().c_str());
        std::fflush(stdout);
        for (char line[256]; std::fgets(line, sizeof line, stdin) != nullptr;) {
        }
        tcp.Shutdown();
    }
    loop.Wait(false);
    std::printf("stopped: %lu connections, %lu lines, %lu timed out\n", connections, lines, timed_out);
    return 0;
}
