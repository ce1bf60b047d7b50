// oneTBB peer, pool workloads only (it has no single-threaded loop or timers):
// W4, and the hand-off workloads W2p, W3p, W8p (through TbbPool; W8p also
// the tbb_run way).
// W4 is measured in the two ways oneTBB offers for it; both have W worker
// threads running the tasks, and the main thread waits on the task_group
// inside the arena:
//  - lib "tbb": a task_arena of W slots, none reserved for application
//    threads; the producers stay outside it and hand each task in with
//    task_arena::enqueue of a task_group's deferred task (a shared FIFO).
//  - lib "tbb_run": the producers join an arena with W worker slots and one
//    reserved slot per producer (and one for the waiting main thread), and
//    spawn with task_group::run into their own deques; the W workers steal.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/version.h>

#include <memory>

#include "compare_common.h"

using compare::Task;
static const char* const kLib = "tbb";

namespace {

using SpinTask = compare::SpinTask<Task>;

// Runs n trivial tasks through the arena and waits: brings the arena's
// workers in before the timed region, as the other pools' threads are.
void WarmUp(tbb::task_arena& arena, tbb::task_group& tg, int n) {
    std::atomic<int> ran{0};
    for (int i = 0; i < n; ++i) arena.enqueue(tg.defer([&] { ran.fetch_add(1); }));
    arena.execute([&] { tg.wait(); });
    compare::Check(ran.load() == n, kLib, "warm-up count");
}

// The hand-off workloads' pool, the W4 "tbb" way: producers outside the arena
// enqueue a task_group's deferred task; DrainAndJoin waits on the group inside
// the arena (oneTBB's workers return to its own thread pool, not joined).
class TbbPool {
public:
    bool Start(int workers) {
        arena_ = std::make_unique<tbb::task_arena>(workers, 0);
        arena_->initialize();
        WarmUp(*arena_, tg_, workers * 4);
        return true;
    }
    void Post(Task* t) { arena_->enqueue(tg_.defer([t] { t->Execute(); })); }
    void DrainAndJoin() { arena_->execute([&] { tg_.wait(); }); }

private:
    std::unique_ptr<tbb::task_arena> arena_;
    tbb::task_group tg_;
};

// W8p the W4 "tbb_run" way: the producer enters an arena with slots reserved
// for it and for the waiting main thread, and spawns with task_group::run.
class TbbRunPool {
public:
    bool Start(int workers) {
        arena_ = std::make_unique<tbb::task_arena>(workers + 2, 2);
        arena_->initialize();
        std::atomic<int> ran{0};
        arena_->execute([&] {
            for (int i = 0; i < workers * 4; ++i) tg_.run([&] { ran.fetch_add(1); });
            tg_.wait();
        });
        compare::Check(ran.load() == workers * 4, "tbb_run", "warm-up count");
        return true;
    }
    void Post(Task* t) {
        arena_->execute([&] { tg_.run([t] { t->Execute(); }); });
    }
    void DrainAndJoin() { arena_->execute([&] { tg_.wait(); }); }

private:
    std::unique_ptr<tbb::task_arena> arena_;
    tbb::task_group tg_;
};

double W4(int workers, std::vector<std::vector<SpinTask>>& tasks) {
    tbb::task_arena arena(workers, 0);
    arena.initialize();
    tbb::task_group tg;
    WarmUp(arena, tg, workers * 4);
    return compare::PoolThroughput(
        kLib,
        [&](int p) {
            for (auto& t : tasks[p]) arena.enqueue(tg.defer([t = &t] { t->Execute(); }));
        },
        [&] { arena.execute([&] { tg.wait(); }); });
}

double W4Run(int workers, std::vector<std::vector<SpinTask>>& tasks) {
    const int reserved = compare::kProducers + 1;
    tbb::task_arena arena(workers + reserved, reserved);
    arena.initialize();
    tbb::task_group tg;
    std::atomic<int> ran{0};
    arena.execute([&] {
        for (int i = 0; i < workers * 4; ++i) tg.run([&] { ran.fetch_add(1); });
        tg.wait();
    });
    compare::Check(ran.load() == workers * 4, kLib, "warm-up count");
    return compare::PoolThroughput(
        "tbb_run",
        [&](int p) {
            arena.execute([&] {
                for (auto& t : tasks[p]) tg.run([t = &t] { t->Execute(); });
            });
        },
        [&] { arena.execute([&] { tg.wait(); }); });
}

}  // namespace

int main(int argc, char** argv) {
    compare::Selection sel(argc, argv);
    std::string version =
        std::string("oneTBB ") + TBB_VERSION_STRING + " (runtime " + TBB_runtime_version() + ")";
    compare::EmitVersion(kLib, version);
    compare::EmitVersion("tbb_run", version);
    // Let the arenas have 8 workers even on a machine with fewer cores, as the
    // other pools do (the default limit is one worker per core but one).
    int most = std::max<int>(std::thread::hardware_concurrency(), 8) + 1;
    tbb::global_control allow(tbb::global_control::max_allowed_parallelism, most);
    compare::EmitPoolWorkloads<Task>(sel, kLib, W4);
    if (sel.Has("W4")) compare::EmitPoolWorkload<Task>("tbb_run", W4Run);
    compare::EmitHandOffWorkloads<TbbPool, Task>(sel, kLib, compare::PostAndWait<Task>());
    if (sel.Has("W8p")) {
        TbbRunPool pool;
        if (compare::StartPool(pool, "tbb_run")) {
            compare::EmitTrickle<Task>("tbb_run", "W8p", [&](Task* t) { pool.Post(t); });
            pool.DrainAndJoin();
        }
    }
    if (sel.Has("W6")) {
        // A pool of 4 workers, brought in once, then left idle (no loop: oneTBB
        // has none).
        tbb::task_arena arena(compare::kIdlePoolWorkers, 0);
        arena.initialize();
        tbb::task_group tg;
        WarmUp(arena, tg, compare::kIdlePoolWorkers * 4);
        compare::EmitIdle(kLib, "pool4 (no loop)");
    }
    return 0;
}
