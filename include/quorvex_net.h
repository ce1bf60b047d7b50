/*
 * quorvex net: TCP listeners, connections and connects on a ThreadLoopForIO,
 * built on the overlapped calls of quorvex_io.h (which stay available
 * underneath for those who want them).
 *
 *   quorvex::ThreadLoopForIO loop;
 *   loop.Start();
 *   quorvex::net::TcpService tcp(loop);
 *   quorvex::net::Stream::ReadHandler echo = [](quorvex::net::Stream& s, const char* data, size_t size) {
 *       s.Write(data, size);
 *       // Writes queue without limit: a peer that sends and does not read
 *       // is slowed down by pausing until its answers have left.
 *       if (s.QueuedBytes() > (1 << 20)) s.PauseReading();
 *   };
 *   tcp.Listen({"127.0.0.1", 8080}, [echo](quorvex::net::Stream& stream) {
 *       stream.OnDrain([echo](quorvex::net::Stream& s) { s.Read(echo); });
 *       stream.Read(echo);
 *   });
 *   ...
 *   tcp.Shutdown();                                    // before loop.Wait
 *   loop.Wait(false);
 *
 * To stop from inside, say on a "SHUTDOWN" command read on the loop thread,
 * use the graceful stop, which returns at once and tells when all is closed:
 *
 *   s.Write("BYE\n");
 *   tcp.Drain([&] { all_closed.set_value(); });        // any thread
 *
 * Threads. Every callback runs on the loop thread, one at a time, like the
 * loop's tasks. Stream and Listener calls are made on the loop thread (from
 * a callback or a task posted to the loop); TcpService's calls may come
 * from any thread, within the limits its comment names.
 *
 * Ownership. The service owns every listener and stream it creates. A
 * stream lives until its close callback has returned (a stream that a
 * failed Connect never handed out ends with the connect callback); a
 * listener until the pass after Listener::Close. The user never deletes them.
 *
 * Errors are values: an Error names the failed operation and carries the
 * platform's code (errno on Linux, a Win32/WSA code on Windows), with Text()
 * for people; io::error in quorvex_io.h names the codes portable code tests
 * for (error.code == io::error::kRefused, and io::error::Canonical where
 * Windows has two codes for one condition; on Windows include the system's
 * winsock2.h or windows.h before quorvex_io.h, whose Overlapped is theirs). The library throws nothing of
 * its own; callbacks must not let exceptions escape (the loop thread does
 * not catch them).
 *
 * Return value or callback. An io:: start call reports a failure it meets
 * at once by its return value, and only then: nothing has started, no
 * completion will follow, and the buffer and Overlapped are the caller's
 * again, so the return value is the one report there is, and the caller
 * decides on its own thread what to do with memory it still owns. A net::
 * call that takes a callback (Connect, and the stream's reads and writes
 * through the close callback) always reports through that callback, on the
 * loop thread, also for a failure known at once (a bad address, a service
 * that no longer takes work, a failed allocation): the service owns the
 * objects and copies the data, so there is nothing for the caller to take
 * back, and one path for every outcome means a caller never handles the
 * same failure in two places; the callback comes in a later pass, not
 * inside the caller's call (save the two cases Connect names: an inert
 * service, or no memory even for the report). Listen, which has no
 * callback for its result, returns null with the Error instead.
 *
 * Addresses are numeric IPv4 or IPv6 texts ("127.0.0.1", "::1", "0.0.0.0");
 * names are not resolved (resolving blocks; do it before calling).
 */
#ifndef QUORVEX_NET_H
#define QUORVEX_NET_H

#include <cstddef>
#include <functional>
#include <string>

#include "quorvex.h"

namespace quorvex {
namespace net {

/* What failed and why. code 0 means no error; operation then is "". */
struct QUORVEX_API Error {
    /* The call that failed: "address", "socket", "bind", "listen",
     * "accept", "connect", "read", "write", "memory" or "service". */
    const char* operation = "";
    /* The platform's error code: errno (Linux) or a Win32/WSA code; compare
     * it with the names of io::error (quorvex_io.h). */
    unsigned long code = 0;

