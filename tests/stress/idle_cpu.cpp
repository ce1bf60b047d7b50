// Idle CPU: how much processor time the library's threads use while they
// have nothing to do, after a burst of work, over a few seconds.
//
//   quorvex_idle_cpu [seconds]
//
// Prints the CPU time per idle case (user + system, from /proc/self/task) and
// the number of voluntary context switches of the library's threads; exits 1
// when a case used more than 20 ms over the interval.
#include <quorvex.h>
#include <quorvex_net.h>
#include <quorvex_timer.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Running totals since each thread started, so only the difference between two samples says
// anything about an interval.
struct Usage {
    double cpu_ms = 0;
    long switches = 0;
};

// CPU time and voluntary switches of every thread of the process except the
// calling one.
Usage ProcessUsageButMe() {
    Usage usage;
    // Clock ticks per second, the unit of utime and stime. At 100 ticks per second one tick counts
    // as 10 ms, so two ticks (20 ms) still pass the limit in Measure and three fail it.
    const long ticks = sysconf(_SC_CLK_TCK);
    const std::string me = std::to_string(gettid());
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || me == entry->d_name) continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        // A thread may exit between the directory read and this open; its file is then missing and
        // the thread adds nothing.
        if (FILE* stat = std::fopen((base + "/stat").c_str(), "r")) {
            char buffer[1024] = {};
            const size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, stat);
            std::fclose(stat);
            buffer[got] = 0;
            // The command name stands in parentheses and may itself hold spaces or ')', so the
            // last ')' marks its end. Skipping two characters from there lands on the state field.
            const char* after = std::strrchr(buffer, ')');
            unsigned long utime = 0, stime = 0;
            // Fields after the command: state is 3; utime 14, stime 15.
            if (after && std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                                     &stime) == 2) {
                usage.cpu_ms += double(utime + stime) * 1000.0 / double(ticks);
            }
        }
        if (FILE* status = std::fopen((base + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof(line), status)) {
                long value = 0;
                // The match starts at the beginning of the line, so the nonvoluntary_ctxt_switches
                // line does not count.
                if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &value) == 1) usage.switches += value;
            }
            std::fclose(status);
        }
    }
    closedir(dir);
    return usage;
}

// Deletes itself when executed, so it must come from new and must not be touched afterwards. The
// counter is borrowed and has to outlive every queued Count.
class Count : public quorvex::Task {
public:
    explicit Count(std::atomic<int>* counter) : counter(counter) {}
    void Execute() override {
        counter->fetch_add(1);
        delete this;
    }

private:
    std::atomic<int>* counter;
};

int failures = 0;

// Call this while the loop or pool is still running: a thread that ended between the two samples
// would take its whole earlier total out of the difference.
void Measure(const char* name, int seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the burst's spins end
    const Usage before = ProcessUsageButMe();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage after = ProcessUsageButMe();
    const double used = after.cpu_ms - before.cpu_ms;
    std::printf("%-44s %7.1f ms CPU, %5ld voluntary switches in %d s\n", name, used, after.switches - before.switches,
                seconds);
    // Only counted here, so the remaining cases still run and print; main turns the count into the
    // exit status.
    if (used > 20.0) ++failures;
}

template <typename Loop>
void IdleLoop(const char* name, int seconds, bool far_delayed, bool far_timer) {
    Loop loop;
    loop.Start();
    // Declared after the loop and so destroyed before it, which is why the loop has to be finished
    // with Wait before this function returns.
    std::atomic<int> ran{0};
    for (int i = 0; i < 100000; ++i) loop.PostTask(new Count(&ran), false);
    loop.PostTask(new Count(&ran), true);
    if (far_delayed) loop.PostDelayTask(new Count(&ran), 3600 * 1000);
    // Built in every case but armed only for far_timer, so the other cases also cover an unarmed
    // timer.
    quorvex::LoopTimer timer(loop, new Count(&ran));
    if (far_timer) timer.Arm(3600 * 1000);
    Measure(name, seconds);
    timer.Close();
    loop.Wait(true);
}

void IdlePool(const char* name, int seconds, unsigned workers) {
    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(workers);
    pool.Start();
    std::atomic<int> ran{0};
    for (int i = 0; i < 100000; ++i) pool.PostTask(new Count(&ran), false);
    pool.PostTask(new Count(&ran), true);
    Measure(name, seconds);
    pool.Waitall(false);
}

// An I/O loop with a listener and one open, silent connection.
void IdleTcp(const char* name, int seconds) {
    quorvex::ThreadLoopForIO loop;
    loop.Start();
    std::atomic<int> accepted{0}, connected{0};
    {
        quorvex::net::TcpService tcp(loop);
        // Port 0 lets the system pick a free port; Local() then gives Connect the real address.
        quorvex::net::Listener* listener = tcp.Listen({"127.0.0.1", 0}, [&](quorvex::net::Stream& stream) {
            stream.Read([](quorvex::net::Stream&, const char*, size_t) {});
            // Set after Read, so the measurement starts only once the accepted side is waiting for
            // data.
            accepted = 1;
        });
        if (listener == nullptr) {
            ++failures;
            return;
        }
        tcp.Connect(listener->Local(), [&](quorvex::net::Stream* stream, const quorvex::net::Error&) {
            if (stream != nullptr) stream->Read([](quorvex::net::Stream&, const char*, size_t) {});
            connected = 1;
        });
        while (accepted.load() == 0 || connected.load() == 0) std::this_thread::yield();
        Measure(name, seconds);
        // The service is shut down and leaves its scope while the loop still exists; only then is
        // the loop waited for.
        tcp.Shutdown();
    }
    loop.Wait(false);
}

}  // namespace

int main(int argc, char** argv) {
    // Applies to each of the eight cases, which also settle for 200 ms: at 5 seconds the run takes
    // at least 41.6 seconds.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    quorvex::SetIOTraceLine(false);
    IdleLoop<quorvex::ThreadLoop>("ThreadLoop, nothing queued", seconds, false, false);
    IdleLoop<quorvex::ThreadLoop>("ThreadLoop, a delayed task in an hour", seconds, true, false);
    IdleLoop<quorvex::ThreadLoop>("ThreadLoop, a timer in an hour", seconds, false, true);
    IdleLoop<quorvex::ThreadLoopForIO>("ThreadLoopForIO, nothing queued", seconds, false, false);
    IdleLoop<quorvex::ThreadLoopForIO>("ThreadLoopForIO, a timer in an hour", seconds, false, true);
    IdleTcp("TcpService, a listener and a silent connection", seconds);
    IdlePool("ThreadPool, 4 workers", seconds, 4);
    IdlePool("ThreadPool, 16 workers", seconds, 16);
    return failures == 0 ? 0 : 1;
}
