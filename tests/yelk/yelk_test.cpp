// yelk: threshold, formatting, sink installation (with and without a
// threshold of its own) and whole records under concurrency.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "yelk.h"

namespace {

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
    yelk_write(5, "M", "<%s|%d>", long_text.c_str(), 42);
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].message, "<" + long_text + "|42>");
}

#if defined(_WIN32)
// yelk.dll has an operator new of its own, which the test's failing
// allocations do not reach: there a long message is still formatted whole.
constexpr bool kYelkAllocationsCanFail = false;
#else
constexpr bool kYelkAllocationsCanFail = true;
#endif

// Records report failures, also that memory ran out: with every allocation
// of the writing thread failing, the default sink still writes each record
// as one line (short, near the fixed buffer's size and long), and a message
// that needs heap memory to be formatted arrives cut to the stack buffer.
TEST(Yelk, TheDefaultSinkWritesEveryRecordWithoutMemory) {
    constexpr size_t kStackText = 511;  // what a message keeps without heap memory
    const std::string near_buffer(kStackText - 1, 'n');
    const std::string long_text(5000, 'x');
    const std::string long_message = "<" + long_text + "|42>";
    testing::internal::CaptureStderr();
    int lengths[3];
    {
        qt::AllocFailGuard fail(0, 1 << 30);
        lengths[0] = yelk_write(5, "M", "<%s [%d]>", "failure", 7);
        lengths[1] = yelk_write(5, "M", "%s", near_buffer.c_str());
        lengths[2] = yelk_write(5, "M", "<%s|%d>", long_text.c_str(), 42);
    }
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "[5] M: <failure [7]>\n[5] M: " + near_buffer + "\n[5] M: " +
                           (kYelkAllocationsCanFail ? long_message.substr(0, kStackText) : long_message) + "\n");
    EXPECT_EQ(lengths[0], 13);
    EXPECT_EQ(lengths[1], int(near_buffer.size()));
    EXPECT_EQ(lengths[2], int(long_message.size()));
    // With memory, the long record is written whole, also beyond the sink's
    // fixed buffer.
    testing::internal::CaptureStderr();
    yelk_write(5, "M", "<%s|%d>", long_text.c_str(), 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[5] M: " + long_message + "\n");
}

// A sink that throws loses its record; yelk_write returns normally, and the
// next record reaches the sink.
TEST(Yelk, AnExceptionOfTheSinkEndsInYelkWrite) {
#if defined(_WIN32) && defined(__GNUC__) && defined(__i386__)
    // Each 32-bit MinGW module unwinds with its own copy of libgcc: an
    // exception of the program's sink cannot pass through yelk.dll's frames
    // to reach its catch (see yelk.h).
    GTEST_SKIP() << "exceptions do not cross yelk.dll on 32-bit MinGW";
#endif
    struct ThrowingSink {
        static void Receive(int, const char*, const char* message, void* user) {
            auto* self = static_cast<ThrowingSink*>(user);
            if (self->throws) {
                self->throws = false;
                throw std::runtime_error("sink");
            }
            self->messages.push_back(message);
        }
        bool throws = true;
        std::vector<std::string> messages;
    } sink;
    yelk_set_sink(&ThrowingSink::Receive, &sink);
    int first = -1;
    EXPECT_NO_THROW(first = yelk_write(5, "M", "lost %d", 1));
    EXPECT_EQ(first, 6);
    yelk_write(5, "M", "kept %d", 2);
    yelk_set_sink(nullptr, nullptr);
    EXPECT_EQ(sink.messages, std::vector<std::string>{"kept 2"});
}

TEST(Yelk, ConcurrentWritersNeverInterleaveRecords) {
    qt::LogCapture log;
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 500; ++i) yelk_write(5, "M", "%d:%d:%s", t, i, "payload-payload-payload");
        });
    }
    for (auto& w : writers) w.join();
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 4000u);
    for (const auto& r : records) {
        EXPECT_EQ(r.message.substr(r.message.size() - 23), "payload-payload-payload");
    }
}

// A sink that keeps the levels it received, for the threshold tests.
class LevelSink {
public:
    static void Receive(int level, const char*, const char*, void* user) {
        LevelSink* self = static_cast<LevelSink*>(user);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->levels_.push_back(level);
    }
    std::vector<int> Levels() {
        std::lock_guard<std::mutex> guard(mutex_);
        return levels_;
    }

private:
    std::mutex mutex_;
    std::vector<int> levels_;
};

// A record below the sink's threshold is dropped before formatting: its
// argument, which no formatting could read, is never touched, and
// yelk_write returns 0. A record at or above it reaches the sink whole.
TEST(Yelk, AnInstalledSinkReceivesTheRecordsFromItsThresholdOn) {
    const char* const unreadable = reinterpret_cast<const char*>(uintptr_t(1));
    struct Case {
        int threshold;
        std::vector<int> received;
    };
    const Case cases[] = {
        {INT_MIN, {0, 1, 2, 3, 4, 5, 6}},
        {0, {0, 1, 2, 3, 4, 5, 6}},
        {3, {3, 4, 5, 6}},
        {5, {5, 6}},
        {7, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold));
        LevelSink sink;
        yelk_set_sink_threshold(&LevelSink::Receive, &sink, c.threshold);
        for (int level = 0; level <= 6; ++level) {
            if (level < c.threshold) {
                EXPECT_EQ(yelk_write(level, "M", "<%s>", unreadable), 0);
            } else {
                EXPECT_EQ(yelk_write(level, "M", "<%d>", level), 3);
            }
        }
        yelk_set_sink(nullptr, nullptr);
        EXPECT_EQ(sink.Levels(), c.received);
    }
    // The default sink is back, with its own threshold of 4.
    EXPECT_EQ(yelk_write(3, "M", "<%s>", unreadable), 0);
}

// yelk_set_sink installs a sink without threshold, also over one installed
// with a threshold; a null sink restores the default whatever the threshold
// given.
TEST(Yelk, SetSinkClearsAThresholdAndANullSinkRestoresTheDefault) {
    LevelSink sink;
    yelk_set_sink_threshold(&LevelSink::Receive, &sink, 5);
    yelk_write(2, "M", "dropped");
    yelk_set_sink(&LevelSink::Receive, &sink);
    yelk_write(2, "M", "received");
    yelk_set_sink_threshold(nullptr, nullptr, INT_MIN);
    EXPECT_EQ(yelk_write(2, "M", "dropped by the default sink"), 0);
    EXPECT_EQ(sink.Levels(), std::vector<int>{2});
}

// Writers racing with threshold changes: once a change has returned, every
// record that reaches the sink obeys the new threshold.
TEST(Yelk, ThresholdChangesApplyToEveryLaterRecord) {
    LevelSink sink;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&stop] {
            while (!stop.load()) {
                yelk_write(1, "M", "low");
                yelk_write(5, "M", "high");
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        yelk_set_sink_threshold(&LevelSink::Receive, &sink, round % 2 == 0 ? 5 : INT_MIN);
    }
    yelk_set_sink_threshold(&LevelSink::Receive, &sink, 5);
    const size_t before = sink.Levels().size();
    const int written = yelk_write(1, "M", "low");
    stop = true;
    for (auto& w : writers) w.join();
    yelk_set_sink(nullptr, nullptr);
    const std::vector<int> levels = sink.Levels();
    EXPECT_EQ(written, 0);
    for (size_t i = before; i < levels.size(); ++i) EXPECT_EQ(levels[i], YELK_LEVEL_FAILURE) << "record " << i;
}

}  // namespace