    Error() = default;
    Error(const char* operation, unsigned long code) : operation(operation), code(code) {}
    explicit operator bool() const { return code != 0; }
    /* "connect: Connection refused (111)"; "no error" when code is 0. */
    std::string Text() const;
};

/* A numeric address and a port. Port 0 asks Listen for a free port. */
struct QUORVEX_API Endpoint {
    std::string host;
    unsigned short port = 0;

    /* "127.0.0.1:8080", "[::1]:8080". */
    std::string Text() const;
};

class Stream;
class Listener;
class TcpServiceImpl;

/*
 * One TCP connection. Reads are delivered to the read callback; writes are
 * copied and queued, and all of their bytes are sent in order; at most one
 * read and one write are in flight at a time.
 *
 *   state     entered by                          left by
 *   open      accept, successful connect          Close, Abort, end of
 *                                                 stream, failure
 *   closing   Close, end of stream                the queued writes sent:
 *             (queued writes still go out)        the socket is closed
 *   closed    Abort, failure, writes sent         every operation done: the
 *             (socket closed, operations          close callback runs once,
 *             cancelled)                          then the stream is gone
 *
 * Every call below is made on the loop thread. Read, Write and Close on a
 * stream that is closing or closed do nothing (Write returns false); Abort
 * still ends a graceful close that waits for its writes.
 */
class QUORVEX_API Stream {
public:
    /* data/size: bytes that arrived, valid only during the call. size 0:
     * the peer ended its side; the stream then closes as by Close(), after
     * the writes queued so far (also from this call) have been sent. */
    typedef std::function<void(Stream& stream, const char* data, size_t size)> ReadHandler;
    /* reason: no error after Close, Abort or the end of the stream; the
     * error that closed the connection otherwise ("read", "write"). Runs
     * once; the stream is destroyed when it returns. */
    typedef std::function<void(Stream& stream, const Error& reason)> CloseHandler;

    /* Starts reading, or resumes after PauseReading: each piece of data that
     * arrives is passed to on_read, in order. A second call replaces the
     * callback. Data that arrived while reading was paused is delivered in
     * a later pass, never from within this call. */
    void Read(ReadHandler on_read);

    /* Stops calling the read callback until the next Read. The read in
     * flight is kept; what it brings waits in the stream (the kernel's
     * buffer then fills and the peer is slowed down: flow control). */
    void PauseReading();

    /* Queues a copy of size bytes behind every earlier write. Returns false
     * (and queues nothing) once the stream is closing or closed. There is no
     * limit: watch QueuedBytes() and pause reading to bound it. */
    bool Write(const void* data, size_t size);
    bool Write(std::string data);

    /* Bytes accepted by Write and not yet sent. */
    size_t QueuedBytes() const;

    /* Called each time the last queued byte has been sent (QueuedBytes()
     * fell to 0), while the stream is open: the moment to resume reading
     * after pausing it for a long queue. Replaces an earlier callback. */
    typedef std::function<void(Stream& stream)> DrainHandler;
    void OnDrain(DrainHandler on_drain);

    /* Graceful close: stops reading, sends what is queued, then closes the
     * socket and runs the close callback with no error. A peer that never
     * reads keeps a graceful close waiting; Abort ends it. */
    void Close();

    /* The lingering close, for refusing a client that may still be
     * sending (a request too long, say): stops reading, sends what is
     * queued, then shuts the sending side down (the peer reads the end of
     * the stream right after the reply), reads and drops whatever the peer
     * still sends, and closes the socket once the peer ends its side or
     * linger_milliseconds have passed since the half-close, whichever comes
     * first; the close callback runs with no error. Close, by contrast,
     * closes the socket at once after the last write, and a socket closed
     * with unread data sends a reset, which may destroy the reply before
     * the peer read it. A peer that never reads keeps the writes waiting,
     * as with Close; Abort ends it, and so does the grace of a Drain. */
    void Shutdown(unsigned long linger_milliseconds = 2000);

