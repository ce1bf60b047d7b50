// A parallel word count with the callable layer (quorvex_fn.h): a pool counts
// the words of every header file under a directory, one job per file; a loop
// owns the totals and merges each file's counts on its own thread, so the
// totals need no lock; a repeating timer on that loop notices when every
// running job has been merged and stops itself. One subtree of the
// directory is cancelled right after it was submitted (each Cancel either
// stops its job for good or finds it started, and touches no other job); the
// pool is then stopped, started again, and the cancelled files are counted
// in a second round. The totals must match a sequential count.
//
//   wordcount [DIRECTORY]      (default /usr/include)
//
// Prints one fact per line and exits with status 0 when every fact holds.
#include <quorvex_fn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace fn = quorvex::fn;
namespace fs = std::filesystem;

namespace {

using Counts = std::unordered_map<std::string, long>;

bool IsHeader(const fs::path& path) {
    const std::string extension = path.extension().string();
    return extension == ".h" || extension == ".hpp" || extension == ".hh" || extension == ".hxx";
}

// Words are identifiers: a letter or underscore, then letters, digits, underscores.
Counts CountWords(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path.string());
    std::stringstream buffer;
    buffer << file.rdbuf();
    const std::string text = buffer.str();
    Counts counts;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalpha(c) || c == '_') {
            size_t end = i + 1;
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
                ++end;
            }
            ++counts[text.substr(i, end - i)];
            i = end;
        } else {
            ++i;
        }
    }
    return counts;
}

// The aggregator's state: touched only on its loop's thread.
struct Totals {
    Counts words;
    long merged_files = 0;
    long failed_files = 0;
    long expected_files = -1;  // set once the round's cancels are known
};

// Waits until the loop has merged `expected` files, with a repeating timer
// on the loop that checks the count and stops itself from its own callable.
void AwaitRound(quorvex::ThreadLoop& aggregator, Totals& totals, long expected) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    quorvex::LoopTimer* self = nullptr;
    quorvex::LoopTimer watcher = fn::MakeTimer(aggregator, [&] {
        if (totals.merged_files + totals.failed_files < totals.expected_files) return;
        self->Cancel();  // a repeating timer stopped from inside its callable
        done.set_value();
    });
    self = &watcher;
    fn::Call(aggregator, [&] { totals.expected_files = expected; });
    watcher.Arm(0, 5);
    finished.wait();
    watcher.Close();
}

// Submits one job per file. Each job counts on a pool worker and hands its
// counts to the aggregator loop, which merges them there.
std::vector<fn::Job<long>> SubmitAll(quorvex::ThreadPool& pool, quorvex::ThreadLoop& aggregator, Totals& totals,
                                     const std::vector<fs::path>& files) {
    std::vector<fn::Job<long>> jobs;
    jobs.reserve(files.size());
    for (const fs::path& file : files) {
        jobs.push_back(fn::Spawn(pool, [&aggregator, &totals, file] {
            Counts counts;
            try {
                counts = CountWords(file);
            } catch (...) {
                fn::Post(aggregator, [&totals] { ++totals.failed_files; });
                throw;  // into the job's future
            }
            long words = 0;
            for (const auto& entry : counts) words += entry.second;
            fn::Post(aggregator, [&totals, counts = std::move(counts)] {
                for (const auto& entry : counts) totals.words[entry.first] += entry.second;
                ++totals.merged_files;
            });
            return words;
        }));
    }
    return jobs;
}

