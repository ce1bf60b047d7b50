/*
 * demo: a guided tour of quorvex on real work.
 *
 * The first half drives a ThreadLoop that hashes a text chunk by chunk: immediate,
 * waiting, delayed and idle tasks, GetTaskCount, ClearTask, both stop modes
 * and a restart. The second half counts primes on a ThreadPool: parallel work, a
 * waiting post, AbortTask, ClearTask, both Waitall modes and a restart, with
 * the pool's post trace read through a yelk sink.
 *
 * Every line states a fact, not a timing, so that two runs (and a Linux run
 * and a Windows run) print the same text. A fact that does not hold prints
 * "no" and makes the program exit with status 1.
 *
 * Ownership, as the library asks: tasks that may be discarded are created
 * with new and delete themselves at the end of Execute (class Job); the
 * library deletes the ones it discards unrun, and their destructors report
 * it. Tasks that always run (the Hold tasks that keep a thread busy, the
 * Probe of a waiting post) live on the stack of the code that posts them.
 * Nothing here sleeps to wait for another thread: waiting posts, and the
 * small latches below.
 */
#include <quorvex.h>
#include <yelk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The library measures delays on its own monotonic clock, in whole
// microseconds; this program reads std::chrono::steady_clock. Allow the
// truncation between the two when checking "never early".
constexpr long long kClockSlackMicroseconds = 1000;

int failed_checks = 0;

void Say(const char* area, const std::string& text) { std::printf("%s: %s\n", area, text.c_str()); }

void Check(const char* area, const std::string& fact, bool holds) {
    std::printf("%s: %s: %s\n", area, fact.c_str(), holds ? "yes" : "no");
    if (!holds) ++failed_checks;
}

void Section(const char* title) { std::printf("\n== %s ==\n", title); }

long long MicrosecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

bool RanAtLeast(long long elapsed_us, long long milliseconds) {
    return elapsed_us + kClockSlackMicroseconds >= milliseconds * 1000;
}

std::string Join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text.empty() ? "(none)" : text;
}

// ---- synchronisation helpers ------------------------------------------------

// A door that stays shut until Open; everyone waiting then passes.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    void WaitOpen() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

// Counts arrivals; WaitFor blocks until at least `count` have arrived.
class Counter {
public:
    void Arrive() {
        std::lock_guard<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
    }
    void WaitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return arrived >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
};

