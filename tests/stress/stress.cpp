// Stress program: many producers against one loop of each kind and against
// the pool, racing every operation that discards, stops and restarts, and
// checking that every posted task ends exactly once: it either ran (once) or
// was destroyed unrun (once), never both, never neither.
//
// Per round and facility, 8 producer threads post a quota of mixed work
// while a controller thread clears, stops (draining or discarding) and
// restarts the target at points chosen by the producers' progress:
//   loops: immediate, waiting, delayed (0..3 ms) and idle posts, tasks that
//          post a follow-up to their own loop, ClearTask from any thread,
//          Wait(false) / Wait(true) followed by Start; and timers that
//          producers arm (one-shot and repeating), re-arm, cancel, close and
//          recreate while all of that goes on;
//   pool:  posts with and without waiting, AbortTask with live and stale
//          handles (also other producers' handles), ClearTask (never during
//          a Waitall), Waitall(false) / Waitall(true) followed by Start, a
//          new worker count for every round; and a pool whose posts
//          include the application's own stop requests (null tasks, some
//          waiting), restarted every few milliseconds;
// After the round the target is drained (Wait(false) / Waitall(false)) and
// every task of the round is checked. Also checked while running: ordinary,
// delayed and idle tasks of one producer run in its posting order on a
// loop (and every task of one producer on a one-worker pool); a delayed task
// never runs before its delay has passed; a waiting post returns only once
// its task has ended; a timer's task never runs twice at once, a one-shot
// timer never fires more often than it was armed, every timer task is
// deleted exactly once (also for handles that outlive their loop), and a
// timer armed after a round's stops and restarts still fires.
//
// A watchdog aborts with the state of every thread's counters when nothing
// has progressed for a while (a hang), so a lost wake-up or a stop that
// never ends is reported instead of hanging the run.
//
// With --faults N, one in N of the allocations that the library makes without
// throwing (entries, waiters, events, blocks) fails while a producer posts or
// the controller runs Waitall: every failed post must leave its task with
// the caller and write its record (counted exactly), and a Waitall whose
// stop entries cannot be allocated must still stop every worker. With
// --records, every record is counted, the pool's trace record included,
// which must be written exactly once per pool post that got its entry.
//
//   quorvex_stress [--rounds N] [--posts N] [--seed N] [--only loop|ioloop|pool|poolstops]
//                  [--faults N] [--records] [--hang S]
//
// Exit status 0 when every check held.
#include <quorvex.h>
#include <quorvex_timer.h>
#include <yelk.h>

#include "stress_support.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <deque>
#include <vector>

namespace {

using quorvex::Task;

constexpr int kProducers = 8;

int64_t NowMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::atomic<int> failures{0};
std::atomic<uint64_t> progress{0};  // anything that moved: posts, runs, discards, stops

void Fail(const char* what, uint64_t detail) {
    if (failures.fetch_add(1) < 20) std::fprintf(stderr, "FAIL: %s (%llu)\n", what, (unsigned long long)detail);
}

// What happened to each task of a round, by id.
struct Ledger {
    explicit Ledger(size_t capacity) : ran(new std::atomic<uint8_t>[capacity]), destroyed(new std::atomic<uint8_t>[capacity]), capacity(capacity) {
        Reset();
    }
    void Reset() {
        for (size_t i = 0; i < capacity; ++i) {
            ran[i].store(0, std::memory_order_relaxed);
            destroyed[i].store(0, std::memory_order_relaxed);
        }
        next_id.store(0);
    }
    uint32_t NewId() {
        uint32_t id = next_id.fetch_add(1, std::memory_order_relaxed);
        if (id >= capacity) {
            std::fprintf(stderr, "ledger full\n");
            std::abort();
        }
        return id;
    }
    bool Ended(uint32_t id) const { return ran[id].load() + destroyed[id].load() != 0; }
    // Every id handed out ended exactly once; returns the number that ran.
    uint64_t Verify(const char* facility, uint64_t* discarded) {
        uint64_t runs = 0, discards = 0;
        const uint32_t ids = next_id.load();
        for (uint32_t id = 0; id < ids; ++id) {
            const int r = ran[id].load(), d = destroyed[id].load();
            if (r + d != 1) {
                std::fprintf(stderr, "%s: task %u ran %d times and was destroyed %d times\n", facility, id, r, d);
                Fail("task did not end exactly once", id);
            }
            runs += r;
            discards += d;
        }
        *discarded = discards;
        return runs;
    }