bool Fact(const char* what, bool holds) {
    std::printf("wordcount: %s: %s\n", what, holds ? "yes" : "no");
    return holds;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/include");
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && IsHeader(it->path())) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "wordcount: no header files under %s\n", root.string().c_str());
        return 1;
    }

    // The subtree with the most files is the one to cancel.
    std::map<std::string, std::vector<fs::path>> subtrees;
    for (const fs::path& file : files) {
        const fs::path relative = file.lexically_relative(root);
        const std::string top = std::distance(relative.begin(), relative.end()) > 1 ? relative.begin()->string() : ".";
        subtrees[top].push_back(file);
    }
    auto cancelled_subtree = std::max_element(subtrees.begin(), subtrees.end(), [](const auto& a, const auto& b) {
        return a.second.size() < b.second.size();
    });
    std::vector<fs::path> ordered;  // the cancelled subtree last, so that much of it is still queued
    for (const auto& subtree : subtrees) {
        if (&subtree != &*cancelled_subtree) ordered.insert(ordered.end(), subtree.second.begin(), subtree.second.end());
    }
    ordered.insert(ordered.end(), cancelled_subtree->second.begin(), cancelled_subtree->second.end());
    const size_t first_cancelled = ordered.size() - cancelled_subtree->second.size();
    std::printf("wordcount: %zu header files in %zu subtrees\n", files.size(), subtrees.size());

    quorvex::ThreadLoop aggregator;
    quorvex::ThreadPool pool;
    Totals totals;
    if (!aggregator.Start()) return 1;
    pool.SetMaxThreadSize(4);
    if (!pool.Start()) return 1;

    // Round one: everything, then cancel the last subtree.
    std::vector<fn::Job<long>> jobs = SubmitAll(pool, aggregator, totals, ordered);
    std::vector<fs::path> again;
    for (size_t i = first_cancelled; i < jobs.size(); ++i) {
        if (jobs[i].Cancel()) again.push_back(ordered[i]);
    }
    std::printf("wordcount: cancelled subtree '%s': %zu of %zu jobs stopped before they started\n",
                cancelled_subtree->first.c_str(), again.size(), cancelled_subtree->second.size());
    AwaitRound(aggregator, totals, long(ordered.size() - again.size()));
    bool ok = true;
    long cancelled_seen = 0, words_one = 0;
    for (fn::Job<long>& job : jobs) {
        try {
            words_one += job.Get();
        } catch (const std::future_error&) {
            ++cancelled_seen;  // broken_promise: the job never ran
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "wordcount: %s\n", failure.what());
        }
    }
    ok &= Fact("every cancelled job reported that it never ran", cancelled_seen == long(again.size()));

    // Round two on a restarted pool: the cancelled files.
    pool.Waitall(false);
    if (!pool.Start()) return 1;
    std::vector<fn::Job<long>> second = SubmitAll(pool, aggregator, totals, again);
    AwaitRound(aggregator, totals, long(ordered.size()));
    long words_two = 0;
    for (fn::Job<long>& job : second) {
        try {
            words_two += job.Get();
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "wordcount: %s\n", failure.what());
        }
    }
    pool.Waitall(false);

    // The totals, fetched from the loop thread that owns them.
    const Counts counted = fn::Call(aggregator, [&totals] { return totals.words; });
    const long failed = fn::Call(aggregator, [&totals] { return totals.failed_files; });
    aggregator.Wait(false);

    Counts sequential;
    long sequential_failed = 0;
    for (const fs::path& file : files) {
        try {
            for (const auto& entry : CountWords(file)) sequential[entry.first] += entry.second;
        } catch (const std::exception&) {
            ++sequential_failed;
        }
    }
    long total_words = 0;
    for (const auto& entry : counted) total_words += entry.second;
    ok &= Fact("the pool counted every file once, over two rounds", words_one + words_two == total_words);
    ok &= Fact("totals match a sequential count", counted == sequential && failed == sequential_failed);

    std::vector<std::pair<std::string, long>> top(counted.begin(), counted.end());
    std::partial_sort(top.begin(), top.begin() + std::min<size_t>(5, top.size()), top.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second || (a.second == b.second && a.first < b.first); });
    std::printf("wordcount: %ld words, %zu distinct; most frequent:", total_words, counted.size());
    for (size_t i = 0; i < top.size() && i < 5; ++i) std::printf(" %s %ld", top[i].first.c_str(), top[i].second);
    std::printf("\n");
    return ok ? 0 : 1;
}
