// A minimal page: the JSON embedded in a script element, and a list of the
// threads and their event counts drawn from it.
#include "timeline_html.h"

#include <cstring>

namespace quorvex {
namespace timeline_detail {

namespace {

bool Put(std::FILE* out, const char* text, std::size_t length) {
    return length == 0 || std::fwrite(text, 1, length, out) == length;
}

bool Put(std::FILE* out, const char* text) { return Put(out, text, std::strlen(text)); }

}  // namespace

bool WriteTimelineHtml(std::FILE* out, const char* json, std::size_t length) {
    if (out == nullptr || (json == nullptr && length != 0)) return false;
    bool ok = Put(out,
                  "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>quorvex timeline</title></head>\n"
                  "<body><pre id=\"out\"></pre>\n<script type=\"application/json\" id=\"trace\">");
    // "</" would end the script element: JSON lets "\/" stand for "/".
    std::size_t from = 0;
    for (std::size_t i = 0; ok && i + 1 < length; ++i) {
        if (json[i] == '<' && json[i + 1] == '/') {
            ok = Put(out, json + from, i + 1 - from) && Put(out, "\\");
            from = i + 1;
        }
    }
    ok = ok && Put(out, json + from, length - from);
    ok = ok && Put(out,
                   "</script>\n<script>\n"
                   "var t = JSON.parse(document.getElementById('trace').textContent).traceEvents;\n"
                   "var names = {}, counts = {};\n"
                   "t.forEach(function (e) {\n"
                   "  if (e.ph === 'M') names[e.tid] = e.args.name; else counts[e.tid] = (counts[e.tid] || 0) + 1;\n"
                   "});\n"
                   "var lines = [];\n"
                   "for (var k in names) lines.push(names[k] + ': ' + (counts[k] || 0) + ' events');\n"
                   "document.getElementById('out').textContent = lines.join('\\n');\n"
                   "</script></body></html>\n");
    return ok;
}

}  // namespace timeline_detail
}  // namespace quorvex