    std::unique_ptr<std::atomic<uint8_t>[]> ran;
    std::unique_ptr<std::atomic<uint8_t>[]> destroyed;
    const size_t capacity;
    std::atomic<uint32_t> next_id{0};
};

enum Kind : uint8_t { kOrdinary, kDelayed, kIdle, kPoolTask, kKinds };


// ---- allocation faults and records ------------------------------------------------

std::atomic<unsigned> fault_one_in{0};
std::atomic<uint64_t> faults_injected{0};
thread_local bool in_fault_zone = false;
thread_local bool in_waitall = false;
thread_local uint32_t fault_random = 0;

// Allocations of the calling thread may fail while it lives.
struct FaultZone {
    FaultZone() { in_fault_zone = fault_one_in.load(std::memory_order_relaxed) != 0; }
    ~FaultZone() { in_fault_zone = false; }
};

bool InjectFault() {
    if (!in_fault_zone) return false;
    if (fault_random == 0) fault_random = uint32_t(std::hash<std::thread::id>()(std::this_thread::get_id())) | 1;
    fault_random ^= fault_random << 13;
    fault_random ^= fault_random >> 17;
    fault_random ^= fault_random << 5;
    // Waitall allocates a few stop entries only: fail those often.
    const uint32_t one_in = in_waitall ? 3 : fault_one_in.load(std::memory_order_relaxed);
    if (fault_random % one_in != 0) return false;
    faults_injected.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Records by kind, as the sink saw them.
struct RecordCounts {
    std::atomic<uint64_t> loop_post_failed{0};       // L1, L2, L3
    std::atomic<uint64_t> pool_post_failed{0};       // P1 outside Waitall
    std::atomic<uint64_t> pool_stop_failed{0};       // P1 inside Waitall
    std::atomic<uint64_t> pool_trace{0};             // P2 outside Waitall
    std::atomic<uint64_t> pool_stop_trace{0};        // P2 inside Waitall
    std::atomic<uint64_t> other{0};
};
RecordCounts records;

void CountRecord(int level, const char*, const char* message, void*) {
    if (level == YELK_LEVEL_TRACE && std::strstr(message, "<ThreadPoolImpl PostTask ") != nullptr) {
        (in_waitall ? records.pool_stop_trace : records.pool_trace).fetch_add(1, std::memory_order_relaxed);
    } else if (level == YELK_LEVEL_FAILURE && std::strstr(message, "<ThreadPoolImpl PostTask New Failed>") != nullptr) {
        (in_waitall ? records.pool_stop_failed : records.pool_post_failed).fetch_add(1, std::memory_order_relaxed);
    } else if (level == YELK_LEVEL_FAILURE && (std::strstr(message, "<ThreadLoopImpl PostTask new failed >") != nullptr ||
                              std::strstr(message, "<ThreadLoopImpl PostDelayTask new failed >") != nullptr ||
                              std::strstr(message, "<ThreadLoopImpl PostIdleTask new failed >") != nullptr)) {
        records.loop_post_failed.fetch_add(1, std::memory_order_relaxed);
    } else {
        if (records.other.fetch_add(1, std::memory_order_relaxed) < 5) std::fprintf(stderr, "record: %s\n", message);
    }
}

// Per producer and kind, the sequence number of the last task that ran;
// written only by the consuming thread (one loop thread at a time, or the
// single worker of a one-worker pool).
struct OrderBook {
    void Reset() {
        for (auto& row : last) for (auto& cell : row) cell.store(-1, std::memory_order_relaxed);
    }
    void Ran(int producer, Kind kind, int64_t sequence) {
        const int64_t before = last[producer][kind].exchange(sequence, std::memory_order_relaxed);
        if (sequence <= before) Fail("a producer's tasks ran out of posting order", uint64_t(kind));
    }
    std::atomic<int64_t> last[kProducers + 1][kKinds];
};

struct RoundContext;

class StressTask : public Task {
public:
    StressTask(RoundContext* round, int producer, Kind kind, int64_t sequence, int64_t not_before,
               quorvex::ThreadLoop* follow_up_loop);
    ~StressTask() override;
    void Execute() override;

    uint32_t id;

private:
    RoundContext* round;
    int producer;
    Kind kind;
    int64_t sequence;
    int64_t not_before;                   // microseconds; a delayed task must not run earlier
    quorvex::ThreadLoop* follow_up_loop;  // post one more task from Execute
    bool executed = false;
};

struct RoundContext {
    explicit RoundContext(size_t capacity) : ledger(capacity) {}
    Ledger ledger;
    OrderBook order;
    bool check_order = true;
    std::atomic<uint64_t> follow_ups{0};
};

StressTask::StressTask(RoundContext* round, int producer, Kind kind, int64_t sequence, int64_t not_before,
                       quorvex::ThreadLoop* follow_up_loop)
    : id(round->ledger.NewId()),
      round(round),
      producer(producer),
      kind(kind),
      sequence(sequence),
      not_before(not_before),
      follow_up_loop(follow_up_loop) {}

StressTask::~StressTask() {
    if (!executed) {
        if (round->ledger.destroyed[id].fetch_add(1) != 0) Fail("task destroyed twice", id);
        if (round->ledger.ran[id].load() != 0) Fail("task destroyed after it ran", id);
        progress.fetch_add(1, std::memory_order_relaxed);
    }
}

void StressTask::Execute() {
    executed = true;
    if (round->ledger.ran[id].fetch_add(1) != 0) Fail("task ran twice", id);
    if (round->ledger.destroyed[id].load() != 0) Fail("task ran after it was destroyed", id);
    if (not_before != 0) {
        const int64_t now = NowMicroseconds();
        if (now < not_before) Fail("delayed task ran early (us)", uint64_t(not_before - now));
    }
    if (round->check_order) round->order.Ran(producer, kind, sequence);
    if (follow_up_loop != nullptr) {
        // A non-waiting post to the task's own loop, from its thread.
        // Only loop threads post follow-ups, one loop thread at a time, so
        // their numbers are their posting order.
        const int64_t number = int64_t(round->follow_ups.fetch_add(1, std::memory_order_relaxed));
        follow_up_loop->PostTask(new StressTask(round, kProducers, kOrdinary, number, 0, nullptr), false);
    }
    progress.fetch_add(1, std::memory_order_relaxed);
    delete this;
}

// Counters that the controller paces itself by, and that the watchdog prints.
struct Pace {
    std::atomic<uint64_t> posted{0};
    std::atomic<int> producers_done{0};
    std::atomic<uint64_t> stops{0}, clears{0}, aborts_tried{0}, aborts_hit{0}, waits_returned{0};
    std::atomic<int> in_waiting_post{0};
    std::atomic<int> controller_phase{0};  // what the controller does now (for the watchdog)
};

const char* kPhaseNames[] = {"idle", "pacing", "ClearTask", "Wait(false)", "Wait(true)", "Start",
                             "Waitall(false)", "Waitall(true)", "final drain", "verify", "awaiting a timer"};
enum Phase { kPhIdle, kPhPacing, kPhClear, kPhWaitDrain, kPhWaitDiscard, kPhStart, kPhWaitallDrain,
             kPhWaitallClear, kPhFinal, kPhVerify, kPhTimer };

std::atomic<Pace*> watched{nullptr};
std::atomic<const char*> watched_name{""};
std::atomic<int> watched_round{0};

// What the watchdog adds to its report: the state of the facility under way.
void ReportHang() {
    std::fprintf(stderr, "  in %s round %d\n", watched_name.load(), watched_round.load());
    if (Pace* p = watched) {
        std::fprintf(stderr,
                     "  controller: %s; posted %llu, producers done %d, in waiting posts %d, stops %llu, "
                     "clears %llu, aborts %llu/%llu\n",
                     kPhaseNames[p->controller_phase.load()], (unsigned long long)p->posted.load(),
                     p->producers_done.load(), p->in_waiting_post.load(), (unsigned long long)p->stops.load(),
                     (unsigned long long)p->clears.load(), (unsigned long long)p->aborts_hit.load(),
                     (unsigned long long)p->aborts_tried.load());
    }
}

struct Options {
    int rounds = 4;
    int posts = 20000;  // per producer and round
    uint32_t seed = 1;
    std::string only;
    int hang_seconds = 30;
    unsigned faults = 0;  // one in N nothrow allocations fails in the fault zones
    bool records = false;
};

// Waits until the producers have posted `target` tasks or all are done.
void PaceTo(Pace& pace, uint64_t target) {
    pace.controller_phase = kPhPacing;
    while (pace.posted.load(std::memory_order_relaxed) < target && pace.producers_done.load() < kProducers) {
        std::this_thread::yield();
    }
}

// One post of a producer made: counted for the pacing and the watchdog.
void Posted(Pace& pace) {
    pace.posted.fetch_add(1, std::memory_order_relaxed);
    progress.fetch_add(1, std::memory_order_relaxed);
}

// The controller's part of a round: six actions, chosen by act from a
// number 0..2, each once the producers have posted about another eighth of
// their quota, or until they are done.
template <typename Act>
void ControlRound(Pace& pace, int posts, std::mt19937& random, Act act) {
    const uint64_t total = uint64_t(kProducers) * uint64_t(posts);
    for (int action = 0; action < 6 && pace.producers_done.load() < kProducers; ++action) {
        PaceTo(pace, total * uint64_t(action + 1) / 8 + random() % (total / 16 + 1));
        act(unsigned(random() % 3));
        progress.fetch_add(1);
    }
}

// ---- timers ----------------------------------------------------------------------

std::atomic<uint64_t> timer_fires{0};

// What happened to one timer's task.
struct TimerBook {
    std::atomic<int> executing{0};
    std::atomic<uint32_t> fires{0};
    std::atomic<uint32_t> one_shot_arms{0};  // Arm calls with no period, counted before the call
    std::atomic<bool> ever_repeating{false};
    std::atomic<int> destroyed{0};
    std::atomic<bool>* fired_flag = nullptr;  // set at the first firing, when asked for
};

class TimerTask : public Task {
public:
    explicit TimerTask(TimerBook* book) : book(book) {}
    ~TimerTask() override {
        if (book->executing.load() != 0) Fail("timer task destroyed while it runs", 0);
        if (book->destroyed.fetch_add(1) != 0) Fail("timer task destroyed twice", 0);
        progress.fetch_add(1, std::memory_order_relaxed);
    }
    void Execute() override {
        if (book->executing.fetch_add(1) != 0) Fail("a timer's task ran twice at once", 0);
        const uint32_t fires = book->fires.fetch_add(1) + 1;
        timer_fires.fetch_add(1, std::memory_order_relaxed);
        if (!book->ever_repeating.load() && fires > book->one_shot_arms.load()) {
            Fail("a one-shot timer fired more often than it was armed", fires);
        }
        if (book->fired_flag != nullptr) book->fired_flag->store(true);
        book->executing.fetch_sub(1);
        progress.fetch_add(1, std::memory_order_relaxed);
    }

private:
    TimerBook* book;
};

// One producer's timers on a loop: created, armed, cancelled, closed and
// recreated at random. The books stay until the round is verified.
struct TimerSet {
    static constexpr int kTimers = 3;
    std::deque<TimerBook> books;
    std::unique_ptr<quorvex::LoopTimer> timers[kTimers];
    TimerBook* book_of[kTimers] = {};

    void Create(quorvex::ThreadLoop& loop, int index) {
        books.emplace_back();
        book_of[index] = &books.back();
        // Outside the fault zone: an inert timer would refuse every Arm.
        const bool zone = in_fault_zone;
        in_fault_zone = false;
        timers[index].reset(new quorvex::LoopTimer(loop, new TimerTask(book_of[index])));
        in_fault_zone = zone;
    }
    void Step(quorvex::ThreadLoop& loop, std::mt19937& random) {
        const int index = int(random() % kTimers);
        if (!timers[index]) {
            Create(loop, index);
            return;
        }
        TimerBook* book = book_of[index];
        switch (random() % 6) {
            case 0:
            case 1: {
                const unsigned delay = random() % 3;
                if (random() % 4 == 0) {
                    book->ever_repeating = true;
                    if (!timers[index]->Arm(delay, 1 + random() % 2)) Fail("Arm of a live loop's timer failed", 0);
                } else {
                    book->one_shot_arms.fetch_add(1);
                    if (!timers[index]->Arm(delay)) Fail("Arm of a live loop's timer failed", 0);
                }
                break;
            }
            case 2:
                timers[index]->Cancel();
                break;
            case 3:
                timers[index]->IsArmed();
                break;
            case 4:
                timers[index]->Close();  // inert from now on
                timers[index].reset();
                break;
            default:
                timers[index].reset();  // the handle's destructor closes it
                break;
        }
    }
    void CloseAll() {
        for (auto& timer : timers) timer.reset();
    }
    // Every task of these books was deleted exactly once.
    void Verify() {
        for (TimerBook& book : books) {
            if (book.destroyed.load() != 1) Fail("timer task not deleted exactly once", uint64_t(book.destroyed.load()));
        }
    }
};

// ---- loops ---------------------------------------------------------------------

std::atomic<uint64_t> loop_refused{0};
std::atomic<uint64_t> pool_refused{0};
std::atomic<uint64_t> pool_posts{0};

// A post that was refused leaves its task with the caller, who deletes it.
// Only injected allocation failures may refuse one.
bool TryPost(bool queued) {
    if (!queued && fault_one_in.load() == 0) Fail("a post was refused without an allocation failure", 0);
    return queued;
}
void Refused(std::atomic<uint64_t>& refused, bool queued, StressTask* task) {
    if (queued) return;
    refused.fetch_add(1, std::memory_order_relaxed);
    delete task;
}

// Returns the last round's timers, still open: the caller closes them once
// the loop is gone.
template <typename Loop>
std::vector<TimerSet> StressLoop(const char* name, const Options& options, RoundContext& round, Loop& loop) {
    if (!loop.Start()) {
        Fail("loop did not start", 0);
        return {};
    }
    Pace pace;
    watched = &pace;
    watched_name = name;
    std::mt19937 control_random(options.seed * 7919u + 1);
    std::vector<TimerSet> timer_sets(kProducers);
    for (int r = 0; r < options.rounds; ++r) {
        watched_round = r;
        round.ledger.Reset();
        round.order.Reset();
        pace.posted = 0;
        pace.producers_done = 0;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                std::mt19937 random(options.seed * 1000003u + uint32_t(r) * 131u + uint32_t(p));
                int64_t sequence[kKinds] = {};
                TimerSet& timers = timer_sets[p];
                StressTask* task = nullptr;
                FaultZone zone;
                for (int i = 0; i < options.posts; ++i) {
                    const unsigned pick = random() % 1000;
                    if (pick < 1 && random() % 8 == 0) {
                        pace.clears.fetch_add(1);
                        loop.ClearTask();
                        continue;
                    }
                    if (pick >= 990) {
                        timers.Step(loop, random);
                        continue;
                    }
                    if (pick < 500) {
                        const bool follow_up = pick < 20;
                        task = new StressTask(&round, p, kOrdinary, sequence[kOrdinary]++, 0,
                                              follow_up ? &loop : nullptr);
                        Refused(loop_refused, TryPost(loop.TryPostTask(task)), task);
                    } else if (pick < 530) {
                        // Outside the fault zone: a loop's waiting post cannot tell a
                        // refused task from one that went on without its waiter.
                        task = new StressTask(&round, p, kOrdinary, sequence[kOrdinary]++, 0, nullptr);
                        const uint32_t id = task->id;
                        pace.in_waiting_post.fetch_add(1);
                        in_fault_zone = false;
                        loop.PostTask(task, true);
                        in_fault_zone = fault_one_in.load() != 0;
                        pace.in_waiting_post.fetch_sub(1);
                        pace.waits_returned.fetch_add(1);
                        if (!round.ledger.Ended(id)) Fail("waiting post returned before its task ended", id);
                    } else if (pick < 800) {
                        const unsigned delay = random() % 4;
                        const int64_t not_before = NowMicroseconds() + int64_t(delay) * 1000;
                        task = new StressTask(&round, p, kDelayed, sequence[kDelayed]++, not_before, nullptr);
                        Refused(loop_refused, TryPost(loop.TryPostDelayTask(task, delay)), task);
                    } else if (pick < 990) {
                        task = new StressTask(&round, p, kIdle, sequence[kIdle]++, 0, nullptr);
                        Refused(loop_refused, TryPost(loop.TryPostIdleTask(task)), task);
                    }
                    Posted(pace);
                }
                pace.producers_done.fetch_add(1);
            });
        }
        // The controller: a few stops and clears at points set by progress.
        ControlRound(pace, options.posts, control_random, [&](unsigned what) {
            if (what == 0) {
                pace.controller_phase = kPhClear;
                loop.ClearTask();
                pace.clears.fetch_add(1);
                return;
            }
            pace.controller_phase = what == 1 ? kPhWaitDrain : kPhWaitDiscard;
            loop.Wait(what == 2);
            pace.stops.fetch_add(1);
            pace.controller_phase = kPhStart;
            if (!loop.Start()) Fail("loop did not start again", uint64_t(r));
        });
        for (std::thread& producer : producers) producer.join();
        {
            // After all the stops and restarts a new timer still fires.
            std::atomic<bool> fired{false};
            TimerBook book;
            book.fired_flag = &fired;
            book.one_shot_arms = 1;
            quorvex::LoopTimer timer(loop, new TimerTask(&book));
            pace.controller_phase = kPhTimer;
            if (!timer.Arm(1)) Fail("Arm after the round failed", 0);
            while (!fired.load()) std::this_thread::yield();
            timer.Close();
            // Deleted by Close, or on the loop thread right after the firing
            // that set the flag has ended.
            while (book.destroyed.load() == 0) std::this_thread::yield();
            if (book.destroyed.load() != 1) Fail("closed timer's task not deleted exactly once", 0);
        }
        pace.controller_phase = kPhFinal;
        loop.Wait(false);
        pace.controller_phase = kPhVerify;
        const bool last_round = r + 1 == options.rounds;
        for (TimerSet& timers : timer_sets) {
            if (last_round) continue;  // these outlive the loop
            timers.CloseAll();
            timers.Verify();
            timers.books.clear();
        }
        uint64_t discarded = 0;
        const uint64_t runs = round.ledger.Verify(name, &discarded);
        std::printf("%s round %d: %llu timer firings; %u tasks (%llu follow-ups): %llu ran, %llu discarded; "
                    "%llu stops, %llu clears\n",
                    name, r, (unsigned long long)timer_fires.exchange(0), round.ledger.next_id.load(), (unsigned long long)round.follow_ups.exchange(0),
                    (unsigned long long)runs, (unsigned long long)discarded, (unsigned long long)pace.stops.load(),
                    (unsigned long long)pace.clears.load());
        if (loop.GetTaskCount() != 0) Fail("tasks left queued after a draining Wait", loop.GetTaskCount());
        if (r + 1 < options.rounds && !loop.Start()) Fail("loop did not start for the next round", uint64_t(r));
    }
    watched = nullptr;
    return timer_sets;
}

