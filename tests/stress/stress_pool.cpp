// quorvex_stress on the pool: producers and a controller against a pool,
// with aborts, clears and Waitall, and a pool whose posts include the
// application's own stop requests.
#include "stress_round.h"

namespace stress_round {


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
        // Up to four workers take tasks side by side here, so no running order is promised and
        // Execute must skip the order book.
        round.check_order = false;
        pool.SetMaxThreadSize(1 + control_random() % 4);
        pool.Start();
        pace.posted = 0;
        pace.producers_done = 0;
        std::atomic<uint64_t> stops_posted{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                // The seed differs per round and producer, as in round 2 for producer 3, which
                // adds 2 * 131 + 3 = 265. The same options thus repeat each thread's choices,
                // though not how the threads interleave.
                std::mt19937 random(options.seed * 3000017u + uint32_t(r) * 131u + uint32_t(p));
                for (int i = 0; i < options.posts; ++i) {
                    const unsigned pick = random() % 1000;
                    if (pick < 3) {
                        // A stop request; with waiting, it returns once a worker took it.
                        stops_posted.fetch_add(1);
                        pool_posts.fetch_add(1, std::memory_order_relaxed);
                        pace.in_waiting_post.fetch_add(1);
                        // Of the three picks that reach this line only 0 waits. A null result is
                        // accepted from that one, while picks 1 and 2 must get a handle.
                        if (pool.PostTask(nullptr, pick == 0) == nullptr && pick != 0) Fail("a stop post returned no handle", 0);
                        pace.in_waiting_post.fetch_sub(1);
                    } else {
                        auto* task = new StressTask(&round, p, kPoolTask, i, 0, nullptr);
                        // Copied before the post, because a task deletes itself at the end of
                        // Execute and may be gone when PostTask returns.
                        const uint32_t id = task->id;
                        const bool wait = pick < 50;
                        pool_posts.fetch_add(1, std::memory_order_relaxed);
                        pace.in_waiting_post.fetch_add(wait ? 1 : 0);
                        void* result = pool.PostTask(task, wait);
                        pace.in_waiting_post.fetch_sub(wait ? 1 : 0);
                        // A waiting post must return null, and by then its task must have run or
                        // been destroyed. Either end will do, since a Waitall that clears may
                        // discard it.
                        if (wait && (result != nullptr || !round.ledger.Ended(id))) Fail("waiting post with stops", id);
                        if (!wait && result == nullptr) Fail("a pool post returned no handle", id);
                        // The result is ignored: a worker may already have taken the task, and the
                        // ledger accepts either outcome.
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
            // The phase is picked first and the argument of Waitall is derived from it, so what
            // the watchdog prints matches the call under way.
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
        // The loop above ends only when every producer has counted itself done, so no post can
        // arrive after the final Waitall and leave a task that never ended.
        for (std::thread& producer : producers) producer.join();
        pace.controller_phase = kPhFinal;
        in_waitall = true;
        pool.Waitall(true);
        in_waitall = false;
        pace.controller_phase = kPhVerify;
        uint64_t discarded = 0;
        const uint64_t runs = round.ledger.Verify("pool with stops", &discarded);
        // Tasks, stop requests, runs and discards are this round's, but pace lives across the
        // rounds, so the restarts are a running total.
        std::printf("pool with stops round %d: %u tasks, %llu stop requests: %llu ran, %llu discarded; %llu restarts\n",
                    r, round.ledger.next_id.load(), (unsigned long long)stops_posted.load(), (unsigned long long)runs,
                    (unsigned long long)discarded, (unsigned long long)pace.stops.load());
    }
    // ReportHang reads through this pointer, so it is cleared before the local pace goes away.
    watched = nullptr;
    // Failed checks don't show in the result; Fail counts them in failures.
    return true;
}

// Waitall, whose stop entries may fail to be allocated.
void WaitallWithFaults(quorvex::ThreadPool& pool, bool clear) {
    // The zone ends with this function, so a Start that the controller makes next is free of
    // injected failures.
    FaultZone zone;
    in_waitall = true;
    pool.Waitall(clear);
    in_waitall = false;
}

// Runs one pool through all rounds while eight producers post, abort and clear, and the calling
// thread acts as controller. Each round drains the pool and checks the ledger before the next one
// resets it.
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
    // These slots are not emptied between rounds, so a producer may also try a handle from an
    // earlier round.
    std::atomic<void*> shared_handles[kSharedHandles];
    for (auto& handle : shared_handles) handle.store(nullptr);

    for (int r = 0; r < options.rounds; ++r) {
        watched_round = r;
        // Rounds 0, 4, 8 and so on use a single worker so that posting order gets checked; the
        // others draw 1 to 6.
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
                // Advances only when a task is created, unlike i, and gives the order book the
                // strictly rising numbers it compares.
                int64_t sequence = 0;
                FaultZone zone;
                for (int i = 0; i < options.posts; ++i) {
                    const unsigned pick = random() % 1000;
                    // Both draws must hit, about one iteration in 8000. When the second misses,
                    // pick is 0 and the iteration goes on to the abort branch.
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
                        // A slot not yet filled yields null. The first call's result is only
                        // counted, so null is tried again here to check that it is refused.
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
                            // Deleting the refused task records it as destroyed; without that, its
                            // id would fail Verify as a task that never ended.
                            Refused(pool_refused, false, task);
                        }
                    } else {
                        void* handle = pool.PostTask(task, false);
                        if (TryPost(handle != nullptr)) {
                            // Slots follow i, so iteration 35 writes slot 3. Iterations that queue
                            // nothing leave their slot alone, which keeps older handles in play.
                            recent[i % 16] = handle;
                            shared_handles[random() % kSharedHandles].store(handle);
                        } else {
                            Refused(pool_refused, false, task);
                        }
                    }
                    // Clears and aborts skip this, so about 85 percent of iterations count. With
                    // 20000 each that is some 136000 of 160000, still above the controller's last
                    // target of at most 120000 + 10000.
                    Posted(pace);
                }
                pace.producers_done.fetch_add(1);
            });
        }
        ControlRound(pace, options.posts, control_random, [&](unsigned what) {
            // Held through the restart as well, so a producer's clear waits until Start has
            // returned.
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
        // Drains rather than discards, so what is still queued gets run. No lock is needed, as the
        // producers that could clear have been joined.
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

}  // namespace stress_round
