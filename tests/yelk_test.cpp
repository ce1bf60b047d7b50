// yelk: threshold, formatting, sink installation and whole records under
// concurrency.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_support.h"
#include "yelk.h"

namespace {

// Level 2 is under the threshold of 4, so yelk_write returns 0 before it formats; level 5 passes
// and returns the message length, 13 for "<failure [7]>".
TEST(Yelk, RecordsBelowTheDefaultThresholdAreDropped) {
    // YELK_LEVEL is not set for the suite: the default threshold is 4.
    EXPECT_EQ(yelk_write(2, "THREAD", "<%s>", "trace"), 0);
    testing::internal::CaptureStderr();
    EXPECT_GT(yelk_write(5, "THREAD", "<%s [%d]>", "failure", 7), 0);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("THREAD"), std::string::npos);
    EXPECT_NE(written.find("<failure [7]>\n"), std::string::npos);
}

TEST(Yelk, AnInstalledSinkReceivesEveryLevelAndNullRestoresTheDefault) {
    {
        // The capture must end with this block: the level 2 write after it returns 0 only once the
        // default sink and its threshold are back.
        qt::LogCapture log;
        yelk_write(1, "M", "one %d", 1);
        yelk_write(5, "M", "five");
        const auto records = log.Records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, 1);
        EXPECT_EQ(records[0].module, "M");
        EXPECT_EQ(records[0].message, "one 1");
        EXPECT_EQ(records[1].message, "five");
    }
    EXPECT_EQ(yelk_write(2, "M", "dropped again"), 0);
}

TEST(Yelk, LongMessagesAreFormattedWhole) {
    qt::LogCapture log;
    const std::string long_text(5000, 'x');
    // The message has 5005 characters, too many for yelk_write's 512-byte stack buffer, so this
    // covers the second formatting pass into heap memory.
    yelk_write(5, "M", "<%s|%d>", long_text.c_str(), 42);
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].message, "<" + long_text + "|42>");
}

TEST(Yelk, ConcurrentWritersNeverInterleaveRecords) {
    qt::LogCapture log;
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 500; ++i) yelk_write(5, "M", "%d:%d:%s", t, i, "payload-payload-payload");
        });
    }
    // Joining first makes the count final: 8 threads with 500 records each give 4000.
    for (auto& w : writers) w.join();
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 4000u);
    for (const auto& r : records) {
        // The payload is 23 characters long; on a shorter message the subtraction would wrap and
        // substr would throw std::out_of_range.
        EXPECT_EQ(r.message.substr(r.message.size() - 23), "payload-payload-payload");
    }
}

}  // namespace
