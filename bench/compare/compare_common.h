// Shared pieces of the side-by-side comparison (scripts/compare.sh): workload
// sizes, the task bodies every library runs, timing, statistics and the JSON
// line output.
//
// Every compare_<lib>.cpp includes this header, so the work done per task, the
// sizes and the way a figure is reduced (median of kReps runs inside one
// process) are the same for every library. The task bodies are templates over
// the task base class: quorvex tasks derive from quorvex::Task, the peers'
// from compare::Task, which has the same shape (virtual destructor, virtual
// Execute), so every library makes the same virtual call into the same code.
//
// Allocation policy (the same for every library): tasks are allocated up
// front, outside the timed region, and the library is handed a pointer to a
// task object (quorvex) or a small callable capturing that pointer (Asio,
// oneTBB); libuv and the std baseline queue the pointer. Whatever a library
// allocates internally per post (quorvex's queue entry, Asio's handler
// operation, oneTBB's task object) is part of its cost. W1 can also be
// measured with tasks that the producer allocates with new and that delete
// themselves at the end of Execute, again the same for every library
// (scripts/compare.sh --full does).
#pragma once

#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace compare {

// ---- sizes (identical for every library) -----------------------------------
// The defaults are the full sizes. compare.sh passes smaller counts for W2..W4
// through the environment (the same to every library) to keep its run short;
// every result line names the counts it was measured with in its param.
// The value of an environment variable, or def when it is unset, not a
// number or below least.
inline long EnvLong(const char* name, long def, long least) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return def;
    char* end = nullptr;
    long x = std::strtol(v, &end, 10);
    return (end != v && *end == 0 && x >= least) ? x : def;
}
inline const long kLoopTasks = EnvLong("BENCH_W1_TASKS", 2000000, 1);                         // W1
inline const long kHops = EnvLong("BENCH_W2_HOPS", 200000, 1);                                // W2
inline const long kSyncCalls = EnvLong("BENCH_W3_CALLS", 200000, 1);                          // W3
inline const long kPoolTasksPerProducer = EnvLong("BENCH_W4_TASKS_PER_PRODUCER", 500000, 1);  // W4
inline const long kPoolHops = EnvLong("BENCH_W2P_HOPS", 200000, 1);                           // W2p
inline const long kPoolSyncCalls = EnvLong("BENCH_W3P_CALLS", 50000, 1);                      // W3p
// W1 with self-deleting tasks as well (BENCH_W1_SELF_DELETING=0 leaves it out).
inline const bool kLoopSelfDeleting = EnvLong("BENCH_W1_SELF_DELETING", 1, 0) != 0;
constexpr int kProducers = 4;              // W4
constexpr int kPoolWorkers[] = {2, 4, 8};  // W4
constexpr int kTimers = 2000;              // W5
constexpr int kTimerMinMs = 1;             // W5
constexpr int kTimerMaxMs = 200;           // W5
constexpr int kIdleMs = 2000;              // W6
constexpr int kIdlePoolWorkers = 4;        // W6
constexpr int kHandOffWorkers = 4;         // W2p, W3p, W8p: the pool of the hand-off workloads
constexpr int kTrickleTasks = 10000;       // W8t, W8p: one producer, one task ...
constexpr long kTrickleIntervalNs = 100000;  // ... every 100 us (about 1 s a run)
constexpr int kReps = 3;
// Iterations of the dependent multiply-add chain in one W4 task: about
// 200 ns on the machine the harness was written on (the run prints the
// measured figure as W4 spin_ns_per_task).
constexpr int kSpinIters = 150;

