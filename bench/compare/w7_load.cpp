// W7, TCP echo on 127.0.0.1: the load generator, the same for every server.
//
//   w7_load LIB SERVER [ARG...]
//
// Opens a listening socket on 127.0.0.1 (a free port), starts SERVER with it
// as fd 3, a pipe as fd 4 and stdout on /dev/null (see w7_server.h), in this
// process's environment; waits for the server's ready line, runs the cases,
// prints their JSON lines under the name LIB and kills the server.
//
// Ping-pong, C = 1, 16, 256 connections: every connection sends a 64-byte
// message and waits for all of its echo before it sends the next. After a
// warm-up, kReps windows; per window: echoes completed per second, the
// latency (send to last byte back) p50 and p99 of the echoes completed in it,
// for C > 1 the echoes of the least-served connection in percent of the mean
// per connection (a starved connection completes few echoes, so it barely
// shows in p99), and the server's CPU time (user+sys of the whole process,
// /proc/PID/stat) per echo and in percent of the window. Then every
// connection waits for the echo it still expects, and the connections are
// closed.
// Streaming: 4 connections each send 256 MiB in writes of 64 KiB while reading
// the echo; a warm-up of 16 MiB each, then kReps runs; per run MB/s (1e6
// bytes echoed back per second, all connections together) and the server's
// CPU time per MB.
// A case's connections are spread over min(C, BENCH_W7_LOAD_THREADS) threads,
// each with its own epoll loop.
//
// Verification: each connection is a byte stream whose byte at offset o is a
// fixed pseudo-random function of the connection and o; every byte echoed is
// compared with it, and every connection must get back exactly what it sent.
// A wrong or extra byte, a closed connection or 5 s without any echo while
// one is awaited prints CHECK FAILED on stderr, marks the case's lines
// "check":"FAILED" and makes the exit status 1.
//
// Environment: BENCH_W7_WARMUP_MS (400), BENCH_W7_WINDOW_MS (800),
// BENCH_W7_STREAM_MIB (256), BENCH_W7_LOAD_THREADS (4), BENCH_W7_CASES
// ("1 16 256 stream": the cases to run).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <sstream>

#include "compare_common.h"

