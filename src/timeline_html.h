// The timeline's self-contained HTML page.
#ifndef QUORVEX_TIMELINE_HTML_H
#define QUORVEX_TIMELINE_HTML_H

#include <cstddef>
#include <cstdio>

namespace quorvex {
namespace timeline_detail {

// Writes a page that embeds the trace-event JSON (length bytes at json) and
// draws it without any other file or network access. False when a write fails.
bool WriteTimelineHtml(std::FILE* out, const char* json, std::size_t length);

}  // namespace timeline_detail
}  // namespace quorvex

#endif  // QUORVEX_TIMELINE_HTML_H