inline std::string W1Param(const char* tasks) {
    return std::string("tasks=") + tasks + " N=" + std::to_string(kLoopTasks);
}
// W1m: the W1 tasks posted by kProducers threads at once, N/kProducers each.
inline std::string W1mParam() {
    return "producers=" + std::to_string(kProducers) + " N=" + std::to_string(kLoopTasks);
}
inline long LoopTasksPerProducer() { return kLoopTasks / kProducers; }
inline std::string W2Param() { return "M=" + std::to_string(kHops); }
inline std::string W3Param() { return "M=" + std::to_string(kSyncCalls); }
inline std::string W4Param(int workers) {
    return "workers=" + std::to_string(workers) + " N=" + std::to_string(kProducers) + "x" +
           std::to_string(kPoolTasksPerProducer);
}
inline std::string W2pParam() {
    return "workers=" + std::to_string(kHandOffWorkers) + " M=" + std::to_string(kPoolHops);
}
inline std::string W3pParam() {
    return "workers=" + std::to_string(kHandOffWorkers) + " M=" + std::to_string(kPoolSyncCalls);
}
// W8t (a loop) and W8p (a pool of kHandOffWorkers).
inline std::string W8Param(const char* workload) {
    std::string every = "N=" + std::to_string(kTrickleTasks) + " every " +
                        std::to_string(kTrickleIntervalNs / 1000) + "us";
    return std::strcmp(workload, "W8p") == 0 ? "workers=" + std::to_string(kHandOffWorkers) + " " + every
                                             : every;
}

// ---- time -------------------------------------------------------------------
inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// W5 delays: kTimers delays spread evenly over [kTimerMinMs, kTimerMaxMs],
// in increasing order. They are posted in this order (increasing due time)
// to every library, because quorvex runs delayed tasks in posting order.
inline unsigned TimerDelayMs(int i) {
    return kTimerMinMs + static_cast<unsigned>((long)(kTimerMaxMs - kTimerMinMs) * i / (kTimers - 1));
}

// ---- the peers' task base (same shape as quorvex::Task) ---------------------
struct Task {
    virtual ~Task() = default;
    virtual void Execute() = 0;
};

// ---- W4 work and per-thread counting ---------------------------------------
// Kept out of line and aligned, so that every program runs the very same
// machine code at the same alignment: a copy inlined at an unlucky address
// (its loop across a 64-byte line) was seen to run 25% slower.
__attribute__((noinline, aligned(64))) inline uint64_t Spin(uint64_t x, int iters) {
    for (int i = 0; i < iters; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        asm volatile("" : "+r"(x));
    }
    return x;
}

// Each thread counts the tasks it ran in a cache line of its own, so the
// verification of W4 adds no shared write to the measured work.
struct alignas(64) CounterSlot {
    std::atomic<uint64_t> n{0};
};
constexpr int kCounterSlots = 1024;
inline CounterSlot g_counter_slots[kCounterSlots];
inline std::atomic<int> g_counter_slots_used{0};