namespace {

const char* g_lib = "?";
pid_t g_server = -1;
sockaddr_in g_address{};

constexpr uint64_t kMsg = 64;
constexpr uint64_t kChunk = 64 * 1024;     // stream writes, client reads
constexpr uint64_t kPatternLen = 1048573;  // prime, so messages and connections differ
constexpr int64_t kStallNs = 5000000000;
constexpr int kStreamConns = 4;
constexpr uint64_t kStreamWarmupBytes = 16 << 20;
const long kWarmupMs = compare::EnvLong("BENCH_W7_WARMUP_MS", 400, 0);
const long kWindowMs = compare::EnvLong("BENCH_W7_WINDOW_MS", 800, 10);
const long kStreamMiB = compare::EnvLong("BENCH_W7_STREAM_MIB", 256, 1);
const long kLoadThreads = compare::EnvLong("BENCH_W7_LOAD_THREADS", 4, 1);

// ---- verification -------------------------------------------------------------
std::vector<unsigned char> g_pattern;  // kPatternLen bytes, then its first kChunk again

void BuildPattern() {
    g_pattern.resize(kPatternLen + kChunk);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (uint64_t i = 0; i < kPatternLen; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        g_pattern[i] = static_cast<unsigned char>(x >> 29);
    }
    std::memcpy(&g_pattern[kPatternLen], &g_pattern[0], kChunk);
}

// The bytes of a connection's stream from offset on (kChunk of them at least).
const unsigned char* StreamAt(uint64_t offset, uint64_t shift) {
    return &g_pattern[(offset + shift) % kPatternLen];
}

std::atomic<bool> g_case_failed{false};
bool g_any_failed = false;
std::mutex g_fail_lock;

void Fail(const std::string& what) {
    std::lock_guard<std::mutex> l(g_fail_lock);
    std::fprintf(stderr, "[%s] CHECK FAILED: W7 %s\n", g_lib, what.c_str());
    g_case_failed = true;
    g_any_failed = true;
}

// ---- the server -------------------------------------------------------------------
double ServerCpuSeconds() {
    char path[64], buf[2048];
    std::snprintf(path, sizeof path, "/proc/%d/stat", (int)g_server);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');  // fields from 3 (state) on follow the name
    unsigned long utime = 0, stime = 0;
    if (p == nullptr ||
        std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// The kinds of anonymous descriptors the server holds: shows its backend.
std::string ServerAnonFds() {
    std::string dir = "/proc/" + std::to_string(g_server) + "/fd";
    std::set<std::string> kinds;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[256];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (std::strncmp(target, "anon_inode:", 11) == 0) kinds.insert(target + 11);
        }
        closedir(d);
    }
    std::string out;
    for (auto& k : kinds) out += (out.empty() ? "" : " ") + k;
    return out;
}

int MoveHigh(int fd) {  // out of the way of fds 3 and 4, close-on-exec
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

// Starts the server and returns its ready line ("" when it did not start).
std::string StartServer(char** argv) {
    int listener = MoveHigh(socket(AF_INET, SOCK_STREAM, 0));
    g_address.sin_family = AF_INET;
    g_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof g_address;
    int ready[2];
    if (listener < 0 || bind(listener, (sockaddr*)&g_address, sizeof g_address) != 0 ||
        listen(listener, 4096) != 0 || getsockname(listener, (sockaddr*)&g_address, &size) != 0 ||
        pipe(ready) != 0) {
        std::perror("w7_load: listening socket");
        return "";
    }
    ready[0] = MoveHigh(ready[0]);
    ready[1] = MoveHigh(ready[1]);
    pid_t parent = getpid();
    g_server = fork();
    if (g_server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // no server outlives a killed load generator
        if (getppid() != parent) _exit(1);
        signal(SIGPIPE, SIG_DFL);
        dup2(open("/dev/null", O_WRONLY | O_CLOEXEC), 1);  // first: it may have got fd 3 or 4
        dup2(listener, 3);
        dup2(ready[1], 4);
        execv(argv[0], argv);
        std::perror("w7_load: exec");
        _exit(127);
    }
    close(listener);
    close(ready[1]);
    std::string line;
    pollfd p{ready[0], POLLIN, 0};
    char c;
    while (g_server > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    close(ready[0]);
    return line;
}

// ---- connections --------------------------------------------------------------------
struct Conn {
    int fd = -1;
    uint64_t shift = 0;  // where its stream starts in the pattern
    uint64_t sent = 0, received = 0;
    uint64_t limit = 0;                    // send up to this offset
    int64_t sent_at = 0;                   // ping-pong: when the message in flight was sent
    uint64_t echoes[compare::kReps] = {};  // ping-pong: completed per window
    bool want_out = false;
};

std::vector<Conn> Connect(int n) {
    static uint64_t next_shift = 1;
    std::vector<Conn> conns(n);
    for (Conn& c : conns) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c.fd < 0 || connect(c.fd, (sockaddr*)&g_address, sizeof g_address) != 0) {
            Fail(std::string("connect: ") + std::strerror(errno));
            break;
        }
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        c.shift = (next_shift++ * 40961) % kPatternLen;
    }
    return conns;
}

void CloseAll(std::vector<Conn>& conns) {
    size_t short_ones = 0;
    uint64_t missing = 0;
    for (Conn& c : conns) {
        if (c.received != c.sent) ++short_ones;
        missing += c.sent - c.received;
        if (c.fd >= 0) close(c.fd);
    }
    if (short_ones > 0)
        Fail(std::to_string(short_ones) + " of " + std::to_string(conns.size()) +
             " connections did not get back all they sent: " + std::to_string(missing) + " bytes missing");
}

// Ping-pong phases: -1 warm-up, 0..kReps-1 the windows, kReps: finish.
std::atomic<int> g_phase{-1};

struct Stats {
    uint64_t count[compare::kReps] = {};
    std::vector<double> latency_us[compare::kReps];
};

void Watch(int ep, Conn& c, int op, bool out) {
    epoll_event ev{};
    ev.events = out ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ev.data.ptr = &c;
    epoll_ctl(ep, op, c.fd, &ev);
    c.want_out = out;
}

// Writes the connection's stream up to its limit, in writes of up to kChunk.
bool Flush(int ep, Conn& c) {
    while (c.sent < c.limit) {
        ssize_t w = write(c.fd, StreamAt(c.sent, c.shift), std::min(kChunk, c.limit - c.sent));
        if (w > 0) {
            c.sent += w;
        } else if (w < 0 && errno == EAGAIN) {
            if (!c.want_out) Watch(ep, c, EPOLL_CTL_MOD, true);
            return true;
        } else if (!(w < 0 && errno == EINTR)) {
            Fail(std::string("write: ") + std::strerror(errno));
            return false;
        }
    }
    if (c.want_out) Watch(ep, c, EPOLL_CTL_MOD, false);
    return true;
}

// One load thread. Ping-pong: runs until the phase is kReps and every
// connection has its last echo. Streaming: until every connection has got
// back everything up to its limit.
void Drive(std::vector<Conn*> conns, bool pingpong, Stats* stats) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int64_t now = compare::NowNs(), last_echo = now;
    size_t busy = conns.size();
    for (Conn* c : conns) {
        Watch(ep, *c, EPOLL_CTL_ADD, false);
        if (pingpong) {
            c->limit = c->sent + kMsg;
            c->sent_at = now;
        }
        if (!Flush(ep, *c)) busy = 0;
    }
    std::vector<unsigned char> buf(kChunk);
    epoll_event events[256];
    while (busy > 0 && !g_case_failed) {
        int n = epoll_wait(ep, events, 256, 100);
        now = compare::NowNs();
        if (n <= 0) {
            if (now - last_echo > kStallNs) Fail("no echo for 5 s");
            continue;
        }
        for (int i = 0; i < n && busy > 0; ++i) {
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            if ((events[i].events & EPOLLOUT) && !Flush(ep, c)) busy = 0;
            if (!(events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) continue;
            ssize_t r = read(c.fd, buf.data(), kChunk);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) {
                Fail(r == 0 ? std::string("the server closed a connection")
                            : std::string("read: ") + std::strerror(errno));
                busy = 0;
            } else if (c.received + r > c.sent) {
                Fail("more bytes echoed than sent");
                busy = 0;
            } else if (std::memcmp(buf.data(), StreamAt(c.received, c.shift), r) != 0) {
                Fail("wrong bytes echoed at offset " + std::to_string(c.received));
                busy = 0;
            } else {
                c.received += r;
                last_echo = now;
                if (c.received < c.limit) continue;
                if (pingpong) {
                    int phase = g_phase.load(std::memory_order_relaxed);
                    if (phase >= 0 && phase < compare::kReps) {
                        stats->count[phase]++;
                        c.echoes[phase]++;
                        stats->latency_us[phase].push_back((now - c.sent_at) / 1e3);
                    }
                    if (phase < compare::kReps) {
                        c.limit += kMsg;
                        c.sent_at = now;
                        if (!Flush(ep, c)) busy = 0;
                        continue;
                    }
                }
                --busy;
            }
        }
    }
    close(ep);
}