// What happened to the Jobs of one scene: the names of those that ran, in the
// order they ran, and of those the library destroyed unrun. Called from the
// loop thread, pool workers and the library's discard paths.
class Tally {
public:
    void Ran(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(name);
        changed.notify_all();
    }
    void Discarded(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        discarded.push_back(name);
    }
    void WaitRan(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ran.size() >= count; });
    }
    std::vector<std::string> Ran() {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
    std::vector<std::string> Discarded() {
        std::lock_guard<std::mutex> lock(mutex);
        return discarded;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        ran.clear();
        discarded.clear();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ran;
    std::vector<std::string> discarded;
};

// ---- tasks --------------------------------------------------------------------

// A task created with new that deletes itself once it has run. If the library
// discards it unrun, it deletes it, and the destructor reports that.
class Job : public quorvex::Task {
public:
    Job(Tally& tally, std::string name) : tally(tally), name(std::move(name)) {}
    ~Job() override {
        if (!ran) tally.Discarded(name);
    }
    void Execute() override {
        ran = true;
        Work();
        Tally& report_to = tally;
        std::string ran_name = name;
        delete this;  // the library never touches a task after its Execute
        report_to.Ran(ran_name);
    }

protected:
    virtual void Work() {}

private:
    Tally& tally;
    std::string name;
    bool ran = false;
};

// Keeps the thread that runs it busy until the gate opens. Always runs, so
// it can live on the poster's stack. A scene that does not join the thread
// afterwards waits on `left` before its gate goes: a woken waiter may still be
// inside WaitOpen, about to take the gate's mutex again.
class Hold : public quorvex::Task {
public:
    Hold(Gate& gate, Counter& started, Counter* left = nullptr) : gate(gate), started(started), left(left) {}
    void Execute() override {
        started.Arrive();
        gate.WaitOpen();
        if (left != nullptr) left->Arrive();
    }

private:
    Gate& gate;
    Counter& started;
    Counter* left;
};

// The task of a waiting post: notes the thread it ran on.
class Probe : public quorvex::Task {
public:
    void Execute() override {
        thread = std::this_thread::get_id();
        ran = true;
    }
    std::thread::id thread;
    bool ran = false;
};

// ---- the loop: hashing a text -------------------------------------------------

// FNV-1a, 64 bits: hashing the chunks in order gives the digest of the
// whole text, so the digest shows whether the chunks ran in posting order.
std::uint64_t Fnv1a(std::uint64_t state, const std::string& bytes) {
    for (unsigned char byte : bytes) {
        state ^= byte;
        state *= 1099511628211ull;
    }
    return state;
}
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;

// The digest being built on the loop thread; read by main after a waiting post.
struct Digest {
    std::mutex mutex;
    std::uint64_t state = kFnvOffset;
    std::thread::id hashed_on;
};

class HashChunk : public Job {
public:
    HashChunk(Tally& tally, std::string name, Digest& digest, std::string chunk)
        : Job(tally, std::move(name)), digest(digest), chunk(std::move(chunk)) {}

private:
    void Work() override {
        std::lock_guard<std::mutex> lock(digest.mutex);
        digest.state = Fnv1a(digest.state, chunk);
        digest.hashed_on = std::this_thread::get_id();
    }
    Digest& digest;
    std::string chunk;
};

// A Job that notes how long after its post it ran.
class Timed : public Job {
public:
    Timed(Tally& tally, std::string name, long long& elapsed_us)
        : Job(tally, std::move(name)), posted(Clock::now()), elapsed_us(elapsed_us) {}

private:
    void Work() override { elapsed_us = MicrosecondsSince(posted); }
    Clock::time_point posted;
    long long& elapsed_us;  // read by main only after Tally::WaitRan
};

std::string ChunkText(int index) {
    std::string chunk;
    for (int line = 0; line < 200; ++line)
        chunk += "chunk " + std::to_string(index) + " line " + std::to_string(line) + ": quorvex\n";
    return chunk;
}

void LoopImmediateAndWaiting(quorvex::ThreadLoop& loop, Tally& tally) {
    const int kChunks = 5;
    Digest digest;
    std::uint64_t expected = kFnvOffset;
    std::vector<std::string> names;
    for (int i = 1; i <= kChunks; ++i) {
        std::string chunk = ChunkText(i);
        expected = Fnv1a(expected, chunk);
        names.push_back("chunk" + std::to_string(i));
        loop.PostTask(new HashChunk(tally, names.back(), digest, chunk), false);
    }
    Probe probe;
    loop.PostTask(&probe, true);  // returns once the probe has run
    Check("loop", "waiting post returned after its task ran", probe.ran);
    Check("loop", "the 5 immediate tasks posted before it had all run", tally.Ran().size() == kChunks);
    Check("loop", "they ran in posting order (" + Join(tally.Ran()) + ")", tally.Ran() == names);
    std::lock_guard<std::mutex> lock(digest.mutex);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest.state));
    Say("loop", std::string("digest of the 5 chunks hashed on the loop: ") + hex);
    Check("loop", "same digest as hashing the text on main", digest.state == expected);
    Check("loop", "tasks ran on the loop thread, not on main",
          probe.thread != std::this_thread::get_id() && digest.hashed_on == probe.thread);
}