inline CounterSlot& ThisThreadSlot() {
    thread_local CounterSlot* slot = &g_counter_slots[g_counter_slots_used.fetch_add(1) % kCounterSlots];
    return *slot;
}
inline void CountOne() {
    CounterSlot& s = ThisThreadSlot();
    s.n.store(s.n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline uint64_t CountTotal() {
    uint64_t sum = 0;
    for (auto& s : g_counter_slots) sum += s.n.load(std::memory_order_relaxed);
    return sum;
}

// ---- task bodies, templated on the library's task base ----------------------
// W1, W3: a trivial task that increments a counter owned by the consumer side.
template <class Base>
struct CountTask : Base {
    uint64_t* counter = nullptr;
    void Execute() override { ++*counter; }
};

// W1 variant: allocated by the producer, deleted by itself after its run.
template <class Base>
struct SelfDeletingCountTask : Base {
    explicit SelfDeletingCountTask(uint64_t* c) : counter(c) {}
    uint64_t* counter;
    void Execute() override {
        ++*counter;
        delete this;
    }
};

// W4: about 200 ns of arithmetic, counted per thread.
template <class Base>
struct SpinTask : Base {
    void Execute() override {
        uint64_t x = Spin(reinterpret_cast<uintptr_t>(this), kSpinIters);
        asm volatile("" ::"r"(x));
        CountOne();
    }
};

// ---- a one-shot gate: the main thread waits until a loop thread opens it ----
// The gate outlives every use (it is created per workload, not per call), and
// open() notifies under the lock.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return open_; });
    }
    void Reset() {
        std::lock_guard<std::mutex> l(m_);
        open_ = false;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// W2: one task bounced between two loops. Each Execute is one hop; it reads
// everything it needs before posting itself to the other loop and touches
// nothing after the post, so the other loop may run it at once.
// Loop must provide Post(Base*).
template <class Base, class Loop>
struct HopTask : Base {
    Loop* loops[2] = {nullptr, nullptr};
    long remaining = 0;
    int next = 0;
    Gate* done = nullptr;
    void Execute() override {
        if (--remaining == 0) {
            done->Open();
            return;
        }
        Loop* target = loops[next];
        next ^= 1;
        target->Post(this);
    }
};

// W5: records when it ran; the last one of a batch opens the gate. All of a
// batch run on the same loop thread, so the count needs no atomic.
struct TimerBatch {
    std::vector<int64_t> due_ns, ran_ns;
    int ran = 0;
    Gate done;
    void Reset() {
        due_ns.assign(kTimers, 0);
        ran_ns.assign(kTimers, 0);
        ran = 0;
        done.Reset();
    }
    void Ran(int i) {
        ran_ns[i] = NowNs();
        if (++ran == kTimers) done.Open();
    }
};

template <class Base>
struct TimerTask : Base {
    TimerBatch* batch = nullptr;
    int index = 0;
    void Execute() override { batch->Ran(index); }
};

// kTimers timer tasks, each with its index in the batch.
template <class Base>
std::vector<TimerTask<Base>> MakeTimerTasks(TimerBatch& batch) {
    std::vector<TimerTask<Base>> tasks(kTimers);
    for (int i = 0; i < kTimers; ++i) {
        tasks[i].batch = &batch;
        tasks[i].index = i;
    }
    return tasks;
}

// ---- statistics and output ---------------------------------------------------
inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    size_t idx = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

// Set by Check() when a workload's result was wrong (lost or doubled tasks);
// the next Emit() marks its line and clears it.
inline bool g_check_failed = false;

inline void Check(bool ok, const char* lib, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "[%s] CHECK FAILED: %s\n", lib, what);
        g_check_failed = true;
    }
}

// One JSON object per line. value is the median of reps, except for
// early_count, whose value is the worst rep. better: "higher", "lower",
// "zero" (must be 0) or "info" (not compared). noise, when given, is the
// absolute difference below which two values count as equal.
inline void Emit(const char* lib, const char* workload, const char* metric, const std::string& param,
                 const char* better, const std::vector<double>& reps, double noise = 0) {
    double value = Median(reps);
    if (std::strcmp(better, "zero") == 0)
        value = reps.empty() ? 0 : *std::max_element(reps.begin(), reps.end());
    std::printf(
        "{\"lib\":\"%s\",\"workload\":\"%s\",\"metric\":\"%s\",\"param\":\"%s\","
        "\"value\":%.4f,\"better\":\"%s\",\"reps\":[",
        lib, workload, metric, param.c_str(), value, better);
    for (size_t i = 0; i < reps.size(); ++i) std::printf("%s%.4f", i ? "," : "", reps[i]);
    std::printf("]");
    if (noise > 0) std::printf(",\"noise\":%.4f", noise);
    std::printf("%s}\n", g_check_failed ? ",\"check\":\"FAILED\"" : "");
    std::fflush(stdout);
    g_check_failed = false;
}

inline void EmitVersion(const char* lib, const std::string& version) {
    std::printf("{\"lib\":\"%s\",\"info\":\"version\",\"version\":\"%s\"}\n", lib, version.c_str());
    std::fflush(stdout);
}

