// I/O stress: an echo over many socket pairs on one ThreadLoopForIO while
// producers keep posting tasks (immediate, delayed, idle) and clearing, so
// that completions interleave with task work. Checks: every byte comes back
// in order, every started operation completes exactly once, a handle closed
// with a read in flight completes that read exactly once (cancelled, or with
// what arrived first), and nothing is dispatched after its handle's last
// completion.
//
//   quorvex_io_stress [--messages N] [--seed N]      (QUORVEX_PORT_BACKEND picks the backend)
//
// Exit status 0 when every check held.
#include <quorvex.h>
#include <quorvex_io.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"

namespace {

namespace io = quorvex::io;

constexpr int kConnections = 64;
constexpr int kClients = 4;
constexpr int kProducers = 4;
constexpr size_t kBuffer = 4096;

std::atomic<int> failures{0};
std::atomic<uint64_t> progress{0};

void Fail(const char* what, long detail) {
    if (failures.fetch_add(1) < 20) std::fprintf(stderr, "FAIL: %s (%ld)\n", what, detail);
}

struct Connection;

struct Operation {
    quorvex::Overlapped overlapped;  // first: the completion names it
    Connection* connection;
    bool is_read;
    std::atomic<int> in_flight{0};
};

struct Connection : quorvex::ThreadLoopForIO::IOContext {
    void* handle = nullptr;
    int client_fd = -1;
    Operation read_op;
    Operation write_op;
    unsigned char buffer[kBuffer];
    size_t to_write = 0, written = 0;
    uint64_t echoed = 0;  // bytes written back
    std::atomic<bool> finished{false};
    std::atomic<bool> closing{false};  // closed by the server with a read in flight
    std::atomic<uint64_t> starts{0}, completions{0};
};

void StartRead(Connection* c) {
    std::memset(&c->read_op.overlapped, 0, sizeof(c->read_op.overlapped));
    if (c->read_op.in_flight.fetch_add(1) != 0) Fail("a second read in flight", 0);
    c->starts.fetch_add(1);
    const unsigned long error = io::StartRead(c->handle, c->buffer, kBuffer, &c->read_op.overlapped);
    if (error != 0) {
        c->read_op.in_flight.fetch_sub(1);
        c->starts.fetch_sub(1);
        if (!c->closing) Fail("StartRead refused", long(error));
        c->finished = true;
    }
}

void StartWrite(Connection* c) {
    std::memset(&c->write_op.overlapped, 0, sizeof(c->write_op.overlapped));
    if (c->write_op.in_flight.fetch_add(1) != 0) Fail("a second write in flight", 0);
    c->starts.fetch_add(1);
    const unsigned long error =
        io::StartWrite(c->handle, c->buffer + c->written, (unsigned long)(c->to_write - c->written), &c->write_op.overlapped);
    if (error != 0) {
        c->write_op.in_flight.fetch_sub(1);
        c->starts.fetch_sub(1);
        Fail("StartWrite refused", long(error));
        c->finished = true;
    }
}

class Echo : public quorvex::ThreadLoopForIO::IOHandler {
public:
    void OnIOCompleted(quorvex::ThreadLoopForIO::IOContext* context, quorvex::Overlapped* overlapped,
                       unsigned long bytes, unsigned long error) override {
        auto* c = static_cast<Connection*>(context);
        auto* op = reinterpret_cast<Operation*>(overlapped);
        if (op->connection != c) Fail("completion with a foreign Overlapped", 0);
        if (c->finished.load()) Fail("completion after the connection finished", 0);
        if (op->in_flight.fetch_sub(1) != 1) Fail("completion of an operation not in flight", 0);
        c->completions.fetch_add(1);
        progress.fetch_add(1, std::memory_order_relaxed);
        if (op->is_read) {
            if (error != 0 || bytes == 0) {
                if (error != 0 && !c->closing) Fail("read failed", long(error));
                c->finished = true;  // end of stream, or closed
                return;
            }
            if (c->closing) {
                c->finished = true;  // data that beat the close
                return;
            }
            c->to_write = bytes;
            c->written = 0;
            StartWrite(c);
        } else {
            if (error != 0) {
                Fail("write failed", long(error));
                c->finished = true;
                return;
            }
            c->written += bytes;
            c->echoed += bytes;
            if (c->written < c->to_write) {
                StartWrite(c);  // the rest of a short write
            } else {
                StartRead(c);
            }
        }
    }
};

class Noise : public quorvex::Task {
public:
    explicit Noise(std::atomic<uint64_t>* ran) : ran(ran) {}
    void Execute() override {
        ran->fetch_add(1, std::memory_order_relaxed);
        progress.fetch_add(1, std::memory_order_relaxed);
        delete this;
    }

private:
    std::atomic<uint64_t>* ran;
};

bool WriteAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool ReadAll(int fd, unsigned char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::read(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 3000;
    uint32_t seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--messages") messages = std::atoi(argv[i + 1]);
        else if (flag == "--seed") seed = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
    }
    quorvex::SetIOTraceLine(false);
    quorvex::ThreadLoopForIO loop;
    if (!loop.Start()) {
        std::fprintf(stderr, "loop did not start\n");
        return 1;
    }
    Echo echo;
    std::vector<Connection*> connections;
    for (int i = 0; i < kConnections; ++i) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::perror("socketpair");
            return 1;
        }
        auto* c = new Connection;
        c->handler = &echo;
        c->read_op.connection = c->write_op.connection = c;
        c->read_op.is_read = true;
        c->write_op.is_read = false;
        c->handle = io::HandleFromFd(fds[0]);
        c->client_fd = fds[1];
        loop.RegisterIOHandle(c->handle, c);
        connections.push_back(c);
        StartRead(c);  // from the main thread; later ones from the loop thread
    }

    // Producers keep the loop busy with tasks between completions, in bursts:
    // a completion is dispatched only in a pass that finds no task waiting,
    // so after each burst a producer lets the loop run dry. Without that, a
    // loop slowed down (sanitizers, a loaded host) never reaches its I/O.
    constexpr int kBurst = 64;
    std::atomic<bool> stop_noise{false};
    std::atomic<uint64_t> noise_ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            std::mt19937 random(seed * 31u + uint32_t(p));
            while (!stop_noise.load()) {
                const unsigned pick = random() % 100;
                if (pick < 60) loop.PostTask(new Noise(&noise_ran), false);
                else if (pick < 80) loop.PostDelayTask(new Noise(&noise_ran), random() % 3);
                else if (pick < 99) loop.PostIdleTask(new Noise(&noise_ran));
                else loop.ClearTask();
                if (random() % kBurst == 0) {
                    while (!stop_noise.load() && loop.GetTaskCount() != 0) std::this_thread::yield();
                }
            }
        });
    }

    // Clients: a message of random size to one of their connections, then
    // its echo, checked byte for byte.
    std::vector<std::thread> clients;
    std::atomic<uint64_t> bytes_sent{0};
    for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&, k] {
            std::mt19937 random(seed * 101u + uint32_t(k));
            std::vector<unsigned char> out(3 * kBuffer), in(3 * kBuffer);
            for (int m = 0; m < messages; ++m) {
                Connection* c = connections[size_t(k + kClients * int(random() % (kConnections / kClients)))];
                const size_t length = 1 + random() % out.size();
                for (size_t i = 0; i < length; ++i) out[i] = (unsigned char)(random());
                if (!WriteAll(c->client_fd, out.data(), length) || !ReadAll(c->client_fd, in.data(), length)) {
                    Fail("client I/O failed", m);
                    return;
                }
                if (std::memcmp(out.data(), in.data(), length) != 0) Fail("echo differs", m);
                bytes_sent.fetch_add(length, std::memory_order_relaxed);
                progress.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    // A hang fails the run instead of blocking it.
    stress::Watchdog watchdog(progress, 30, [&] {
        int unfinished = 0;
        for (Connection* c : connections) unfinished += c->finished.load() ? 0 : 1;
        std::fprintf(stderr, "  %d connections unfinished\n", unfinished);
    });

    for (std::thread& client : clients) client.join();
    // Half the connections end by the client's shutdown (the read completes
    // with 0 bytes); the other half by Close on the server side with the read
    // in flight (it completes once, cancelled, or with data that beat it).
    for (int i = 0; i < kConnections; ++i) {
        Connection* c = connections[size_t(i)];
        if (i % 2 == 0) {
            ::shutdown(c->client_fd, SHUT_WR);
        } else {
            c->closing = true;
            if (io::Close(c->handle) != 0) Fail("Close failed", i);
        }
    }
    for (Connection* c : connections) {
        while (!c->finished.load()) std::this_thread::yield();
    }
    stop_noise = true;
    for (std::thread& producer : producers) producer.join();
    loop.Wait(false);

    uint64_t echoed = 0;
    for (int i = 0; i < kConnections; ++i) {
        Connection* c = connections[size_t(i)];
        echoed += c->echoed;
        if (c->starts.load() != c->completions.load()) {
            std::fprintf(stderr, "connection %d: %llu starts, %llu completions\n", i,
                         (unsigned long long)c->starts.load(), (unsigned long long)c->completions.load());
            Fail("operations did not complete exactly once", i);
        }
        if (i % 2 == 0) io::Close(c->handle);
        ::close(c->client_fd);
        delete c;
    }
    if (echoed != bytes_sent.load()) Fail("bytes echoed differ from bytes sent", long(echoed - bytes_sent.load()));
    std::printf("io stress: %d connections, %llu bytes echoed, %llu tasks ran beside them\n", kConnections,
                (unsigned long long)echoed, (unsigned long long)noise_ran.load());
    if (failures.load() != 0) return 1;
    std::printf("io stress: every operation completed exactly once\n");
    return 0;
}