void LoopDelayed(quorvex::ThreadLoop& loop, Tally& tally) {
    long long first_us = 0, slow_us = 0, quick_us = 0;
    loop.PostDelayTask(new Timed(tally, "delay100", first_us), 100);
    loop.PostDelayTask(new Timed(tally, "delay200", slow_us), 200);
    loop.PostDelayTask(new Timed(tally, "delay50", quick_us), 50);
    tally.WaitRan(3);
    Check("loop", "a task delayed by 100 ms ran after at least 100 ms", RanAtLeast(first_us, 100));
    Check("loop", "delayed tasks ran in posting order (" + Join(tally.Ran()) + ")",
          tally.Ran() == std::vector<std::string>{"delay100", "delay200", "delay50"});
    Check("loop", "so the 50 ms task, posted after the 200 ms one, ran after at least 200 ms",
          RanAtLeast(quick_us, 200));
}

void LoopIdleAndCount(quorvex::ThreadLoop& loop, Tally& tally) {
    Gate gate;
    Counter started;
    Hold hold(gate, started);
    loop.PostTask(&hold, false);
    started.WaitFor(1);  // the loop thread is now busy with hold
    loop.PostIdleTask(new Job(tally, "idle"));
    loop.PostTask(new Job(tally, "taskA"), false);
    loop.PostTask(new Job(tally, "taskB"), false);
    const unsigned int queued = loop.GetTaskCount();
    Say("loop", "while one task runs, GetTaskCount reports " + std::to_string(queued) + " queued (1 idle, 2 immediate)");
    Check("loop", "GetTaskCount counts the queued tasks", queued == 3);
    gate.Open();
    tally.WaitRan(3);
    Check("loop", "the idle task, posted first, ran only after the immediate ones (" + Join(tally.Ran()) + ")",
          tally.Ran() == std::vector<std::string>{"taskA", "taskB", "idle"});
}

void LoopClear(quorvex::ThreadLoop& loop, Tally& tally) {
    Gate gate;
    Counter started;
    Hold hold(gate, started);
    loop.PostTask(&hold, false);
    started.WaitFor(1);
    loop.PostTask(new Job(tally, "task1"), false);
    loop.PostTask(new Job(tally, "task2"), false);
    loop.PostDelayTask(new Job(tally, "delayed"), 50);
    loop.PostIdleTask(new Job(tally, "idle"));
    loop.ClearTask();
    Check("loop", "ClearTask destroyed the 4 queued tasks unrun (" + Join(tally.Discarded()) + ")",
          tally.Discarded().size() == 4);
    Check("loop", "GetTaskCount after ClearTask is 0", loop.GetTaskCount() == 0);
    gate.Open();
    Probe probe;
    loop.PostTask(&probe, true);
    Check("loop", "the task running during ClearTask finished normally, the loop goes on", probe.ran);
    Check("loop", "none of the cleared tasks ran", tally.Ran().empty());
}

void LoopDrainStop(quorvex::ThreadLoop& loop, Tally& tally) {
    // Keep the loop busy while posting, so that it meets the four tasks as one
    // batch: otherwise it could run the idle task before task2 arrives.
    Gate gate;
    Counter started;
    Hold hold(gate, started);
    loop.PostTask(&hold, false);
    started.WaitFor(1);
    long long delayed_us = 0;
    loop.PostTask(new Job(tally, "task1"), false);
    loop.PostDelayTask(new Timed(tally, "delay150", delayed_us), 150);
    loop.PostIdleTask(new Job(tally, "idle"));
    loop.PostTask(new Job(tally, "task2"), false);
    gate.Open();
    const Clock::time_point stop_asked = Clock::now();
    loop.Wait(false);
    const long long wait_us = MicrosecondsSince(stop_asked);
    Check("loop", "Wait(false) ran every queued task before it returned (" + Join(tally.Ran()) + ")",
          tally.Ran() == std::vector<std::string>{"task1", "task2", "idle", "delay150"});
    Check("loop", "it waited for the 150 ms task: returned after at least 150 ms", RanAtLeast(wait_us, 150));
    Check("loop", "the delayed task ran after at least 150 ms", RanAtLeast(delayed_us, 150));
}

