/*
 * The timeline: what every loop thread and pool worker ran, and when, for a
 * viewer. While it is on, each such thread records into a bounded ring of
 * its own (allocated once per thread, at its first event; no lock and no
 * allocation per event): each task's start and duration, the time its entry
 * waited in the queue (from the post to the start), and each I/O completion
 * dispatched. When a ring is full the oldest events give way to the newest.
 *
 * Output: Chrome's trace-event JSON ({"traceEvents":[...]}, which Perfetto
 * and chrome://tracing open): one "M" thread_name record per thread (naming
 * the loop or pool worker), one "X" complete event per task with ts and dur
 * in microseconds and "args":{"wait_us":N}, one "i" instant event with
 * "cat":"io" per I/O completion; and a self-contained HTML page drawing the
 * same timeline.
 *
 * Task names: the label of a labelled post (fn::Post(loop, "parse", f) in
 * quorvex_fn.h), otherwise the task's type, demangled where the compiler's
 * runtime can (the Microsoft-ABI build names such a task "task").
 *
 * Switching on: the environment variable QUORVEX_TIMELINE=path, read once
 * when the first loop or pool starts (or at the first Start without a path,
 * if that comes first), turns it on with that path (an empty value leaves it
 * off): at Stop, or at the exit of the process, the JSON is written to path
 * and the HTML beside it (path with ".json" replaced by ".html", or ".html"
 * appended). Or call Start.
 *
 * Only tasks posted while the timeline is on carry a post time and a label:
 * a task queued before Start is recorded with a wait of 0 and its type as
 * its name. Failures never throw: a file that cannot be written makes the
 * call return false; a thread whose ring cannot be allocated records
 * nothing (DroppedThreads counts such threads).
 */
#ifndef QUORVEX_TIMELINE_H
#define QUORVEX_TIMELINE_H

#include <stddef.h>

#include "quorvex.h"

namespace quorvex {
namespace timeline {

/* The ring size of each thread when Start is given 0. */
enum { kDefaultEventsPerThread = 65536 };

/* Turns the timeline on, each thread keeping its newest events_per_thread
 * events (0: kDefaultEventsPerThread). A path makes Stop and the exit of the
 * process write the JSON there and the HTML beside it, as the environment
 * variable does. The events of an earlier Start are dropped. True when it is
 * on (also when it already was: the call then changes nothing). Any thread. */
QUORVEX_API bool Start(unsigned events_per_thread = 0, const char* path = 0);

/* Turns it off; the events recorded stay for WriteJson and WriteHtml until
 * the next Start. With a path (Start's or the environment's), writes both
 * files there. Any thread; events being recorded while it returns may still
 * land. */
QUORVEX_API void Stop();

/* True while it is on. Any thread. */
QUORVEX_API bool IsOn();

/* Writes the events recorded so far (while it is on, or since the last
 * Start) as trace-event JSON, or as the HTML page, to path. False when the
 * file cannot be written. Any thread, at any time. */
QUORVEX_API bool WriteJson(const char* path);
QUORVEX_API bool WriteHtml(const char* path);

/* Threads that recorded nothing because their ring could not be allocated,
 * since the last Start. */
QUORVEX_API unsigned DroppedThreads();

namespace detail {
/* The label of the calling thread's next post to a loop or pool (null: none);
 * quorvex_fn.h's labelled posts set it around their post. The label must
 * outlive the timeline's output: a string literal, say. */
QUORVEX_API void LabelNextPost(const char* label);
}  /* namespace detail */

}  /* namespace timeline */
}  /* namespace quorvex */

#endif /* QUORVEX_TIMELINE_H */