// W4's calibration line: how long one spin task's work takes in this process.
inline void EmitSpinCalibration(const char* lib) {
    std::vector<double> reps;
    for (int r = 0; r < kReps; ++r) {
        const int n = 200000;
        uint64_t x = 1;
        int64_t t0 = NowNs();
        for (int i = 0; i < n; ++i) x = Spin(x, kSpinIters);
        int64_t t1 = NowNs();
        asm volatile("" ::"r"(x));
        reps.push_back(double(t1 - t0) / n);
    }
    Emit(lib, "W4", "spin_ns_per_task", "", "info", reps);
}

template <class F>
std::vector<double> Repeat(F f) {
    std::vector<double> reps;
    for (int r = 0; r < kReps; ++r) reps.push_back(f());
    return reps;
}

// W5: lateness figures of one batch, in microseconds (negative = early).
struct Lateness {
    double p50, p99, max;
    double early;
};
inline Lateness Summarize(const TimerBatch& b) {
    std::vector<double> late;
    late.reserve(kTimers);
    int early = 0;
    for (int i = 0; i < kTimers; ++i) {
        int64_t d = b.ran_ns[i] - b.due_ns[i];
        if (d < -1000) ++early;  // more than 1 us early: beyond a microsecond clock's resolution
        late.push_back(d / 1e3);
    }
    return {Percentile(late, 50), Percentile(late, 99), *std::max_element(late.begin(), late.end()),
            double(early)};
}

inline void EmitLateness(const char* lib, const std::vector<Lateness>& reps) {
    std::vector<double> p50, p99, mx, early;
    for (auto& l : reps) {
        p50.push_back(l.p50);
        p99.push_back(l.p99);
        mx.push_back(l.max);
        early.push_back(l.early);
    }
    const std::string param = "N=" + std::to_string(kTimers) + " " + std::to_string(kTimerMinMs) + ".." +
                              std::to_string(kTimerMaxMs) + "ms ascending";
    Emit(lib, "W5", "lateness_p50_us", param, "lower", p50);
    Emit(lib, "W5", "lateness_p99_us", param, "lower", p99);
    Emit(lib, "W5", "lateness_max_us", param, "lower", mx);
    Emit(lib, "W5", "early_count", param, "zero", early);
}

// W4: a start gate for the producers, so that thread creation stays outside
// the timed region. Release(n) waits until n threads wait at the gate, opens
// it and returns the start time.
class StartGate {
public:
    void WaitOpen() {
        std::unique_lock<std::mutex> l(m_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    int64_t Release(int n) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return waiting_ == n; });
        int64_t t0 = NowNs();
        open_ = true;
        cv_.notify_all();
        return t0;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// Runs kProducers producer threads; produce(p) posts producer p's
// per_producer tasks. finish() waits until every task has run. Returns
// million tasks per second from the release of the producers to the return
// of finish().
template <class Produce, class Finish>
double RunProducers(Produce produce, Finish finish, long per_producer = kPoolTasksPerProducer) {
    StartGate gate;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            gate.WaitOpen();
            produce(p);
        });
    int64_t t0 = gate.Release(kProducers);
    for (auto& t : producers) t.join();
    finish();
    int64_t t1 = NowNs();
    return double(kProducers) * per_producer / ((t1 - t0) / 1e3);
}

