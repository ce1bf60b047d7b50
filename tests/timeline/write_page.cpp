// timeline_page TRACE.json PAGE.html: writes the timeline page of a trace
// file, as the library writes it for its own trace. Exit status 0 when the
// page was written, 1 when the trace could not be read or the page not
// written, 2 on a wrong command line.
#include <cstdio>
#include <vector>

#include "timeline_html.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TRACE.json PAGE.html\n", argv[0]);
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<char> json;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        json.insert(json.end(), buffer, buffer + got);
    }
    const bool read_failed = std::ferror(in) != 0;
    std::fclose(in);
    if (read_failed) {
        std::fprintf(stderr, "%s: read failed\n", argv[1]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    const bool written = quorvex::timeline_detail::WriteTimelineHtml(out, json.data(), json.size());
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "%s: write failed\n", argv[2]);
        return 1;
    }
    return 0;
}