void LoopRestart(quorvex::ThreadLoop& loop, Tally& tally) {
    loop.PostTask(new Job(tally, "early1"), false);
    loop.PostTask(new Job(tally, "early2"), false);
    loop.PostIdleTask(new Job(tally, "early-idle"));
    Say("loop", "posted 3 tasks to the stopped loop: " + std::to_string(loop.GetTaskCount()) + " queued, " +
                    std::to_string(tally.Ran().size()) + " ran");
    Check("loop", "Start again", loop.Start());
    Probe probe;
    loop.PostTask(&probe, true);
    tally.WaitRan(3);  // the idle task may come after the probe
    Check("loop", "after the restart they ran (" + Join(tally.Ran()) + ")",
          tally.Ran() == std::vector<std::string>{"early1", "early2", "early-idle"});
}

void LoopDiscardStop(quorvex::ThreadLoop& loop, Tally& tally) {
    Gate gate;
    Counter started;
    Hold hold(gate, started);
    loop.PostTask(&hold, false);
    started.WaitFor(1);
    loop.PostDelayTask(new Job(tally, "delay30s"), 30000);
    loop.PostDelayTask(new Job(tally, "delay60s"), 60000);
    gate.Open();
    const Clock::time_point stop_asked = Clock::now();
    loop.Wait(true);
    const long long wait_us = MicrosecondsSince(stop_asked);
    Check("loop", "Wait(true) returned without waiting for the 30 s and 60 s tasks", wait_us < 30000 * 1000LL);
    Check("loop", "both were destroyed unrun (" + Join(tally.Discarded()) + ")", tally.Discarded().size() == 2);
    Check("loop", "none of them ran", tally.Ran().empty());
}

void DemoLoop() {
    Section("ThreadLoop: one thread running posted tasks");
    quorvex::ThreadLoop loop;
    Tally tally;
    Check("loop", "Start", loop.Start());
    std::printf("-- immediate and waiting posts\n");
    LoopImmediateAndWaiting(loop, tally);
    tally.Reset();
    std::printf("-- delayed tasks\n");
    LoopDelayed(loop, tally);
    tally.Reset();
    std::printf("-- idle tasks and GetTaskCount\n");
    LoopIdleAndCount(loop, tally);
    tally.Reset();
    std::printf("-- ClearTask\n");
    LoopClear(loop, tally);
    tally.Reset();
    std::printf("-- stop, draining: Wait(false)\n");
    LoopDrainStop(loop, tally);
    tally.Reset();
    std::printf("-- restart: Start after Wait\n");
    LoopRestart(loop, tally);
    tally.Reset();
    std::printf("-- stop, discarding: Wait(true)\n");
    LoopDiscardStop(loop, tally);
}

// ---- the pool: counting primes -----------------------------------------------

unsigned long CountPrimes(unsigned long from, unsigned long to) {  // in [from, to)
    unsigned long count = 0;
    for (unsigned long n = from; n < to; ++n) {
        if (n < 2 || (n % 2 == 0 && n != 2)) continue;
        bool prime = true;
        for (unsigned long divisor = 3; divisor * divisor <= n; divisor += 2) {
            if (n % divisor == 0) {
                prime = false;
                break;
            }
        }
        if (prime) ++count;
    }
    return count;
}

unsigned long SievePrimes(unsigned long below) {
    std::vector<bool> composite(below, false);
    unsigned long count = 0;
    for (unsigned long n = 2; n < below; ++n) {
        if (composite[n]) continue;
        ++count;
        // 64-bit products: unsigned long has 32 bits on Windows.
        for (unsigned long long multiple = 1ull * n * n; multiple < below; multiple += n) composite[multiple] = true;
    }
    return count;
}

// Pool results, written by workers.
struct PrimeTotals {
    std::atomic<unsigned long> primes{0};
    std::atomic<int> on_main{0};
    std::thread::id main_thread = std::this_thread::get_id();
};