// W6: CPU time and context switches (voluntary and involuntary, all threads)
// of the whole process during kIdleMs of doing nothing; the main thread's own
// sleep accounts for one switch. Three windows in a row, one line per metric.
inline void EmitIdle(const char* lib, const std::string& param) {
    std::vector<double> cpu, switches;
    for (int r = 0; r < kReps; ++r) {
        rusage a{}, b{};
        getrusage(RUSAGE_SELF, &a);
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
        getrusage(RUSAGE_SELF, &b);
        auto ms = [](const rusage& u) {
            return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                   (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
        };
        cpu.push_back(ms(b) - ms(a));
        switches.push_back(double((b.ru_nvcsw + b.ru_nivcsw) - (a.ru_nvcsw + a.ru_nivcsw)));
    }
    Emit(lib, "W6", "cpu_ms_per_2s", param, "lower", cpu, 0.5);
    Emit(lib, "W6", "ctx_switches_per_2s", param, "lower", switches, 3);
}

// ---- W8t, W8p: the trickle (the cost of a lightly loaded loop or pool) -----
// One producer thread posts kTrickleTasks tasks, one every kTrickleIntervalNs
// on absolute deadlines (clock_nanosleep TIMER_ABSTIME on CLOCK_MONOTONIC, the
// clock of NowNs), so a late wake-up never shifts the posts after it. Each task
// records when it ran; the one that brings the count to kTrickleTasks opens
// the gate (in a pool the tasks run on several threads, so the count is
// atomic: its acq_rel chain orders every record before the gate).
// Per run: the process CPU time (getrusage RUSAGE_SELF, user+sys of every
// thread, the producer's sleeps and posts included) from the producer's
// release to the gate, per task; the post-to-run latency p50 and p99 (post
// time read just before each post).
struct TrickleRun {
    std::vector<int64_t> posted_ns = std::vector<int64_t>(kTrickleTasks);
    std::vector<int64_t> ran_ns = std::vector<int64_t>(kTrickleTasks);
    std::atomic<int> ran{0};
    Gate done;
    void Reset() {
        std::fill(posted_ns.begin(), posted_ns.end(), 0);
        std::fill(ran_ns.begin(), ran_ns.end(), 0);
        ran.store(0, std::memory_order_relaxed);
        done.Reset();
    }
    void Ran(int i) {
        ran_ns[i] = NowNs();
        if (ran.fetch_add(1, std::memory_order_acq_rel) + 1 == kTrickleTasks) done.Open();
    }
};

template <class Base>
struct TrickleTask : Base {
    TrickleRun* run = nullptr;
    int index = 0;
    void Execute() override { run->Ran(index); }
};

inline double ProcessCpuUs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Trickle {
    double cpu_us_per_task, p50_us, p99_us;
};

// One run: post(Base*) hands a task to the library from the producer thread.
// The tasks are reused by every run: each has run before it is posted again.
template <class Base, class Post>
Trickle RunTrickle(std::vector<TrickleTask<Base>>& tasks, TrickleRun& run, Post& post) {
    run.Reset();
    StartGate gate;
    std::thread producer([&] {
        // Sleeps of this thread end on time, not up to the default 50 us slack
        // later (only this thread: the library's threads keep theirs).
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        gate.WaitOpen();
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i < kTrickleTasks; ++i) {
            next.tv_nsec += kTrickleIntervalNs;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
            run.posted_ns[i] = NowNs();
            post(&tasks[i]);
        }
    });
    gate.Release(1);
    double cpu0 = ProcessCpuUs();  // within the first 100 us: before the first post
    run.done.Wait();
    double cpu1 = ProcessCpuUs();
    producer.join();
    std::vector<double> lat(kTrickleTasks);
    for (int i = 0; i < kTrickleTasks; ++i) lat[i] = (run.ran_ns[i] - run.posted_ns[i]) / 1e3;
    return {(cpu1 - cpu0) / kTrickleTasks, Percentile(lat, 50), Percentile(lat, 99)};
}

// W8t, W8p: kReps runs through post(Base*) on a loop or pool the caller has
// started before and stops after (so thread start-up stays outside); one line
// per metric.
template <class Base, class Post>
void EmitTrickle(const char* lib, const char* workload, Post post) {
    TrickleRun run;
    std::vector<TrickleTask<Base>> tasks(kTrickleTasks);
    for (int i = 0; i < kTrickleTasks; ++i) {
        tasks[i].run = &run;
        tasks[i].index = i;
    }
    std::vector<double> cpu, p50, p99;
    for (int r = 0; r < kReps; ++r) {
        Trickle t = RunTrickle(tasks, run, post);
        cpu.push_back(t.cpu_us_per_task);
        p50.push_back(t.p50_us);
        p99.push_back(t.p99_us);
    }
    const std::string param = W8Param(workload);
    Emit(lib, workload, "cpu_us_per_task", param, "lower", cpu);
    Emit(lib, workload, "latency_p50_us", param, "lower", p50);
    Emit(lib, workload, "latency_p99_us", param, "lower", p99);
}