// Runs Drive on min(C, kLoadThreads) threads, connection i on thread i % T.
std::vector<Stats> DriveAll(std::vector<Conn>& conns, bool pingpong, const std::function<void()>& meanwhile) {
    size_t t = std::min<size_t>(conns.size(), kLoadThreads);
    std::vector<std::vector<Conn*>> parts(t);
    for (size_t i = 0; i < conns.size(); ++i) parts[i % t].push_back(&conns[i]);
    std::vector<Stats> stats(t);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < t; ++i) threads.emplace_back(Drive, parts[i], pingpong, &stats[i]);
    meanwhile();
    for (auto& th : threads) th.join();
    return stats;
}

void Sleep(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void PingPong(int n) {
    g_case_failed = false;
    std::vector<Conn> conns = Connect(n);
    int64_t t[compare::kReps + 1];
    double cpu[compare::kReps + 1];
    g_phase = -1;
    std::vector<Stats> stats = DriveAll(conns, true, [&] {
        Sleep(kWarmupMs);
        for (int r = 0; r <= compare::kReps; ++r) {
            t[r] = compare::NowNs();
            cpu[r] = ServerCpuSeconds();
            g_phase = r;
            if (r < compare::kReps) Sleep(kWindowMs);
        }
    });
    CloseAll(conns);
    std::vector<double> rps, p50, p99, fair, cpu_us, cpu_pct;
    for (int r = 0; r < compare::kReps; ++r) {
        uint64_t count = 0, least = UINT64_MAX;
        std::vector<double> lat;
        for (auto& s : stats) {
            count += s.count[r];
            lat.insert(lat.end(), s.latency_us[r].begin(), s.latency_us[r].end());
        }
        for (Conn& c : conns) least = std::min(least, c.echoes[r]);
        double secs = (t[r + 1] - t[r]) / 1e9, server = cpu[r + 1] - cpu[r];
        rps.push_back(count / secs);
        fair.push_back(count ? 100.0 * least * n / count : 0);
        p50.push_back(compare::Percentile(lat, 50));
        p99.push_back(compare::Percentile(lat, 99));
        cpu_us.push_back(count ? server * 1e6 / count : 0);
        cpu_pct.push_back(100 * server / secs);
    }
    std::string param = "pingpong C=" + std::to_string(n) + " msg=64B";
    auto emit = [&](const char* metric, const char* better, const std::vector<double>& v, double noise = 0) {
        compare::g_check_failed = g_case_failed;
        compare::Emit(g_lib, "W7", metric, param, better, v, noise);
    };
    emit("req_per_s", "higher", rps);
    emit("latency_p50_us", "lower", p50);
    emit("latency_p99_us", "lower", p99);
    if (n > 1) emit("least_served_conn_pct", "higher", fair, 5);
    emit("server_cpu_us_per_req", "lower", cpu_us);
    emit("server_cpu_pct", "info", cpu_pct);
}

void Stream() {
    g_case_failed = false;
    std::vector<Conn> conns = Connect(kStreamConns);
    const uint64_t bytes = uint64_t(kStreamMiB) << 20;
    std::vector<double> mbps, cpu_us, cpu_pct;
    for (int r = -1; r < compare::kReps && !g_case_failed; ++r) {
        for (Conn& c : conns) c.limit = c.sent + (r < 0 ? kStreamWarmupBytes : bytes);
        int64_t t0 = compare::NowNs();
        double cpu0 = ServerCpuSeconds();
        DriveAll(conns, false, [] {});
        double secs = (compare::NowNs() - t0) / 1e9, server = ServerCpuSeconds() - cpu0;
        if (r < 0) continue;
        double mb = kStreamConns * bytes / 1e6;
        mbps.push_back(mb / secs);
        cpu_us.push_back(server * 1e6 / mb);
        cpu_pct.push_back(100 * server / secs);
    }
    CloseAll(conns);
    std::string param = "stream C=" + std::to_string(kStreamConns) + " " + std::to_string(kStreamMiB) +
                        "MiB each, 64KiB writes";
    auto emit = [&](const char* metric, const char* better, const std::vector<double>& v) {
        compare::g_check_failed = g_case_failed;
        compare::Emit(g_lib, "W7", metric, param, better, v);
    };
    emit("MB_per_s", "higher", mbps);
    emit("server_cpu_us_per_MB", "lower", cpu_us);
    emit("server_cpu_pct", "info", cpu_pct);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: w7_load LIB SERVER [ARG...]\n");
        return 2;
    }
    g_lib = argv[1];
    signal(SIGPIPE, SIG_IGN);
    BuildPattern();
    std::string ready = StartServer(argv + 2);
    if (ready.empty()) {
        Fail(std::string("the server did not start: ") + argv[2]);
    } else {
        compare::EmitVersion(g_lib, ready + ", W7 server fds: " + ServerAnonFds());
        const char* cases = std::getenv("BENCH_W7_CASES");
        std::istringstream in(cases && *cases ? cases : "1 16 256 stream");
        for (std::string c; in >> c && !g_any_failed;) {
            if (c == "stream")
                Stream();
            else
                PingPong(std::atoi(c.c_str()));
        }
    }
    int status = 0;
    if (g_server > 0 && waitpid(g_server, &status, WNOHANG) == g_server) {
        Fail("the server ended by itself, status " + std::to_string(status));
    } else if (g_server > 0) {
        kill(g_server, SIGTERM);
        waitpid(g_server, &status, 0);
    }
    return g_any_failed ? 1 : 0;
}
