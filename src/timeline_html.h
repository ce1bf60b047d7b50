// The timeline as a page a browser opens without a network: one HTML file
// with its style sheet, its script and the trace itself inside. The page
// draws the trace on a canvas (one row per thread, tasks as bars, queue waits
// as thinner bars before them, I/O completions as ticks), zooms and pans, and
// shows a task's name, run time and wait on hover.
#ifndef QUORVEX_TIMELINE_HTML_H
#define QUORVEX_TIMELINE_HTML_H

#include <cstddef>
#include <cstdio>

namespace quorvex {
namespace timeline_detail {

// Writes the page for `json`, `length` bytes of Chrome trace-event JSON
// ({"traceEvents":[...]}), to `out`, then flushes `out`. The JSON is embedded
// with every '<', '>' and '&' written as a \u escape, which means the same
// inside a JSON string and outside one cannot occur in valid JSON: no event
// name can end the script that holds it or open markup. The page treats
// every name as text. False when a write or the flush fails; what was
// written up to then stays in `out`.
bool WriteTimelineHtml(std::FILE* out, const char* json, std::size_t length);

}  // namespace timeline_detail
}  // namespace quorvex

#endif  // QUORVEX_TIMELINE_HTML_H