// ---- pool ----------------------------------------------------------------------


// The pool with stop requests of the application's own (null tasks, some of
// them waiting) among the posts: each ends one worker, so the pool runs out
// of workers again and again, and a controller restarts it every couple of
// milliseconds (Waitall, then Start), with waiting posters blocked
// meanwhile. The round ends with Waitall(true): every task ran or was
// destroyed exactly once.
bool StressPoolWithStops(const Options& options, RoundContext& round) {
    quorvex::ThreadPool pool;
    Pace pace;
    watched = &pace;
    watched_name = "pool with stops";
    std::mt19937 control_random(options.seed * 15485863u + 5);
    for (int r = 0; r < options.rounds; ++r) {
        watched_round = r;
        round.ledger.Reset();
        round.check_order = false;
        pool.SetMaxThreadSize(1 + control_random() % 4);
        pool.Start();
        pace.posted = 0;
        pace.producers_done = 0;
        std::atomic<uint64_t> stops_posted{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                std::mt19937 random(options.seed * 3000017u + uint32_t(r) * 131u + uint32_t(p));
                for (int i = 0; i < options.posts; ++i) {
                    const unsigned pick = random() % 1000;
                    if (pick < 3) {
                        // A stop request; with waiting, it returns once a worker took it.
                        stops_posted.fetch_add(1);
                        pool_posts.fetch_add(1, std::memory_order_relaxed);
                        pace.in_waiting_post.fetch_add(1);
                        if (pool.PostTask(nullptr, pick == 0) == nullptr && pick != 0) Fail("a stop post returned no handle", 0);
                        pace.in_waiting_post.fetch_sub(1);
                    } else {
                        auto* task = new StressTask(&round, p, kPoolTask, i, 0, nullptr);
                        const uint32_t id = task->id;
                        const bool wait = pick < 50;
                        pool_posts.fetch_add(1, std::memory_order_relaxed);
                        pace.in_waiting_post.fetch_add(wait ? 1 : 0);
                        void* result = pool.PostTask(task, wait);
                        pace.in_waiting_post.fetch_sub(wait ? 1 : 0);
                        if (wait && (result != nullptr || !round.ledger.Ended(id))) Fail("waiting post with stops", id);
                        if (!wait && result == nullptr) Fail("a pool post returned no handle", id);
                        if (!wait && random() % 4 == 0) pool.AbortTask(result);
                    }
                    Posted(pace);
                }
                pace.producers_done.fetch_add(1);
            });
        }
        // Restarts paced by time: the producers may all be blocked.
        while (pace.producers_done.load() < kProducers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + control_random() % 3));
            pace.controller_phase = control_random() % 2 ? kPhWaitallDrain : kPhWaitallClear;
            in_waitall = true;  // its stop entries' trace records are Waitall's
            pool.Waitall(pace.controller_phase == kPhWaitallClear);
            in_waitall = false;
            pace.stops.fetch_add(1);
            pace.controller_phase = kPhStart;
            if (control_random() % 4 == 0) pool.SetMaxThreadSize(1 + control_random() % 4);
            if (!pool.Start()) Fail("pool did not start again", uint64_t(r));
            progress.fetch_add(1);
        }
        for (std::thread& producer : producers) producer.join();
        pace.controller_phase = kPhFinal;
        in_waitall = true;
        pool.Waitall(true);
        in_waitall = false;
        pace.controller_phase = kPhVerify;
        uint64_t discarded = 0;
        const uint64_t runs = round.ledger.Verify("pool with stops", &discarded);
        std::printf("pool with stops round %d: %u tasks, %llu stop requests: %llu ran, %llu discarded; %llu restarts\n",
                    r, round.ledger.next_id.load(), (unsigned long long)stops_posted.load(), (unsigned long long)runs,
                    (unsigned long long)discarded, (unsigned long long)pace.stops.load());
    }
    watched = nullptr;
    return true;
}

