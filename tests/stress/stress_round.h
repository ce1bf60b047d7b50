// What the parts of quorvex_stress share: the ledger that tells whether
// every task of a round ended exactly once, the producers' tasks, the
// allocation faults and the record counts, the controller's pacing and the
// watchdog's view of it, and the parts' entry points.
#ifndef QUORVEX_STRESS_ROUND_H
#define QUORVEX_STRESS_ROUND_H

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

namespace stress_round {

using quorvex::Task;

constexpr int kProducers = 8;

inline int64_t NowMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

inline std::atomic<int> failures{0};
inline std::atomic<uint64_t> progress{0};  // anything that moved: posts, runs, discards, stops

inline void Fail(const char* what, uint64_t detail) {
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

inline std::atomic<unsigned> fault_one_in{0};
inline std::atomic<uint64_t> faults_injected{0};
inline thread_local bool in_fault_zone = false;
inline thread_local bool in_waitall = false;
inline thread_local uint32_t fault_random = 0;

// Allocations of the calling thread may fail while it lives.
struct FaultZone {
    FaultZone() { in_fault_zone = fault_one_in.load(std::memory_order_relaxed) != 0; }
    ~FaultZone() { in_fault_zone = false; }
};

inline bool InjectFault() {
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
inline RecordCounts records;

inline void CountRecord(int level, const char*, const char* message, void*) {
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

inline StressTask::StressTask(RoundContext* round, int producer, Kind kind, int64_t sequence, int64_t not_before,
                              quorvex::ThreadLoop* follow_up_loop)
    : id(round->ledger.NewId()),
      round(round),
      producer(producer),
      kind(kind),
      sequence(sequence),
      not_before(not_before),
      follow_up_loop(follow_up_loop) {}

inline StressTask::~StressTask() {
    if (!executed) {
        if (round->ledger.destroyed[id].fetch_add(1) != 0) Fail("task destroyed twice", id);
        if (round->ledger.ran[id].load() != 0) Fail("task destroyed after it ran", id);
        progress.fetch_add(1, std::memory_order_relaxed);
    }
}

inline void StressTask::Execute() {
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

inline const char* kPhaseNames[] = {"idle", "pacing", "ClearTask", "Wait(false)", "Wait(true)", "Start",
                                    "Waitall(false)", "Waitall(true)", "final drain", "verify", "awaiting a timer"};
enum Phase { kPhIdle, kPhPacing, kPhClear, kPhWaitDrain, kPhWaitDiscard, kPhStart, kPhWaitallDrain,
             kPhWaitallClear, kPhFinal, kPhVerify, kPhTimer };

inline std::atomic<Pace*> watched{nullptr};
inline std::atomic<const char*> watched_name{""};
inline std::atomic<int> watched_round{0};

// What the watchdog adds to its report: the state of the facility under way.
inline void ReportHang() {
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
inline void PaceTo(Pace& pace, uint64_t target) {
    pace.controller_phase = kPhPacing;
    while (pace.posted.load(std::memory_order_relaxed) < target && pace.producers_done.load() < kProducers) {
        std::this_thread::yield();
    }
}

// One post of a producer made: counted for the pacing and the watchdog.
inline void Posted(Pace& pace) {
    pace.posted.fetch_add(1, std::memory_order_relaxed);
    progress.fetch_add(1, std::memory_order_relaxed);
}

// The controller's part of a round: six actions, chosen by act from a
// number 0..2, each once the producers have posted about another eighth of
// their quota, or until they are done.
template <typename Act>
inline void ControlRound(Pace& pace, int posts, std::mt19937& random, Act act) {
    const uint64_t total = uint64_t(kProducers) * uint64_t(posts);
    for (int action = 0; action < 6 && pace.producers_done.load() < kProducers; ++action) {
        PaceTo(pace, total * uint64_t(action + 1) / 8 + random() % (total / 16 + 1));
        act(unsigned(random() % 3));
        progress.fetch_add(1);
    }
}

inline std::atomic<uint64_t> loop_refused{0};
inline std::atomic<uint64_t> pool_refused{0};
inline std::atomic<uint64_t> pool_posts{0};

// A post that was refused leaves its task with the caller, who deletes it.
// Only injected allocation failures may refuse one.
inline bool TryPost(bool queued) {
    if (!queued && fault_one_in.load() == 0) Fail("a post was refused without an allocation failure", 0);
    return queued;
}
inline void Refused(std::atomic<uint64_t>& refused, bool queued, StressTask* task) {
    if (queued) return;
    refused.fetch_add(1, std::memory_order_relaxed);
    delete task;
}

// One loop of the kind Loop (quorvex::ThreadLoop or ThreadLoopForIO) for
// every round, its timers included, which outlive it (stress_loops.cpp).
template <typename Loop>
void StressLoopAndOutliveIt(const char* name, const Options& options, RoundContext& round);

// The pool, and the pool whose posts include stop requests
// (stress_pool.cpp).
bool StressPool(const Options& options, RoundContext& round);
bool StressPoolWithStops(const Options& options, RoundContext& round);

}  // namespace stress_round

#endif  // QUORVEX_STRESS_ROUND_H
