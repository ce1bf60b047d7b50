// The I/O loop's trace line on standard output: on by default, off through
// QUORVEX_IO_TRACE=0 (read once), and switched for the whole process by
// SetIOTraceLine whatever the environment said. The build runs this binary
// once per environment of a table and names in QUORVEX_TEST_TRACE_AT_START
// ("on" or "off") what the environment must have chosen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quorvex.h"
#include "test_support.h"

namespace {

const char kWakeTrace[] = "CLoopPumpForIO return \r\n";
constexpr int kBurst = 5;

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Posts a burst of kBurst tasks to an I/O loop kept busy by a blocked task,
// and returns how many trace lines the burst wrote. Every post after the
// first finds the wake-up pending; the first may find it pending too. All
// tasks run whether or not the line is written.
size_t TraceLinesOfABurst() {
    qt::TaskCounters counters;
    quorvex::ThreadLoopForIO loop;
    EXPECT_TRUE(loop.Start());
    qt::Gate entered, release;
    loop.PostTask(new qt::FnTask(&counters, [&] {
                      entered.Open();
                      release.Wait();
                  }),
                  false);
    entered.Wait();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    for (int i = 0; i < kBurst; ++i) loop.PostTask(new qt::FnTask(&counters), false);
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    release.Open();
    loop.Wait(false);
    EXPECT_EQ(counters.executed, kBurst + 1);
    EXPECT_TRUE(counters.AllEnded());
    return CountOf(printed, kWakeTrace);
}

class IOTraceLineTest : public ::testing::Test {
protected:
    // The first burst of the process, before any SetIOTraceLine: it shows
    // what the environment chose, whichever test runs first.
    static void SetUpTestSuite() { lines_at_start_ = TraceLinesOfABurst(); }
    static size_t lines_at_start_;
};
size_t IOTraceLineTest::lines_at_start_ = 0;

TEST_F(IOTraceLineTest, EnvironmentChoosesTheStateAtStart) {
    const char* expected = std::getenv("QUORVEX_TEST_TRACE_AT_START");
    ASSERT_NE(expected, nullptr) << "the build names the expected state";
    if (std::strcmp(expected, "on") == 0) {
        EXPECT_GE(lines_at_start_, size_t(kBurst - 1));
        EXPECT_LE(lines_at_start_, size_t(kBurst));
    } else {
        EXPECT_EQ(lines_at_start_, 0u);
    }
}

// Each call holds for the lines written after it, over what the
// environment said and over the previous call.
TEST_F(IOTraceLineTest, SetIOTraceLineSwitchesEveryLoopOfTheProcess) {
    for (bool enabled : {false, true, true, false, true}) {
        SCOPED_TRACE(enabled ? "on" : "off");
        quorvex::SetIOTraceLine(enabled);
        const size_t lines = TraceLinesOfABurst();
        if (enabled) {
            EXPECT_GE(lines, size_t(kBurst - 1));
            EXPECT_LE(lines, size_t(kBurst));
        } else {
            EXPECT_EQ(lines, 0u);
        }
    }
}

}  // namespace