    /* Closes the socket now: the queued writes are dropped and the
     * operations in flight cancelled; the close callback runs (with no
     * error) once they have completed. */
    void Abort();

    /* Sets the close callback (replacing an earlier one). */
    void OnClose(CloseHandler on_close);

    /* True once Close, Abort, the end of the stream or a failure began the
     * close. */
    bool IsClosing() const;

    /* The peer's and the local address; an empty host when unknown. */
    Endpoint Peer() const;
    Endpoint Local() const;

    /* The quorvex_io handle of the socket (for socket options); null once
     * the socket is closed. Do not close it or start operations on it. */
    void* Handle() const;

    /* The loop the stream runs on, for timers and tasks of its own. */
    ThreadLoopForIO& Loop() const;

    /* One pointer for the application's per-connection state; the library
     * never reads it. Free what it names in the close callback. */
    void* user_data = nullptr;

protected:
    Stream() = default;
    ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

/* A listening socket that keeps several accepts in flight. It exists until
 * Close, CloseAll, Drain or Shutdown. */
class QUORVEX_API Listener {
public:
    /* The bound address (with the port chosen when 0 was asked for). Any
     * thread, while the listener exists. */
    Endpoint Local() const;

    /* Stops accepting and closes the socket; connections already handed
     * out stay open. The listener is destroyed once its cancelled accepts
     * have completed: do not use it after this call. Loop thread. */
    void Close();

protected:
    Listener() = default;
    ~Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

/*
 * The owner of the listeners and streams of one started ThreadLoopForIO.
 *
 *   state       entered by                        left by
 *   serving     construction                      Drain, Shutdown, destruction
 *   draining    Drain; Shutdown or destruction    the last object gone: the
 *               on the loop thread (listeners     Drain callbacks run
 *               closed, streams closing)
 *   stopped     Shutdown from another thread      destruction
 *               (everything aborted and gone),
 *               the end of a drain
 *   CloseAll aborts what is open and leaves a serving service serving. Once
 *   draining or stopped, Listen and Connect fail with a "service" error.
 *
 * Limits the caller must respect:
 *   1. The loop is started before the service is made and stopped only after
 *      the service has no object left: after Shutdown (from another thread)
 *      or the destruction has returned, or once a Drain callback has run.
 *      The service's operations complete on the loop thread.
 *   2. Shutdown and destruction on the loop thread cannot wait: they start
 *      the graceful stop and return at once (see Shutdown); the loop must
 *      then run on until the last object is gone.
 *
 * An inert service (its implementation could not be allocated): Listen
 * fails with "memory", Connect calls on_connect at once on the calling
 * thread with a "memory" error, Drain calls on_closed at once on the
 * calling thread, CloseAll and Shutdown do nothing, LiveCount is 0, Loop
 * returns the loop it was given.
 */
class QUORVEX_API TcpService {
public:
    /* Called on the loop thread with each new connection (TCP_NODELAY set).
     * Set the stream's callbacks and call Read here or later; a stream
     * neither read nor closed just stays open. */
    typedef std::function<void(Stream& stream)> AcceptHandler;
    /* Called once on the loop thread: with the connected stream (TCP_NODELAY
     * set) and no error, or with null and the error ("address", "socket",
     * "connect", "memory", "service"). */
    typedef std::function<void(Stream* stream, const Error& error)> ConnectHandler;

    explicit TcpService(ThreadLoopForIO& loop);
    /* As Shutdown(). On the loop thread the graceful stop goes on after the
     * destructor has returned: the callbacks of the service's objects still
     * run, and what the service holds is released after the last of them. */
    ~TcpService();

