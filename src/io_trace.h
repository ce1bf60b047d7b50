// The switch of the I/O loop's trace line: whether a wake-up request that
// finds one already pending writes "CLoopPumpForIO return \r\n" to standard
// output. On unless the environment says QUORVEX_IO_TRACE=0 (read once) or
// the application called quorvex::SetIOTraceLine(false).
#ifndef QUORVEX_IO_TRACE_H
#define QUORVEX_IO_TRACE_H

namespace quorvex {

// True when the trace line is to be written. Any thread; one atomic load
// once the environment has been read.
bool IOTraceLineEnabled();

}  // namespace quorvex

#endif  // QUORVEX_IO_TRACE_H
