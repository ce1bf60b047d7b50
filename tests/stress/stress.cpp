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
#include "stress_round.h"

using namespace stress_round;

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