    /* Binds (SO_REUSEADDR on Linux), listens and keeps accepts in flight;
     * on_accept receives every new connection. `backlog` is the length of
     * the queue of connections the kernel has completed and the service not
     * yet taken; beyond it new clients wait for the retransmission of their
     * connect (a second or more). A negative value, the default, asks for
     * the system's maximum: SOMAXCONN, which Linux caps further to
     * net.core.somaxconn (4096 by default since Linux 5.4) and Windows
     * replaces with a maximum of its own. Returns the
     * listener, or null with *error set (when given) if it could not
     * listen. Failed accepts are retried: at once after a connection that
     * was reset before it was taken, 100 ms later when the process is out of
     * descriptors or memory (each such episode writes one record, "<Listener
     * accept failed %d: out of descriptors or memory, retried every 100 ms
     * until one succeeds>", level 4, with the error); a listener whose accepts cannot start at all
     * (its socket could not be registered with the loop, which the loop's
     * record "<RegisterIOHandler CreateIoCompletionPort failed %d>" tells)
     * closes its socket and stays, idle, until it is closed. Any thread,
     * never at the same time as Shutdown. */
    Listener* Listen(const Endpoint& local, AcceptHandler on_accept, Error* error = nullptr, int backlog = -1);

    /* Connects to `remote`; on_connect runs once with the outcome, also when
     * the connect could not start: on the loop thread, in a later pass
     * (never inside this call), except when the service is inert or the
     * report of a failed start cannot be queued for lack of memory: then
     * at once, on the calling thread, before Connect returns, with the
     * "memory" error (or the error of the start). Any thread, never at the
     * same time as Shutdown. */
    void Connect(const Endpoint& remote, ConnectHandler on_connect);

    /* Closes every listener, aborts every stream and cancels every pending
     * connect (its callback receives io::error::kCancelled);
     * close callbacks run as usual. New listeners and connects remain
     * possible. Any thread; returns at once. */
    void CloseAll();

    /* Runs once on the loop thread when the graceful stop has ended: every
     * listener, stream and connect of the service is gone and their
     * callbacks have returned. */
    typedef std::function<void()> ClosedHandler;

    /* The graceful stop; returns at once. In a later pass on the loop thread
     * (never inside this call, so that a reply the calling handler writes
     * right after still goes out) it closes every listener, cancels every
     * pending connect (its callback receives io::error::kCancelled) and
     * closes every stream as Stream::Close
     * does: reading stops, what was queued is sent, then the socket closes
     * and the close callback runs with no error. A stream whose queued
     * bytes have not all been sent grace_milliseconds after that pass (a
     * peer that does not read) is aborted then: the rest is dropped and its
     * close callback receives the "write" error io::error::kTimedOut.
     * 0 aborts at once every stream that still has bytes queued. From this
     * call on, Listen and Connect fail with a "service" error.
     * on_closed (may be empty) runs once on the loop thread after the last
     * object is gone; with nothing open, in that later pass. A second
     * Drain (or one after Shutdown) adds its callback, which runs once the
     * stop is over; the first call's grace stays. Returns true; false only
     * when the stop could not be arranged for lack of memory on a thread
     * other than the loop's (nothing changed then, on_closed is dropped).
     * Any thread, the loop's own included; never at the same time as
     * Shutdown. */
    bool Drain(ClosedHandler on_closed = nullptr, unsigned long grace_milliseconds = 5000);

    /* From any thread but the loop's: CloseAll, then waits until every
     * listener, stream and connect is gone (their callbacks have returned).
     * On the loop thread, which cannot wait for itself (a handler reading a
     * "SHUTDOWN" command, say): starts the graceful stop, as
     * Drain(nullptr, 5000), and returns at once; the objects end in later
     * passes (LiveCount tells how many remain; a Drain callback when all
     * are gone). Later Listen and Connect calls fail with a "service"
     * error. */
    void Shutdown();

    /* Streams and listeners alive, pending connects included. Any thread. */
    size_t LiveCount() const;

    /* The loop the service was made with (also when the service is
     * inert). Any thread. */
    ThreadLoopForIO& Loop() const;

    TcpService(const TcpService&) = delete;
    TcpService& operator=(const TcpService&) = delete;

private:
    TcpServiceImpl* impl;
    ThreadLoopForIO* service_loop;
};

}  // namespace net
}  // namespace quorvex

#endif /* QUORVEX_NET_H */