// Which workloads to run: all when no argument is given, else those named
// (W1, W1m, W2 .. W6, W2p, W3p, W8t, W8p).
class Selection {
public:
    Selection(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) names_.push_back(argv[i]);
    }
    bool Has(const char* w) const {
        if (names_.empty()) return true;
        return std::find(names_.begin(), names_.end(), w) != names_.end();
    }

private:
    std::vector<std::string> names_;
};

// ---- the loop and pool workloads, the same code for every library ------------
// Loop: a task loop on a thread of its own, as the library offers it, with
//   bool Start();            // starts the thread; false when it could not
//   void Post(Base* task);   // from any thread
//   void DrainAndJoin();     // runs what is queued, then joins the thread

template <class Loop>
bool StartLoop(Loop& loop, const char* lib) {
    const bool ok = loop.Start();
    Check(ok, lib, "loop start");
    return ok;
}

// W1: one producer posts the preallocated tasks, then drain and join.
template <class Loop, class Base>
double LoopPreallocated(std::vector<CountTask<Base>>& tasks, const char* lib) {
    uint64_t counter = 0;
    for (auto& t : tasks) t.counter = &counter;
    Loop loop;
    if (!StartLoop(loop, lib)) return 0;
    int64_t t0 = NowNs();
    for (auto& t : tasks) loop.Post(&t);
    loop.DrainAndJoin();
    int64_t t1 = NowNs();
    Check(counter == tasks.size(), lib, "W1 preallocated count");
    return tasks.size() / ((t1 - t0) / 1e3);
}

// W1, self-deleting: the producer allocates each task, which deletes itself.
template <class Loop, class Base>
double LoopSelfDeleting(const char* lib) {
    uint64_t counter = 0;
    Loop loop;
    if (!StartLoop(loop, lib)) return 0;
    int64_t t0 = NowNs();
    for (long i = 0; i < kLoopTasks; ++i) loop.Post(new SelfDeletingCountTask<Base>(&counter));
    loop.DrainAndJoin();
    int64_t t1 = NowNs();
    Check(counter == (uint64_t)kLoopTasks, lib, "W1 self-deleting count");
    return kLoopTasks / ((t1 - t0) / 1e3);
}

// W1m: kProducers threads post the W1 tasks to one loop at once, each its
// share; then the loop is drained and joined.
template <class Loop, class Base>
double LoopFromProducers(std::vector<CountTask<Base>>& tasks, const char* lib) {
    uint64_t counter = 0;
    for (auto& t : tasks) t.counter = &counter;
    Loop loop;
    if (!StartLoop(loop, lib)) return 0;
    const long per = LoopTasksPerProducer();
    double mps = RunProducers(
        [&](int p) {
            for (long i = p * per; i < (p + 1) * per; ++i) loop.Post(&tasks[i]);
        },
        [&] { loop.DrainAndJoin(); }, per);
    Check(counter == uint64_t(per) * kProducers, lib, "W1m count");
    return mps;
}

// W2: one task hops between two loops kHops times.
template <class Loop, class Base>
double LoopHops(const char* lib) {
    Gate done;
    HopTask<Base, Loop> hop;
    Loop a, b;
    if (!StartLoop(a, lib) || !StartLoop(b, lib)) return 0;
    hop.loops[0] = &b;
    hop.loops[1] = &a;
    hop.remaining = kHops;
    hop.done = &done;
    int64_t t0 = NowNs();
    a.Post(&hop);
    done.Wait();
    int64_t t1 = NowNs();
    a.DrainAndJoin();
    b.DrainAndJoin();
    return (t1 - t0) / 1e3 / kHops;
}