// Waitall, whose stop entries may fail to be allocated.
void WaitallWithFaults(quorvex::ThreadPool& pool, bool clear) {
    FaultZone zone;
    in_waitall = true;
    pool.Waitall(clear);
    in_waitall = false;
}

bool StressPool(const Options& options, RoundContext& round) {
    quorvex::ThreadPool pool;
    Pace pace;
    watched = &pace;
    watched_name = "pool";
    std::mt19937 control_random(options.seed * 104729u + 3);
    // ClearTask must never overlap a Waitall: producers clear under this lock,
    // the controller holds it across each Waitall.
    std::mutex no_clear_during_waitall;
    // Handles any producer may abort: most of them are stale by then.
    constexpr int kSharedHandles = 64;
    std::atomic<void*> shared_handles[kSharedHandles];
    for (auto& handle : shared_handles) handle.store(nullptr);

    for (int r = 0; r < options.rounds; ++r) {
        watched_round = r;
        const unsigned workers = r % 4 == 0 ? 1 : 1 + control_random() % 6;
        round.ledger.Reset();
        round.order.Reset();
        round.check_order = workers == 1;
        pool.SetMaxThreadSize(workers);
        if (!pool.Start()) Fail("pool did not start", uint64_t(r));
        pace.posted = 0;
        pace.producers_done = 0;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                std::mt19937 random(options.seed * 2000003u + uint32_t(r) * 131u + uint32_t(p));
                void* recent[16] = {};
                int64_t sequence = 0;
                FaultZone zone;
                for (int i = 0; i < options.posts; ++i) {
                    const unsigned pick = random() % 1000;
                    if (pick < 1 && random() % 8 == 0) {
                        std::lock_guard<std::mutex> lock(no_clear_during_waitall);
                        pool.ClearTask();
                        pace.clears.fetch_add(1);
                        continue;
                    }
                    if (pick < 150) {
                        void* handle = pick < 100 ? recent[random() % 16]
                                                  : shared_handles[random() % kSharedHandles].load();
                        pace.aborts_tried.fetch_add(1);
                        if (pool.AbortTask(handle)) pace.aborts_hit.fetch_add(1);
                        if (handle == nullptr && pool.AbortTask(nullptr)) Fail("AbortTask(null) was true", 0);
                        continue;
                    }
                    auto* task = new StressTask(&round, p, kPoolTask, sequence++, 0, nullptr);
                    pool_posts.fetch_add(1, std::memory_order_relaxed);
                    if (pick < 180) {
                        const uint32_t id = task->id;
                        pace.in_waiting_post.fetch_add(1);
                        void* result = pool.PostTask(task, true);
                        pace.in_waiting_post.fetch_sub(1);
                        pace.waits_returned.fetch_add(1);
                        if (result != nullptr) {
                            // Only without its waiter: then it was queued like a
                            // non-waiting post.
                            if (fault_one_in.load() == 0) Fail("a waiting pool post returned a handle", id);
                        } else if (!round.ledger.Ended(id)) {
                            // Null and not ended: its entry was refused.
                            if (fault_one_in.load() == 0) Fail("waiting pool post returned before its task ended", id);
                            Refused(pool_refused, false, task);
                        }
                    } else {
                        void* handle = pool.PostTask(task, false);
                        if (TryPost(handle != nullptr)) {
                            recent[i % 16] = handle;
                            shared_handles[random() % kSharedHandles].store(handle);
                        } else {
                            Refused(pool_refused, false, task);
                        }
                    }
                    Posted(pace);
                }
                pace.producers_done.fetch_add(1);
            });
        }
        ControlRound(pace, options.posts, control_random, [&](unsigned what) {
            std::lock_guard<std::mutex> lock(no_clear_during_waitall);
            if (what == 0) {
                pace.controller_phase = kPhClear;
                pool.ClearTask();
                pace.clears.fetch_add(1);
                return;
            }
            pace.controller_phase = what == 1 ? kPhWaitallDrain : kPhWaitallClear;
            WaitallWithFaults(pool, what == 2);
            pace.stops.fetch_add(1);
            pace.controller_phase = kPhStart;
            if (!pool.Start()) Fail("pool did not start again", uint64_t(r));
        });
        for (std::thread& producer : producers) producer.join();
        pace.controller_phase = kPhFinal;
        WaitallWithFaults(pool, false);
        pace.controller_phase = kPhVerify;
        uint64_t discarded = 0;
        const uint64_t runs = round.ledger.Verify("pool", &discarded);
        std::printf("pool round %d (%u workers): %u tasks: %llu ran, %llu discarded; %llu stops, %llu clears, "
                    "%llu of %llu aborts hit\n",
                    r, workers, round.ledger.next_id.load(), (unsigned long long)runs, (unsigned long long)discarded,
                    (unsigned long long)pace.stops.load(), (unsigned long long)pace.clears.load(),
                    (unsigned long long)pace.aborts_hit.load(), (unsigned long long)pace.aborts_tried.load());
    }
    watched = nullptr;
    return true;
}