class PrimeRange : public Job {
public:
    PrimeRange(Tally& tally, PrimeTotals& totals, unsigned long from, unsigned long to)
        : Job(tally, "[" + std::to_string(from) + "," + std::to_string(to) + ")"), totals(totals), from(from), to(to) {}

private:
    void Work() override {
        totals.primes += CountPrimes(from, to);
        if (std::this_thread::get_id() == totals.main_thread) ++totals.on_main;
    }
    PrimeTotals& totals;
    unsigned long from, to;
};

// Watches the library's records through a yelk sink. The pool writes one
// trace record (level 2) per post; `release_on_next_post` lets a scene act at
// the moment a post is made inside the library.
struct LogWatch {
    std::atomic<int> post_traces{0};
    std::atomic<int> other_records{0};
    std::atomic<Gate*> release_on_next_post{nullptr};
};

void WatchSink(int level, const char* module, const char* message, void* user) {
    LogWatch& watch = *static_cast<LogWatch*>(user);
    if (level == YELK_LEVEL_TRACE && std::strstr(message, "PostTask") != nullptr) {
        ++watch.post_traces;
        if (Gate* gate = watch.release_on_next_post.exchange(nullptr)) gate->Open();
        return;
    }
    ++watch.other_records;
    std::fprintf(stderr, "record: level %d %s %s\n", level, module, message);
}

// Counts the posts this program makes, to compare with the trace records.
int posts_made = 0;

void* Post(quorvex::ThreadPool& pool, quorvex::Task* task, bool wait) {
    ++posts_made;
    return pool.PostTask(task, wait);
}

// Pins each of `workers` on a Hold task, so that what is posted next stays queued.
void PinWorkers(quorvex::ThreadPool& pool, std::vector<Hold>& holds, Counter& started) {
    for (Hold& hold : holds) Post(pool, &hold, false);
    started.WaitFor(static_cast<int>(holds.size()));
}

void PoolParallel(quorvex::ThreadPool& pool, Tally& tally) {
    const unsigned long kBelow = 2000000, kRanges = 8, kWidth = kBelow / kRanges;
    PrimeTotals totals;
    for (unsigned long i = 0; i < kRanges; ++i) Post(pool, new PrimeRange(tally, totals, i * kWidth, (i + 1) * kWidth), false);
    tally.WaitRan(kRanges);
    Say("pool", "8 ranges of 250000 numbers counted on 4 workers: " + std::to_string(totals.primes.load()) +
                    " primes below 2000000");
    Check("pool", "same count as a sieve on the main thread", totals.primes == SievePrimes(kBelow));
    Check("pool", "the ranges ran on worker threads, not on main", totals.on_main == 0);
    Probe probe;
    void* handle = Post(pool, &probe, true);
    Check("pool", "waiting post returned null after its task ran", handle == nullptr && probe.ran);
}

void PoolAbort(quorvex::ThreadPool& pool, Tally& tally) {
    Gate gate;
    Counter started;
    std::vector<Hold> holds(4, Hold(gate, started));
    PinWorkers(pool, holds, started);  // all 4 workers busy: the next posts stay queued
    PrimeTotals totals;
    std::vector<void*> handles;
    for (unsigned long i = 0; i < 6; ++i)
        handles.push_back(Post(pool, new PrimeRange(tally, totals, i * 10000, (i + 1) * 10000), false));
    Check("pool", "AbortTask on the 2nd and 5th queued tasks", pool.AbortTask(handles[1]) && pool.AbortTask(handles[4]));
    Check("pool", "they were destroyed unrun (" + Join(tally.Discarded()) + ")", tally.Discarded().size() == 2);
    Check("pool", "AbortTask again with the 2nd task's handle fails: it names nothing queued now",
          !pool.AbortTask(handles[1]));
    gate.Open();
    pool.Waitall(false);
    posts_made += 4;  // one stop entry per worker
    Check("pool", "Waitall(false) ran the 4 tasks still queued before stopping the workers",
          tally.Ran().size() == 4);
    Say("pool", "primes below 60000 outside the two aborted ranges: " + std::to_string(totals.primes.load()));
    Check("pool", "that is the count of the 4 ranges that ran",
          totals.primes == CountPrimes(0, 10000) + CountPrimes(20000, 40000) + CountPrimes(50000, 60000));
}

