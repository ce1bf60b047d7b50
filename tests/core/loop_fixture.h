// The fixture of the ThreadLoop suites: a loop, counted tasks (every task
// must have ended, run or destroyed unrun, when the test ends), a sequence
// that tasks append to, and tasks that block the loop thread.
#ifndef QUORVEX_TESTS_LOOP_FIXTURE_H
#define QUORVEX_TESTS_LOOP_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "quorvex.h"
#include "test_support.h"

namespace loop_fixture {

class LoopFixture : public ::testing::Test {
protected:
    void TearDown() override {
        loop.reset();
        EXPECT_TRUE(counters.AllEnded()) << "created " << counters.created << ", executed " << counters.executed
                                         << ", destroyed " << counters.destroyed << ", unrun "
                                         << counters.destroyed_unrun;
    }

    qt::FnTask* Task(std::function<void()> body = nullptr) { return new qt::FnTask(&counters, std::move(body)); }
    qt::FnTask* Appender(int value) {
        return Task([this, value] { sequence.Add(value); });
    }
    // Holds the loop thread until `release` opens; `entered` opens when it runs.
    qt::FnTask* Blocker(qt::Gate* entered, qt::Gate* release) {
        return Task([entered, release] {
            if (entered != nullptr) entered->Open();
            release->Wait();
        });
    }
    std::vector<int> Range(int from, int to) {
        std::vector<int> values;
        for (int i = from; i < to; ++i) values.push_back(i);
        return values;
    }

    qt::TaskCounters counters;
    qt::Sequence sequence;
    std::unique_ptr<quorvex::ThreadLoop> loop{new quorvex::ThreadLoop};
};

}  // namespace loop_fixture

#endif  // QUORVEX_TESTS_LOOP_FIXTURE_H
