// The timeline: labelled and typed tasks, waits, nesting, thread names, a
// ring that wraps, escaping, I/O completions, restarts and the failure paths.
// The JSON is read back with a small parser of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quorvex.h"
#include "quorvex_fn.h"
#include "quorvex_timeline.h"
#include "io_support.h"
#include "test_support.h"


namespace {

using quorvex::ThreadLoop;
using quorvex::ThreadLoopForIO;
using quorvex::ThreadPool;
namespace fn = quorvex::fn;
namespace timeline = quorvex::timeline;

// ---- a small JSON reader ---------------------------------------------------------

struct Json {
    // The default kNull is relied on twice: parsing "null" leaves a fresh value untouched, and the
    // shared value for a missing key reads as null.
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    const Json& operator[](const std::string& key) const {
        // One static null value stands in for every absent key, so chains such as
        // event["args"]["name"].text need no checks. An absent member therefore reads as an empty
        // text or the number 0. Use Has where that differs from a real 0.
        static const Json missing;
        auto found = members.find(key);
        return found == members.end() ? missing : found->second;
    }
    bool Has(const std::string& key) const { return members.count(key) != 0; }
};

class JsonReader {
public:
    // Only a reference is kept, so the text must outlive the reader.
    explicit JsonReader(const std::string& text) : text_(text) {}
    // False when the text is not one valid JSON value.
    bool Read(Json* out) {
        if (!Value(out)) return false;
        // Whitespace may follow the value, but other trailing characters make the whole text
        // invalid.
        Space();
        return at_ == text_.size();
    }

private:
    void Space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) ++at_;
    }
    // Leaves at_ unchanged on a mismatch, so Value can try the next word from the same place. Near
    // the end of the text compare sees a shorter piece, which is unequal, and nothing is read past
    // the end.
    bool Literal(const char* word) {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    // Picks the parser from the first character after whitespace and recurses through Array and
    // Object. Pass a fresh Json: strings and elements are appended to what it already holds.
    bool Value(Json* out) {
        Space();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') return Object(out);
        if (c == '[') return Array(out);
        if (c == '"') {
            out->kind = Json::kString;
            return String(&out->text);
        }
        if (Literal("true")) return out->kind = Json::kBool, out->boolean = true, true;
        if (Literal("false")) return out->kind = Json::kBool, true;
        if (Literal("null")) return true;
        const size_t start = at_;
        if (text_[at_] == '-') ++at_;
        // Gathers the characters a number may contain and leaves the conversion to strtod. For
        // "12.5e3," at_ stops on the comma and the number is 12500.
        while (at_ < text_.size() && (isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.' ||
                                      text_[at_] == 'e' || text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-')) {
            ++at_;
        }
        // Nothing was consumed, so this character starts no JSON value. This is also how the "]"
        // after a trailing comma, as in "[1,]", gets rejected.
        if (at_ == start) return false;
        out->kind = Json::kNumber;
        out->number = std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
        return true;
    }
    // Expects at_ on the opening quote and leaves it just after the closing one. The decoded bytes
    // are appended to out; a text that ends before the closing quote gives false.
    bool String(std::string* out) {
        ++at_;  // the quote
        while (at_ < text_.size()) {
            // The unsigned type matters for the control character test below: as a signed char, a
            // UTF-8 byte such as 0xC3 would be negative and be refused as a control character.
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // control characters must be escaped
            if (c != '\\') {
                out->push_back(char(c));
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'n': out->push_back('\n'); break;
            case 't': out->push_back('\t'); break;
            case 'r': out->push_back('\r'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'u': {
                // All four digits must be present before they are cut out and converted.
                if (at_ + 4 > text_.size()) return false;
                const unsigned code = unsigned(std::strtoul(text_.substr(at_, 4).c_str(), nullptr, 16));
                at_ += 4;
                // UTF-8 of the code point (no surrogates here).
                if (code < 0x80) {
                    out->push_back(char(code));
                } else if (code < 0x800) {
                    // Two bytes hold 11 bits. For 0xE9 the upper part is 3, giving 0xC3, and the
                    // lower six bits are 0x29, giving 0xA9.
                    out->push_back(char(0xC0 | (code >> 6)));
                    out->push_back(char(0x80 | (code & 0x3F)));
                } else {
                    // Three bytes hold 16 bits. 0xFFFD becomes 0xEF 0xBF 0xBD, the replacement
                    // that NamesAreEscaped looks for.
                    out->push_back(char(0xE0 | (code >> 12)));
                    out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
                    out->push_back(char(0x80 | (code & 0x3F)));
                }
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool Array(Json* out) {
        out->kind = Json::kArray;
        ++at_;
        Space();
        // The empty array is settled here, because the loop below demands a value before it
        // accepts a closing bracket.
        if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
        for (;;) {
            // The element is added first and then parsed in place. Nested parsing grows only the
            // element's own containers, so the pointer to back() stays valid during the call.
            out->items.emplace_back();
            if (!Value(&out->items.back())) return false;
            Space();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == ']') return ++at_, true;
            if (text_[at_++] != ',') return false;
        }
    }
    bool Object(Json* out) {
        out->kind = Json::kObject;
        ++at_;
        Space();
        if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
        for (;;) {
            Space();
            std::string key;
            // The order of the tests matters: String skips one character without looking at it, so
            // it may be called only on a quote. A trailing comma fails here too, since "}" is not
            // a quote.
            if (at_ >= text_.size() || text_[at_] != '"' || !String(&key)) return false;
            Space();
            if (at_ >= text_.size() || text_[at_++] != ':') return false;
            if (!Value(&out->members[key])) return false;
            Space();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == '}') return ++at_, true;
            if (text_[at_++] != ',') return false;
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

std::string TemporaryPath(const char* name) {
#if defined(_WIN32)
    char directory[MAX_PATH];
    // The directory comes back with its trailing backslash, so the name can be appended directly.
    GetTempPathA(MAX_PATH, directory);
    return std::string(directory) + name;
#else
    // The process id keeps test processes that run at the same time from sharing a file. A name
    // computed in another process is therefore a different file.
    return std::string("/tmp/") + std::to_string(getpid()) + "." + name;
#endif
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps the bytes as written. A file that cannot be opened yields an empty string,
    // which JsonReader refuses, so callers need no separate check.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The trace written by WriteJson, parsed; the threads by tid.
struct Trace {
    // Kept in the order of the file, which the tests rely on when they index the result of On.
    std::vector<Json> events;               // "X" and "i"
    std::map<int, std::string> thread_names;  // from the "M" records
    // The events on the thread whose name is `name`.
    std::vector<const Json*> On(const std::string& name) const {
        // The pointers refer into events, so they hold only while this Trace lives and its events
        // are not changed.
        std::vector<const Json*> found;
        for (const Json& event : events) {
            auto thread = thread_names.find(int(event["tid"].number));
            if (thread != thread_names.end() && thread->second == name) found.push_back(&event);
        }
        return found;
    }
    const Json* Named(const std::string& name) const {
        // Gives the first match in file order on whichever thread, or null when there is none.
        for (const Json& event : events) {
            if (event["name"].text == name) return &event;
        }
        return nullptr;
    }
};

::testing::AssertionResult ReadTrace(Trace* trace) {
    const std::string path = TemporaryPath("quorvex_timeline_test.json");
    if (!timeline::WriteJson(path.c_str())) return ::testing::AssertionFailure() << "WriteJson failed";
    const std::string text = ReadFile(path);
    // Removed before parsing, so a malformed trace leaves no file behind; the failure message
    // carries the text instead.
    std::remove(path.c_str());
    Json root;
    if (!JsonReader(text).Read(&root)) return ::testing::AssertionFailure() << "not JSON:\n" << text;
    if (root["traceEvents"].kind != Json::kArray) return ::testing::AssertionFailure() << "no traceEvents";
    for (const Json& event : root["traceEvents"].items) {
        const std::string& phase = event["ph"].text;
        if (phase == "M") {
            // Metadata records of other kinds are skipped without an error.
            if (event["name"].text == "thread_name") {
                trace->thread_names[int(event["tid"].number)] = event["args"]["name"].text;
            }
            continue;
        }
        if (phase != "X" && phase != "i") return ::testing::AssertionFailure() << "phase " << phase;
        // Has is needed beside the range test, because a missing "ts" would read as 0 and pass.
        if (!event.Has("ts") || event["ts"].number < 0) return ::testing::AssertionFailure() << "no ts";
        // Only "X" events span time, so only they must carry a duration and a queue wait. Instant
        // "i" events need just their "ts".
        if (phase == "X" && (!event.Has("dur") || event["dur"].number < 0 || !event["args"].Has("wait_us") ||
                             event["args"]["wait_us"].number < 0)) {
            return ::testing::AssertionFailure() << "a task without dur or wait: " << event["name"].text;
        }
        trace->events.push_back(event);
    }
    // A second pass, so that a thread's name record may come before or after its events in the
    // file.
    for (const Json& event : trace->events) {
        if (trace->thread_names.count(int(event["tid"].number)) == 0) {
            return ::testing::AssertionFailure() << "an event on an unnamed thread";
        }
    }
    return ::testing::AssertionSuccess();
}

// Posted without a label, so that its event has to fall back on the type's name. It deletes itself
// at the end of Execute, so it must be created with new and not touched after posting.
class NamedTask : public quorvex::Task {
public:
    explicit NamedTask(qt::Latch* ran) : ran_(ran) {}
    void Execute() override {
        ran_->CountDown();
        delete this;
    }

private:
    qt::Latch* ran_;
};

// The names the loop and pool threads get: "<kind> <number>[ worker <n>]".
std::string ThreadOf(const Trace& trace, const std::string& prefix) {
    for (const auto& thread : trace.thread_names) {
        // Callers pass the prefix with its trailing space: "ThreadLoop " does not match
        // "ThreadLoopForIO 1", which "ThreadLoop" would. With several matches the lowest tid wins,
        // and no match gives an empty string.
        if (thread.second.compare(0, prefix.size(), prefix) == 0) return thread.second;
    }
    return std::string();
}

constexpr int kBlockMs = 40;

TEST(TimelineTest, RecordsLabelledAndTypedTasksWithWaitsOnNamedThreads) {
    ASSERT_TRUE(timeline::Start());
    EXPECT_TRUE(timeline::IsOn());
    {
        ThreadLoop loop;
        ThreadPool pool;
        // With a single worker the pool's event can only be on the thread named " worker 1".
        pool.SetMaxThreadSize(1);
        ASSERT_TRUE(loop.Start());
        ASSERT_TRUE(pool.Start());
        // One count for each of the four tasks: "blocker", "behind", the NamedTask and "crunch".
        qt::Latch ran(4);
        qt::Gate never;
        // "blocker" holds the loop for kBlockMs; "behind", posted before it
        // starts, waits in the queue at least that long.
        qt::Gate started;
        fn::Post(loop, "blocker", [&] {
            started.Open();
            // Nobody opens this gate, so the wait must time out and return false. It serves as a
            // sleep of at least kBlockMs.
            EXPECT_FALSE(never.WaitFor(std::chrono::milliseconds(kBlockMs)));
            ran.CountDown();
        });
        fn::Post(loop, "behind", [&] { ran.CountDown(); });
        loop.PostTask(new NamedTask(&ran), false);
        fn::Post(pool, "crunch", [&] { ran.CountDown(); });
        ran.Wait();
        // The latch opens inside the last body, before that task has returned and its duration is
        // known. Waiting for the loop and the pool before Stop lets those events be recorded
        // first.
        loop.Wait(false);
        pool.Waitall(false);
    }
    timeline::Stop();
    EXPECT_FALSE(timeline::IsOn());
    Trace trace;
    ASSERT_TRUE(ReadTrace(&trace));
    const std::string loop_thread = ThreadOf(trace, "ThreadLoop ");
    const std::string pool_thread = ThreadOf(trace, "ThreadPool ");
    ASSERT_FALSE(loop_thread.empty());
    // An empty name fails here as well, since the search then finds nothing.
    ASSERT_NE(pool_thread.find(" worker 1"), std::string::npos);
    const std::vector<const Json*> on_loop = trace.On(loop_thread);
    ASSERT_EQ(on_loop.size(), 3u);
    EXPECT_EQ((*on_loop[0])["name"].text, "blocker");
    EXPECT_EQ((*on_loop[1])["name"].text, "behind");
    // Unlabelled: the task's type.
    EXPECT_NE((*on_loop[2])["name"].text.find("NamedTask"), std::string::npos) << (*on_loop[2])["name"].text;
    const Json& blocker = *on_loop[0];
    const Json& behind = *on_loop[1];
    // The timeline's times come from the tick clock, whose rate is measured
    // against the microsecond clock over 2 ms: true to a few parts in ten
    // thousand, so a bound on a 40 ms duration allows 0.2% below it.
    const double at_least_us = kBlockMs * 1000.0 * 0.998;
    EXPECT_GE(blocker["dur"].number, at_least_us);
    // 30 seconds in microseconds, wide enough for a slow machine.
    EXPECT_LE(blocker["dur"].number, 30e6);
    // One after the other on one thread: the second starts when the first
    // ended. Compared in the file's own unit, whole nanoseconds: a sum of two
    // doubles may round above a start that is exactly the first's end.
    const auto ns = [](double us) { return std::llround(us * 1000.0); };
    EXPECT_GE(ns(behind["ts"].number), ns(blocker["ts"].number) + ns(blocker["dur"].number));
    EXPECT_GE(behind["args"]["wait_us"].number, at_least_us);
    const std::vector<const Json*> on_pool = trace.On(pool_thread);
    ASSERT_EQ(on_pool.size(), 1u);
    EXPECT_EQ((*on_pool[0])["name"].text, "crunch");
    EXPECT_EQ((*on_pool[0])["cat"].text, "task");
}

TEST(TimelineTest, AFullRingKeepsTheNewestEvents) {
    // Static strings stay valid until the trace is written, long after the posts.
    static const char* const kLabels[] = {"t0",  "t1",  "t2",  "t3",  "t4",  "t5",  "t6",  "t7",  "t8",  "t9",
                                          "t10", "t11", "t12", "t13", "t14", "t15", "t16", "t17", "t18", "t19"};
    ASSERT_TRUE(timeline::Start(8));
    {
        ThreadLoop loop;
        ASSERT_TRUE(loop.Start());
        qt::Latch ran(20);
        for (const char* label : kLabels) fn::Post(loop, label, [&ran] { ran.CountDown(); });
        ran.Wait();
        loop.Wait(false);
    }
    timeline::Stop();
    Trace trace;
    ASSERT_TRUE(ReadTrace(&trace));
    const std::vector<const Json*> on_loop = trace.On(ThreadOf(trace, "ThreadLoop "));
    // 20 tasks went through a ring of 8 on one thread, so the first 12 are overwritten. What is
    // left runs from kLabels[12], "t12", to kLabels[19], "t19".
    ASSERT_EQ(on_loop.size(), 8u);
    for (size_t i = 0; i < on_loop.size(); ++i) EXPECT_EQ((*on_loop[i])["name"].text, kLabels[12 + i]);
}

TEST(TimelineTest, NamesAreEscaped) {
    struct Case {
        const char* label;
        const char* read_back;
    };
    static const Case kCases[] = {
        {"quote \" and backslash \\", "quote \" and backslash \\"},
        {"line\nbreak\ttab\x01", "line\nbreak\ttab\x01"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},         // valid UTF-8 stays
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},  // replaced by U+FFFD
        {"</script>", "</script>"},
    };
    ASSERT_TRUE(timeline::Start());
    {
        ThreadLoop loop;
        ASSERT_TRUE(loop.Start());
        qt::Latch ran(int(sizeof kCases / sizeof kCases[0]));
        for (const Case& c : kCases) fn::Post(loop, c.label, [&ran] { ran.CountDown(); });
        ran.Wait();
        loop.Wait(false);
    }
    timeline::Stop();
    Trace trace;
    ASSERT_TRUE(ReadTrace(&trace));
    // JsonReader has already undone the escapes, so the comparison is with the decoded name and
    // does not depend on which escape the writer chose.
    for (const Case& c : kCases) EXPECT_NE(trace.Named(c.read_back), nullptr) << c.read_back;
    // The HTML page embeds the same JSON without ending its script early.
    const std::string path = TemporaryPath("quorvex_timeline_test.html");
    ASSERT_TRUE(timeline::WriteHtml(path.c_str()));
    const std::string html = ReadFile(path);
    std::remove(path.c_str());
    // 15 is the length of the doctype literal. An empty file compares unequal and fails the check.
    EXPECT_EQ(html.compare(0, 15, "<!DOCTYPE html>"), 0);
    EXPECT_EQ(html.find("</script>\"}"), std::string::npos);
}

TEST(TimelineTest, ARestartDropsTheEarlierEventsAndOffRecordsNothing) {
    // The loop starts before the timeline and lives through both recordings, so one thread has to
    // cope with on, off and on again.
    ThreadLoop loop;
    ASSERT_TRUE(loop.Start());
    // Returns only after the body has run, which keeps the captured latch alive long enough. The
    // task itself may still be finishing at that moment.
    auto run = [&loop](const char* label) {
        qt::Latch ran(1);
        fn::Post(loop, label, [&ran] { ran.CountDown(); });
        ran.Wait();
    };
    ASSERT_TRUE(timeline::Start());
    run("first");
    // The event of "first" may or may not have been recorded by now; after the restart below it
    // must be absent in both cases.
    timeline::Stop();
    run("while off");
    ASSERT_TRUE(timeline::Start());
    EXPECT_TRUE(timeline::Start());  // already on: nothing changes
    run("second");
    // "second" must be in the trace, so its task has to end completely before Stop.
    loop.Wait(false);
    timeline::Stop();
    Trace trace;
    ASSERT_TRUE(ReadTrace(&trace));
    EXPECT_EQ(trace.Named("first"), nullptr);
    EXPECT_EQ(trace.Named("while off"), nullptr);
    EXPECT_NE(trace.Named("second"), nullptr);
    // The events stay readable after Stop, until the next Start.
    Trace again;
    // Writes and parses the file a second time; equal counts show that writing does not use up the
    // events.
    ASSERT_TRUE(ReadTrace(&again));
    EXPECT_EQ(again.events.size(), trace.events.size());
}

#if GTEST_HAS_DEATH_TEST
// With a path, the exit of the process writes both files when nobody stopped
// the timeline.
TEST(TimelineTest, TheExitOfTheProcessWritesToTheStartsPath) {
    const std::string json = TemporaryPath("quorvex_timeline_exit.json");
    // Start is given only the JSON path. The page is expected beside it, with the same stem and
    // the ending .html.
    const std::string html = TemporaryPath("quorvex_timeline_exit.html");
    // Leftovers are removed first, so files found afterwards come from the child process.
    std::remove(json.c_str());
    std::remove(html.c_str());
    // The block runs in a child process. It leaves through std::exit, which runs the registered
    // exit handlers, and never calls Stop.
    EXPECT_EXIT(
        {
            timeline::Start(0, json.c_str());
            ThreadLoop loop;
            loop.Start();
            qt::Latch ran(1);
            fn::Post(loop, "before exit", [&ran] { ran.CountDown(); });
            ran.Wait();
            loop.Wait(false);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The child's events are gone with its memory, so its file is parsed directly. ReadTrace would
    // write a new trace from this process instead.
    Json root;
    const std::string text = ReadFile(json);
    ASSERT_TRUE(JsonReader(text).Read(&root)) << text;
    bool found = false;
    for (const Json& event : root["traceEvents"].items) found = found || event["name"].text == "before exit";
    EXPECT_TRUE(found);
    EXPECT_EQ(ReadFile(html).compare(0, 15, "<!DOCTYPE html>"), 0);
    std::remove(json.c_str());
    std::remove(html.c_str());
}
#endif

TEST(TimelineTest, AFileThatCannotBeWrittenGivesFalse) {
    // The parent directory does not exist, so the file cannot be created. A null path has to
    // report the same false.
    const char* path = "/nonexistent-quorvex-directory/timeline.json";
    EXPECT_FALSE(timeline::WriteJson(path));
    EXPECT_FALSE(timeline::WriteHtml(path));
    EXPECT_FALSE(timeline::WriteJson(""));
    EXPECT_FALSE(timeline::WriteJson(nullptr));
}

// A thread whose ring cannot be allocated records nothing and retries not.
TEST(TimelineTest, AThreadWithoutItsRingRecordsNothing) {
    // A ring size no earlier test used: no ring left by an ended thread fits.
    ASSERT_TRUE(timeline::Start(1u << 11));
    {
        ThreadLoop loop;
        ASSERT_TRUE(loop.Start());
        qt::Latch ran(1);
        int failed = -1;
        // Armed on the loop thread: its first event allocates the ring.
        fn::Post(loop, "arms", [] { qt::FailAllocations(0, 2); });
        // By the time this body runs, the event of "arms" has already needed the ring and met the
        // failure. The body then ends the injection and keeps the number of failed allocations.
        fn::Post(loop, "after", [&] {
            failed = qt::StopFailingAllocations();
            ran.CountDown();
        });
        // Runs with allocation working again, so its absence from the trace shows that the thread
        // does not try a second time. The latch does not count it; loop.Wait sees it through.
        fn::Post(loop, "later", [] {});
        ran.Wait();
        loop.Wait(false);
        // Written on the loop thread before CountDown and read after the latch's Wait, so the
        // plain int needs no further locking.
        EXPECT_GE(failed, 1);
    }
    // Counts threads and not events: three tasks went unrecorded, but on one thread.
    EXPECT_EQ(timeline::DroppedThreads(), 1u);
    timeline::Stop();
    Trace trace;
    ASSERT_TRUE(ReadTrace(&trace));
    EXPECT_EQ(trace.Named("arms"), nullptr);
    EXPECT_EQ(trace.Named("after"), nullptr);
    EXPECT_EQ(trace.Named("later"), nullptr);
    // The thread must not appear in the name records either.
    EXPECT_TRUE(ThreadOf(trace, "ThreadLoop ").empty());
}

using qt::TemporaryFile;
using CountingHandler = qt::CountingIOHandler;

TEST(TimelineTest, RecordsIOCompletionsAsInstantEvents) {
    ASSERT_TRUE(timeline::Start());
    {
        ThreadLoopForIO loop;
        ASSERT_TRUE(loop.Start());
        void* file = TemporaryFile();
        ASSERT_NE(file, nullptr);
        qt::Latch completed(2);
        CountingHandler handler(&completed);
        ThreadLoopForIO::IOContext context;
        context.handler = &handler;
        loop.RegisterIOHandle(file, &context);
        quorvex::Overlapped writes[2] = {};
        // Places the second write right behind the five bytes of the first, so the two ranges do
        // not overlap whichever completes first.
        writes[1].Offset = 5;
        ASSERT_EQ(quorvex::io::StartWrite(file, "hello", 5, &writes[0]), 0u);
        ASSERT_EQ(quorvex::io::StartWrite(file, "world", 5, &writes[1]), 0u);
        // The handler, the context and both Overlapped records are on this stack, so the block
        // must not end before both completions have arrived.
        completed.Wait();
        // The loop is declared before the handler and the context and so is destroyed after them;
        // waiting here finishes its work while they still exist.
        loop.Wait(false);
        quorvex::io::Close(file);
    }
    timeline::Stop();
    Trace trace;
    ASSERT_TRUE(ReadTrace(&trace));
    const std::string io_thread = ThreadOf(trace, "ThreadLoopForIO ");
    ASSERT_FALSE(io_thread.empty());
    int completions = 0;
    for (const Json* event : trace.On(io_thread)) {
        // Tasks on this thread would be "X" events; only the instant ones are completions.
        if (event->operator[]("ph").text != "i") continue;
        EXPECT_EQ((*event)["cat"].text, "io");
        // Both writes are five bytes long, so the order of completion does not matter.
        EXPECT_EQ((*event)["args"]["bytes"].number, 5);
        EXPECT_EQ((*event)["args"]["error"].number, 0);
        ++completions;
    }
    EXPECT_EQ(completions, 2);
}

}  // namespace