// W3: kSyncCalls blocking calls of a trivial task on a loop; call(loop,
// task) makes one call and returns once the task has run on the loop.
template <class Loop, class Base, class Call>
double SyncCalls(const char* lib, Call call) {
    uint64_t counter = 0;
    CountTask<Base> task;
    task.counter = &counter;
    Loop loop;
    if (!StartLoop(loop, lib)) return 0;
    int64_t t0 = NowNs();
    for (long i = 0; i < kSyncCalls; ++i) call(loop, task);
    int64_t t1 = NowNs();
    loop.DrainAndJoin();
    Check(counter == (uint64_t)kSyncCalls, lib, "W3 count");
    return (t1 - t0) / 1e3 / kSyncCalls;
}

// Emits W1, W1m, W2, W3 and W8t for the library's Loop, as selected;
// sync_call makes one W3 call (see SyncCalls).
template <class Loop, class Base, class SyncCall>
void EmitLoopWorkloads(const Selection& sel, const char* lib, SyncCall sync_call) {
    if (sel.Has("W1")) {
        std::vector<CountTask<Base>> tasks(kLoopTasks);
        Emit(lib, "W1", "Mtasks_per_s", W1Param("preallocated"), "higher",
             Repeat([&] { return LoopPreallocated<Loop, Base>(tasks, lib); }));
        if (kLoopSelfDeleting)
            Emit(lib, "W1", "Mtasks_per_s", W1Param("self-deleting"), "higher",
                 Repeat([&] { return LoopSelfDeleting<Loop, Base>(lib); }));
    }
    if (sel.Has("W1m")) {
        std::vector<CountTask<Base>> tasks(kLoopTasks);
        Emit(lib, "W1m", "Mtasks_per_s", W1mParam(), "higher",
             Repeat([&] { return LoopFromProducers<Loop, Base>(tasks, lib); }));
    }
    if (sel.Has("W2"))
        Emit(lib, "W2", "us_per_hop", W2Param(), "lower", Repeat([&] { return LoopHops<Loop, Base>(lib); }));
    if (sel.Has("W3"))
        Emit(lib, "W3", "us_per_call", W3Param(), "lower",
             Repeat([&] { return SyncCalls<Loop, Base>(lib, sync_call); }));
    if (sel.Has("W8t")) {
        Loop loop;
        if (StartLoop(loop, lib)) {
            EmitTrickle<Base>(lib, "W8t", [&](Base* t) { loop.Post(t); });
            loop.DrainAndJoin();
        }
    }
}

// W4: the producers post their spin tasks to a pool through produce(p);
// finish() returns once every task has run. Checks the count.
template <class Produce, class Finish>
double PoolThroughput(const char* lib, Produce produce, Finish finish) {
    uint64_t before = CountTotal();
    double mps = RunProducers(produce, finish);
    Check(CountTotal() - before == (uint64_t)kProducers * kPoolTasksPerProducer, lib, "W4 count");
    return mps;
}

// Emits W4 for every pool size: run(workers, tasks) makes a pool of that
// many workers, runs PoolThroughput on it and returns its figure.
template <class Base, class Run>
void EmitPoolWorkload(const char* lib, Run run) {
    std::vector<std::vector<SpinTask<Base>>> tasks(kProducers,
                                                   std::vector<SpinTask<Base>>(kPoolTasksPerProducer));
    for (int w : kPoolWorkers)
        Emit(lib, "W4", "Mtasks_per_s", W4Param(w), "higher", Repeat([&] { return run(w, tasks); }));
}

// W4 when selected: the spin calibration, then EmitPoolWorkload.
template <class Base, class Run>
void EmitPoolWorkloads(const Selection& sel, const char* lib, Run run) {
    if (!sel.Has("W4")) return;
    EmitSpinCalibration(lib);
    EmitPoolWorkload<Base>(lib, run);
}

// ---- the pool's hand-off workloads, the same code for every library ---------
// Pool: worker threads sharing one queue, as the library offers them, with
//   bool Start(int workers); // starts them; false when none could be started
//   void Post(Base* task);   // from any thread, a worker's included
//   void DrainAndJoin();     // runs what is queued, then joins the workers
// Each workload starts a pool of kHandOffWorkers, so that at most one task is
// queued or running at a time and every post meets idle workers: what they
// measure is the hand-off (the wake-up of a sleeping worker, or the spin that
// avoids it), not throughput.

