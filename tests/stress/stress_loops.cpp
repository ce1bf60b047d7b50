// quorvex_stress on the loops: producers and a controller against one loop
// of each kind, and timers armed, re-armed, cancelled, closed and recreated
// meanwhile, some of them outliving their loop.
#include "stress_round.h"

namespace stress_round {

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

template void StressLoopAndOutliveIt<quorvex::ThreadLoop>(const char*, const Options&, RoundContext&);
template void StressLoopAndOutliveIt<quorvex::ThreadLoopForIO>(const char*, const Options&, RoundContext&);

}  // namespace stress_round