void PoolRestartAndClear(quorvex::ThreadPool& pool, Tally& tally) {
    pool.SetMaxThreadSize(2);
    Check("pool", "Start again, now with 2 workers", pool.Start());
    Counter left;
    Gate gate;
    Counter started;
    std::vector<Hold> holds(2, Hold(gate, started, &left));
    PinWorkers(pool, holds, started);
    PrimeTotals totals;
    for (unsigned long i = 0; i < 5; ++i) Post(pool, new PrimeRange(tally, totals, i * 1000, (i + 1) * 1000), false);
    pool.ClearTask();
    Check("pool", "ClearTask destroyed the 5 queued tasks unrun", tally.Discarded().size() == 5);
    for (unsigned long i = 0; i < 3; ++i) Post(pool, new PrimeRange(tally, totals, i * 1000, (i + 1) * 1000), false);
    gate.Open();
    tally.WaitRan(3);  // one worker may run all three while the other still wakes
    left.WaitFor(2);
    Check("pool", "the 3 tasks posted after ClearTask ran: " + std::to_string(totals.primes.load()) + " primes below 3000",
          totals.primes == SievePrimes(3000));
}

void PoolDiscardStop(quorvex::ThreadPool& pool, Tally& tally, LogWatch& watch) {
    Gate gate;
    Counter started;
    std::vector<Hold> holds(2, Hold(gate, started));
    PinWorkers(pool, holds, started);
    PrimeTotals totals;
    for (unsigned long i = 0; i < 4; ++i) Post(pool, new PrimeRange(tally, totals, i * 1000, (i + 1) * 1000), false);
    // Waitall(true) destroys the queued tasks, then posts one stop entry per
    // worker; the first stop's trace record releases the pinned workers.
    watch.release_on_next_post = &gate;
    pool.Waitall(true);
    posts_made += 2;
    Check("pool", "Waitall(true) destroyed the 4 queued tasks unrun and stopped both workers",
          tally.Discarded().size() == 4 && tally.Ran().empty());
}

void DemoPool() {
    Section("ThreadPool: workers sharing one queue");
    LogWatch watch;
    yelk_set_sink(WatchSink, &watch);
    {
        quorvex::ThreadPool pool;
        Tally tally;
        pool.SetMaxThreadSize(4);
        Check("pool", "Start with 4 workers", pool.Start());
        std::printf("-- parallel work and a waiting post\n");
        PoolParallel(pool, tally);
        tally.Reset();
        std::printf("-- AbortTask, then stop draining: Waitall(false)\n");
        PoolAbort(pool, tally);
        tally.Reset();
        std::printf("-- restart: Start after Waitall, then ClearTask\n");
        PoolRestartAndClear(pool, tally);
        tally.Reset();
        std::printf("-- stop, discarding: Waitall(true)\n");
        PoolDiscardStop(pool, tally, watch);
    }
    yelk_set_sink(nullptr, nullptr);
    Section("yelk: the library's records");
    Say("log", "pool posts made (stop entries included): " + std::to_string(posts_made) +
                   ", trace records received: " + std::to_string(watch.post_traces.load()));
    Check("log", "one trace record per pool post reached our sink", watch.post_traces == posts_made);
    Check("log", "no failure record was written", watch.other_records == 0);
}

}  // namespace

int main() {
    std::printf("quorvex demo: a ThreadLoop and a ThreadPool on real work\n");
    DemoLoop();
    DemoPool();
    std::printf("\n");
    if (failed_checks == 0) {
        std::printf("demo: every check held\n");
        return 0;
    }
    std::printf("demo: %d check(s) did not hold\n", failed_checks);
    return 1;
}