// The loop is destroyed with the last round's timers still open (some
// armed): their handles then refuse Arm and only release their tasks.
template <typename Loop>
void StressLoopAndOutliveIt(const char* name, const Options& options, RoundContext& round) {
    std::vector<TimerSet> timer_sets;
    {
        Loop loop;
        timer_sets = StressLoop(name, options, round, loop);
        for (TimerSet& timers : timer_sets) {
            for (auto& timer : timers.timers) {
                if (timer) timer->Arm(60000);
            }
        }
    }
    for (TimerSet& timers : timer_sets) {
        for (auto& timer : timers.timers) {
            if (timer && timer->Arm(1)) Fail("Arm succeeded after the loop was destroyed", 0);
        }
        timers.CloseAll();
        timers.Verify();
    }
}

}  // namespace

// The library's non-throwing allocations, failing on demand (see FaultZone).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (InjectFault()) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (InjectFault()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

int main(int argc, char** argv) {
    Options options;
    bool flag_error = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--records") {
            options.records = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) flag_error = true;
        else if (flag == "--rounds") options.rounds = std::atoi(argv[i + 1]);
        else if (flag == "--posts") options.posts = std::atoi(argv[i + 1]);
        else if (flag == "--seed") options.seed = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (flag == "--only") options.only = argv[i + 1];
        else if (flag == "--hang") options.hang_seconds = std::atoi(argv[i + 1]);
        else if (flag == "--faults") options.faults = unsigned(std::atoi(argv[i + 1]));
        else flag_error = true;
        if (flag_error) {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--posts N] [--seed N] [--only loop|ioloop|pool|poolstops] [--faults N] "
                         "[--records] [--hang S]\n",
                         argv[0]);
            return 2;
        }
    }
    quorvex::SetIOTraceLine(false);  // merged wake-ups would print a line each
    fault_one_in = options.faults;
    yelk_set_sink_threshold(CountRecord, nullptr, options.records ? 2 : 5);
    std::printf("stress: %d producers x %d posts x %d rounds, seed %u\n", kProducers, options.posts, options.rounds,
                options.seed);
    // Room for every post of a round plus its follow-ups.
    RoundContext round(size_t(kProducers) * size_t(options.posts) * 2 + 1024);
    stress::Watchdog watchdog(progress, options.hang_seconds, ReportHang);
    if (options.only.empty() || options.only == "loop") StressLoopAndOutliveIt<quorvex::ThreadLoop>("loop", options, round);
    if (options.only.empty() || options.only == "ioloop") {
        StressLoopAndOutliveIt<quorvex::ThreadLoopForIO>("ioloop", options, round);
    }
    if (options.only.empty() || options.only == "pool") StressPool(options, round);
    if (options.only.empty() || options.only == "poolstops") StressPoolWithStops(options, round);
    // Every refused post wrote its record, and only those did.
    if (records.loop_post_failed.load() != loop_refused.load()) {
        Fail("loop post records differ from refused loop posts", records.loop_post_failed.load());
    }
    if (records.pool_post_failed.load() != pool_refused.load()) {
        Fail("pool post records differ from refused pool posts", records.pool_post_failed.load());
    }
    if (options.records && records.pool_trace.load() != pool_posts.load() - pool_refused.load()) {
        std::fprintf(stderr, "pool trace records %llu, pool posts that got their entry %llu\n",
                     (unsigned long long)records.pool_trace.load(),
                     (unsigned long long)(pool_posts.load() - pool_refused.load()));
        Fail("the pool's trace record is not written once per post", 0);
    }
    std::printf("faults injected %llu; refused posts: loop %llu, pool %llu; Waitall stops refused %llu; "
                "pool trace records %llu (+%llu stops); other records %llu\n",
                (unsigned long long)faults_injected.load(), (unsigned long long)loop_refused.load(),
                (unsigned long long)pool_refused.load(), (unsigned long long)records.pool_stop_failed.load(),
                (unsigned long long)records.pool_trace.load(), (unsigned long long)records.pool_stop_trace.load(),
                (unsigned long long)records.other.load());
    std::fflush(stdout);
    if (failures.load() != 0) {
        std::fprintf(stderr, "stress: %d failures\n", failures.load());
        return 1;
    }
    std::printf("stress: every task ended exactly once\n");
    return 0;
}
