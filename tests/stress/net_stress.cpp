// TCP stress: many connections between two ThreadLoopForIO services over
// 127.0.0.1, with random message sizes, graceful closes and aborts from
// both ends, connects started from foreign threads, and a CloseAll of the
// server in the middle. Checks: every connect callback runs exactly once,
// every stream's close callback exactly once, every byte that comes back is
// the byte that was sent at that position, and both services end empty.
//
//   quorvex_net_stress [--connections N] [--messages N] [--seed N]
//
// Exit status 0 when every check held.
#include <quorvex.h>
#include <quorvex_net.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"

namespace {

namespace net = quorvex::net;

// Raised from the client loop's thread as well as from main, hence atomic; main turns any nonzero
// count into exit status 1.
std::atomic<int> failures{0};
// Handed to the watchdog in main. Connect callbacks, client reads and the close callbacks of both
// ends advance it, so it stands still once traffic stops.
std::atomic<uint64_t> progress{0};

// fetch_add returns the count before this call, so the first 20 failures are printed and later
// ones are only counted.
void Fail(const char* what, long detail) {
    if (failures.fetch_add(1) < 20) std::fprintf(stderr, "FAIL: %s (%ld)\n", what, detail);
}

// Written by the loop threads and the connector threads, read by main. Each connect callback adds
// either a failure or a client stream, and streams must be matched by closes on both ends.
struct Counters {
    std::atomic<long> connects_started{0}, connect_callbacks{0}, connect_failures{0};
    std::atomic<long> client_streams{0}, client_closes{0};
    std::atomic<long> server_streams{0}, server_closes{0};
    std::atomic<long> bytes_verified{0}, conversations_done{0}, server_initiated_closes{0};
};
Counters counters;

// Every byte each conversation sent, for the diagnosis of a mismatch (client
// loop thread only).
std::vector<std::pair<int, std::string>> histories;

// A client connection's state, on the client loop's thread.
struct Conversation {
    // Seeded per connection, so a given seed repeats the same sizes, bytes and choice of ending
    // for that conversation.
    std::mt19937 random;
    int messages_left;
    std::string pending;  // sent, not yet echoed
    uint64_t verified = 0;
    // An index rather than a pointer, because histories grows with each new conversation and may
    // move its elements.
    int number = -1;  // index in histories
    bool closed = false;
    int close_callbacks = 0;
};

// Sends one message or ends the conversation. The first call comes from StartConversation, later
// ones from the read callback once the whole echo is back, so one message at a time is under way.
// Nothing here touches c after Close or Abort, since the close callback deletes it.
void SendNext(net::Stream& stream, Conversation* c) {
    // Tested before it is lowered: with 2 messages the calls see 2, 1 and 0, so two messages go
    // out and the third call ends the conversation.
    if (c->messages_left-- <= 0) {
        counters.conversations_done.fetch_add(1);
        if (c->random() % 2 == 0) stream.Close();
        else stream.Abort();
        return;
    }
    // 1 to 20000 bytes. An empty message would bring no echo, and the next send waits for one.
    std::string message(1 + c->random() % 20000, '\0');
    for (char& byte : message) byte = char(c->random());
    // Both copies are taken before Write, which is given the string by move.
    c->pending += message;
    histories[size_t(c->number)].second += message;
    if (!stream.Write(std::move(message))) Fail("Write on an open stream refused", 0);
}

// Runs inside the connect callback. The Conversation belongs to the stream through user_data, and
// the close callback frees it.
void StartConversation(net::Stream& stream, uint32_t seed, int messages) {
    auto* c = new Conversation{std::mt19937(seed), messages, {}};
    // Taken before the emplace_back, so it is the index of the entry about to be added.
    c->number = int(histories.size());
    // The label is the connection's index while there are fewer than 1000 connections: seed 1 and
    // connection 5 give 1005, and 1005 % 1000 is 5.
    histories.emplace_back(int(seed % 1000u), std::string());
    stream.user_data = c;
    counters.client_streams.fetch_add(1);
    stream.OnClose([](net::Stream& s, const net::Error&) {
        auto* c = static_cast<Conversation*>(s.user_data);
        if (++c->close_callbacks != 1) Fail("client close callback ran twice", 0);
        counters.client_closes.fetch_add(1);
        progress.fetch_add(1);
        delete c;
        s.user_data = nullptr;
    });
    // TCP keeps no message boundaries, so a read may hold just part of an echo. It is therefore
    // compared with the front of pending, not with a whole message.
    stream.Read([](net::Stream& s, const char* data, size_t size) {
        auto* c = static_cast<Conversation*>(s.user_data);
        progress.fetch_add(1, std::memory_order_relaxed);
        if (size == 0) return;  // the server closed: the stream closes too
        // The size test comes first: it keeps memcmp inside pending, and more bytes than are
        // outstanding is already a mismatch.
        if (size > c->pending.size() || std::memcmp(data, c->pending.data(), size) != 0) {
            // Where the bytes part, and whether what came is sent data from
            // elsewhere (out of order, repeated) or none of it.
            size_t same = 0;
            while (same < size && same < c->pending.size() && data[same] == c->pending[same]) ++same;
            // Takes up to 64 bytes from the first difference and looks for them in pending. With
            // "abcdef" pending and "abef" read, same is 2 and "ef" is found at 4, which points to
            // a gap.
            const std::string got(data + same, std::min<size_t>(size - same, 64));
            const size_t found = got.empty() ? std::string::npos : c->pending.find(got);
            std::fprintf(stderr,
                         "echo mismatch: read of %zu bytes, %zu pending, %llu verified before on this stream; equal "
                         "for %zu bytes; the next 64 are %s (at %lld of pending)\n",
                         size, c->pending.size(), (unsigned long long)c->verified, same,
                         found == std::string::npos ? "not among the pending bytes" : "pending bytes from elsewhere",
                         found == std::string::npos ? -1LL : (long long)found);
            // Shorter pieces could turn up in random data by chance. The histories also hold bytes
            // already erased from pending, so a repeated piece can be traced too.
            if (found == std::string::npos && got.size() >= 16) {
                for (const auto& history : histories) {
                    const size_t at = history.second.find(got.substr(0, 16));
                    if (at != std::string::npos) {
                        std::fprintf(stderr, "  they were sent by conversation %d at offset %zu of %zu (%s)\n",
                                     history.first, at, history.second.size(),
                                     &history == &histories[size_t(c->number)] ? "this one" : "another one");
                    }
                }
            }
            size_t equal_after = 0;
            // Unrelated random bytes agree about once in 256, so a count close to the total means
            // a few damaged bytes rather than shifted or foreign data.
            for (size_t i = same; i < size && i < c->pending.size(); ++i) equal_after += data[i] == c->pending[i];
            std::fprintf(stderr, "  %zu of the %zu bytes from there on are equal; the first 32 received:", equal_after,
                         size - same);
            for (size_t i = 0; i < 32 && i < size; ++i) std::fprintf(stderr, " %02x", (unsigned char)data[i]);
            std::fprintf(stderr, "\n");
            Fail("echoed bytes differ from those sent", long(size));
            s.Abort();
            return;
        }
        c->verified += size;
        counters.bytes_verified.fetch_add(long(size), std::memory_order_relaxed);
        // Drops only what was verified: a 5000 byte message echoed as 3000 and 2000 leaves 2000
        // pending, then none, and only then does the next message go out.
        c->pending.erase(0, size);
        // SendNext reports a refused Write as a failure, so a stream that is already closing is
        // not passed to it.
        if (c->pending.empty() && !s.IsClosing()) SendNext(s, c);
    });
    // The server only echoes, so the client has to send first.
    SendNext(stream, c);
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 64;
    int messages = 40;
    uint32_t seed = 1;
    // Flags are read in pairs with their values; an unknown flag or a last one without a value is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--connections") connections = std::atoi(argv[i + 1]);
        else if (flag == "--messages") messages = std::atoi(argv[i + 1]);
        else if (flag == "--seed") seed = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
    }
    quorvex::SetIOTraceLine(false);
    // Declared outside the block below, so both loops outlive the services that run on them.
    quorvex::ThreadLoopForIO server_loop, client_loop;
    if (!server_loop.Start() || !client_loop.Start()) return 1;
    stress::Watchdog watchdog(progress, 30, [] {
        std::fprintf(stderr, "  connects %ld/%ld, client streams %ld closed %ld, server streams %ld closed %ld\n",
                     counters.connect_callbacks.load(), counters.connects_started.load(),
                     counters.client_streams.load(), counters.client_closes.load(), counters.server_streams.load(),
                     counters.server_closes.load());
    });
    {
        net::TcpService server(server_loop), client(client_loop);
        // Raised for each accepted stream, which gives every stream its own generator seed.
        std::atomic<uint32_t> server_seed{seed * 7919u};
        net::Error error;
        // Port 0 lets the system pick a free port; Local() below tells the clients which one.
        net::Listener* listener = server.Listen({"127.0.0.1", 0}, [&](net::Stream& stream) {
            counters.server_streams.fetch_add(1);
            // Some server streams close gracefully after a while: the client
            // then sees the end of the stream.
            auto* budget = new long(std::mt19937(server_seed.fetch_add(1))() % 4 == 0 ? 30000 : -1);
            stream.user_data = budget;
            stream.OnClose([](net::Stream& s, const net::Error&) {
                delete static_cast<long*>(s.user_data);
                counters.server_closes.fetch_add(1);
                progress.fetch_add(1);
            });
            stream.Read([](net::Stream& s, const char* data, size_t size) {
                if (size == 0) return;
                // Echoed before the budget is charged, so the read that uses it up is still
                // answered.
                s.Write(data, size);
                long* budget = static_cast<long*>(s.user_data);
                // Reads of 20000 and 15000 take the budget to 10000 and then -5000, which closes
                // the stream. A negative budget is not charged again, so the close is requested
                // once and unlimited streams skip this.
                if (*budget >= 0 && (*budget -= long(size)) < 0) {
                    counters.server_initiated_closes.fetch_add(1);
                    s.Close();
                }
            });
        }, &error);
        if (listener == nullptr) {
            std::fprintf(stderr, "listen: %s\n", error.Text().c_str());
            return 1;
        }
        const net::Endpoint where = listener->Local();

        // Connects from several foreign threads at once.
        std::vector<std::thread> connectors;
        for (int t = 0; t < 4; ++t) {
            connectors.emplace_back([&, t] {
                // Thread t takes t, t + 4, t + 8 and so on, so the four threads together cover
                // each connection once.
                for (int i = t; i < connections; i += 4) {
                    // Counted before Connect, so callbacks cannot outnumber the connects started.
                    counters.connects_started.fetch_add(1);
                    const uint32_t conversation_seed = seed * 1000u + uint32_t(i);
                    // Captures by value, because the callback may run after this iteration's
                    // locals are gone.
                    client.Connect(where, [conversation_seed, messages](net::Stream* stream, const net::Error& e) {
                        counters.connect_callbacks.fetch_add(1);
                        progress.fetch_add(1);
                        if (stream == nullptr) {
                            // A failed connect is allowed and only counted; one that carries no
                            // error is a failure of the test.
                            counters.connect_failures.fetch_add(1);
                            if (!e) Fail("a failed connect without an error", 0);
                            return;
                        }
                        StartConversation(*stream, conversation_seed, messages);
                    });
                }
            });
        }
        for (std::thread& connector : connectors) connector.join();

        // Halfway through, the server drops everything.
        while (counters.conversations_done.load() + counters.client_closes.load() +
                   counters.connect_failures.load() < connections / 2) {
            std::this_thread::yield();
        }
        server.CloseAll();
        // Every client stream ends: by its own close, the server's, or the CloseAll.
        while (counters.connect_callbacks.load() < connections ||
               counters.client_closes.load() < counters.client_streams.load()) {
            std::this_thread::yield();
        }
        client.Shutdown();
        server.Shutdown();
        if (client.LiveCount() != 0 || server.LiveCount() != 0) Fail("services not empty after Shutdown", 0);
    }
    // The counters are compared only after both services are shut down and both loops have
    // stopped, so no callback can still change them. The waits above do not cover the server's
    // closes.
    server_loop.Wait(false);
    client_loop.Wait(false);

    if (counters.connect_callbacks.load() != counters.connects_started.load()) {
        Fail("connect callbacks differ from connects", counters.connect_callbacks.load());
    }
    if (counters.client_closes.load() != counters.client_streams.load()) {
        Fail("client close callbacks differ from client streams", counters.client_closes.load());
    }
    if (counters.server_closes.load() != counters.server_streams.load()) {
        Fail("server close callbacks differ from server streams", counters.server_closes.load());
    }
    std::printf("net stress: %ld connects (%ld failed), %ld client and %ld server streams, %ld bytes verified, %ld "
                "conversations finished, %ld closed by the server\n",
                counters.connects_started.load(), counters.connect_failures.load(), counters.client_streams.load(),
                counters.server_streams.load(), counters.bytes_verified.load(), counters.conversations_done.load(),
                counters.server_initiated_closes.load());
    if (failures.load() != 0) return 1;
    std::printf("net stress: every callback ran exactly once\n");
    return 0;
}