template <class Pool>
bool StartPool(Pool& pool, const char* lib) {
    const bool ok = pool.Start(kHandOffWorkers);
    Check(ok, lib, "pool start");
    return ok;
}

// W2p: a pool task that posts its successor: one task reposts itself to its
// own pool kPoolHops times. It reads everything it needs before the post and
// touches nothing after it, so another worker may run it at once.
template <class Base, class Pool>
struct ChainTask : Base {
    Pool* pool = nullptr;
    long remaining = 0;
    Gate* done = nullptr;
    void Execute() override {
        if (--remaining == 0) {
            done->Open();
            return;
        }
        pool->Post(this);
    }
};

template <class Pool, class Base>
double PoolHops(const char* lib) {
    Gate done;
    ChainTask<Base, Pool> chain;
    Pool pool;
    if (!StartPool(pool, lib)) return 0;
    chain.pool = &pool;
    chain.remaining = kPoolHops;
    chain.done = &done;
    int64_t t0 = NowNs();
    pool.Post(&chain);
    done.Wait();
    int64_t t1 = NowNs();
    pool.DrainAndJoin();
    return (t1 - t0) / 1e3 / kPoolHops;
}

// W3p: kPoolSyncCalls waiting posts of a trivial task to the pool;
// call(pool, task) makes one and returns once a worker has run the task.
template <class Pool, class Base, class Call>
double PoolSyncCalls(const char* lib, Call& call) {
    uint64_t counter = 0;  // one call at a time: each run is ordered by its wait
    CountTask<Base> task;
    task.counter = &counter;
    Pool pool;
    if (!StartPool(pool, lib)) return 0;
    int64_t t0 = NowNs();
    for (long i = 0; i < kPoolSyncCalls; ++i) call(pool, task);
    int64_t t1 = NowNs();
    pool.DrainAndJoin();
    Check(counter == (uint64_t)kPoolSyncCalls, lib, "W3p count");
    return (t1 - t0) / 1e3 / kPoolSyncCalls;
}

// A waiting post for a library that has none: the caller waits on a
// mutex + condition_variable completion that the task sets after the inner
// task has run (the std baseline's W3 completion). One serves every call.
template <class Base>
class PostAndWait {
public:
    template <class Target>
    void operator()(Target& target, Base& inner) {
        call_.inner = &inner;
        call_.owner = this;
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = false;
        }
        target.Post(&call_);
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return done_; });
    }

private:
    struct Call : Base {
        Base* inner = nullptr;
        PostAndWait* owner = nullptr;
        void Execute() override {
            inner->Execute();
            std::lock_guard<std::mutex> l(owner->m_);
            owner->done_ = true;
            owner->cv_.notify_one();
        }
    };
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    Call call_;
};

// Emits W2p, W3p and W8p for the library's Pool, as selected; sync_call makes
// one W3p call (see PoolSyncCalls).
template <class Pool, class Base, class SyncCall>
void EmitHandOffWorkloads(const Selection& sel, const char* lib, SyncCall&& sync_call) {
    if (sel.Has("W2p"))
        Emit(lib, "W2p", "us_per_hop", W2pParam(), "lower", Repeat([&] { return PoolHops<Pool, Base>(lib); }));
    if (sel.Has("W3p"))
        Emit(lib, "W3p", "us_per_call", W3pParam(), "lower",
             Repeat([&] { return PoolSyncCalls<Pool, Base>(lib, sync_call); }));
    if (sel.Has("W8p")) {
        Pool pool;
        if (StartPool(pool, lib)) {
            EmitTrickle<Base>(lib, "W8p", [&](Base* t) { pool.Post(t); });
            pool.DrainAndJoin();
        }
    }
}

}  // namespace compare
