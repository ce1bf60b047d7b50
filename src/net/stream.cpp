// The TCP helpers' streams: reading with pause and resume, merged writes,
// connect, shutdown with linger, abort.
#include "net/net_internal.h"

namespace quorvex {
namespace net {

namespace {

// The linger timer's task: the timer belongs to the stream and is closed
// (in CloseSocket) before the stream can go.
class LingerTask : public Task {
public:
    explicit LingerTask(StreamImpl* stream) : stream(stream) {}
    void Execute() override { stream->LingerExpired(); }

private:
    StreamImpl* stream;
};

}  // namespace

void StreamImpl::Read(ReadHandler handler) {
    if (state != State::kOpen) return;
    if (in_read_callback) {
        replacement = std::move(handler);
        has_replacement = true;
    } else {
        on_read = std::move(handler);
    }
    reading = true;
    if ((held > 0 || held_end) && !delivery_posted) {
        delivery_posted = true;
        Defer(DeferredKind::kDeliver);
    }
    StartReading();
}

void StreamImpl::StartReading() {
    if (state != State::kOpen || !reading || read_in_flight || held > 0 || held_end) return;
    if (!buffer) {
        buffer.reset(new (std::nothrow) char[kReadBufferSize]);
        if (!buffer) return Fail(Error("memory", platform::kOutOfMemory));
    }
    unsigned long error = platform::StartRead(socket, buffer.get(), kReadBufferSize, &read_record);
    if (error != 0) return Fail(Error("read", error));
    read_in_flight = true;
    ++outstanding;
}

void StreamImpl::ReadDone(unsigned long bytes, unsigned long error) {
    read_in_flight = false;
    // Lingering: what the peer still sends is dropped until its end.
    if (state == State::kClosing && send_shut) {
        if (error != 0 || bytes == 0) return CloseSocket();
        return StartDropRead();
    }
    // After Close no more data is wanted; after Abort this is the cancel.
    if (state != State::kOpen) return;
    if (error != 0) return Fail(Error("read", error));
    if (bytes == 0) held_end = true;
    held = bytes;
    if (reading) Deliver();
}

// Hands what was read to the read callback, then reads on.
void StreamImpl::Deliver() {
    if (state != State::kOpen || !reading) return;
    if (held > 0 || held_end) {
        unsigned long size = held;
        bool end = held_end;
        held = 0;
        held_end = false;
        in_read_callback = true;
        if (on_read) on_read(*this, end ? nullptr : buffer.get(), end ? 0 : size);
        in_read_callback = false;
        if (has_replacement) {
            on_read = std::move(replacement);
            replacement = nullptr;
            has_replacement = false;
        }
        if (end) return Close();
    }
    StartReading();
}

bool StreamImpl::Write(std::string data) {
    if (state != State::kOpen) return false;
    if (data.empty()) return true;
    size_t size = data.size();
    try {
        queue.push_back(std::move(data));
    } catch (const std::bad_alloc&) {
        return false;
    }
    queued_bytes += size;
    if (!write_in_flight) StartWriting();
    return true;
}

void StreamImpl::StartWriting() {
    if (queue.empty()) return;
    // Merge small writes queued behind the front into it: one operation
    // instead of many. Only done while no write is in flight.
    try {
        while (queue.size() >= 2 && queue.front().size() - queue_offset + queue[1].size() <= kMergeLimit) {
            std::string& front = queue.front();
            front.erase(0, queue_offset);
            queue_offset = 0;
            front += queue[1];
            queue.erase(queue.begin() + 1);
        }
    } catch (const std::bad_alloc&) {
        // Sending the chunks one by one works as well.
    }
    const std::string& front = queue.front();
    size_t size = front.size() - queue_offset;
    if (size > kLargestWrite) size = kLargestWrite;
    unsigned long error = platform::StartWrite(socket, front.data() + queue_offset, static_cast<unsigned long>(size),
                                               &write_record);
    if (error != 0) return Fail(Error("write", error));
    write_in_flight = true;
    ++outstanding;
}

void StreamImpl::WriteDone(unsigned long bytes, unsigned long error) {
    write_in_flight = false;
    if (state == State::kClosed) return;
    if (error != 0) return Fail(Error("write", error));
    if (bytes == 0) return Fail(Error("write", platform::kConnectionReset));
    queued_bytes -= bytes;
    queue_offset += bytes;
    while (!queue.empty() && queue_offset >= queue.front().size()) {
        queue_offset -= queue.front().size();
        queue.pop_front();
    }
    if (!queue.empty()) return StartWriting();
    if (state == State::kClosing) return SendingDone();
    if (!on_drain) return;
    // Held aside while it runs, so that the callback may replace itself.
    DrainHandler handler = std::move(on_drain);
    on_drain = nullptr;
    handler(*this);
    if (!on_drain) on_drain = std::move(handler);
}

void StreamImpl::ConnectDone(unsigned long error) {
    if (state == State::kClosed) {
        if (!reason) reason = Error("connect", error != 0 ? error : platform::kCancelled);
        return;
    }
    error = platform::FinishConnect(socket, error);
    if (error != 0) return FailConnect(Error("connect", error));
    state = State::kOpen;
    handed_out = true;
    platform::SetNoDelay(socket);
    TcpService::ConnectHandler handler = std::move(on_connect);
    on_connect = nullptr;
    if (handler) handler(this, Error());
}

void StreamImpl::Close() {
    if (state != State::kOpen) return;
    state = State::kClosing;
    reading = false;
    if (!write_in_flight && queue.empty()) CloseSocket();
}

void StreamImpl::Shutdown(unsigned long milliseconds) {
    if (state != State::kOpen) return;
    state = State::kClosing;
    reading = false;
    lingering = true;
    linger_milliseconds = milliseconds;
    if (!write_in_flight && queue.empty()) SendingDone();
}

void StreamImpl::SendingDone() {
    if (!lingering || platform::ShutdownSend(socket) != 0) return CloseSocket();
    send_shut = true;
    // The end the peer sent is still held when reading was paused: done.
    if (held_end) return CloseSocket();
    held = 0;
    Task* task = new (std::nothrow) LingerTask(this);
    linger_timer.reset(new (std::nothrow) LoopTimer(*service->loop, task));  // the timer owns task
    if (!linger_timer) delete task;
    // Without a timer nothing would bound the wait: close now.
    if (!linger_timer || !linger_timer->Arm(linger_milliseconds)) return CloseSocket();
    if (!read_in_flight) StartDropRead();
}

void StreamImpl::StartDropRead() {
    if (!buffer) {
        buffer.reset(new (std::nothrow) char[kReadBufferSize]);
        if (!buffer) return CloseSocket();
    }
    if (platform::StartRead(socket, buffer.get(), kReadBufferSize, &read_record) != 0) return CloseSocket();
    read_in_flight = true;
    ++outstanding;
}

void StreamImpl::Abort() {
    if (state == State::kClosed) return;
    // A write in flight reads from the front chunk until its completion has
    // been dispatched (the kernel may still copy from it after the close):
    // keep that chunk until the stream finishes, drop the rest.
    if (write_in_flight) {
        queue.erase(queue.begin() + 1, queue.end());
    } else {
        queue.clear();
        queue_offset = 0;
    }
    queued_bytes = 0;
    CloseSocket();
}

// Closing the socket cancels what is in flight; each cancelled operation
// still completes once, and CheckFinished waits for those completions.
void StreamImpl::CloseSocket() {
    state = State::kClosed;
    reading = false;
    linger_timer.reset();  // also from its own firing: the timer lets go of its task after it
    if (socket != nullptr) platform::CloseSocket(socket);
    socket = nullptr;
    CheckFinished();
}

void StreamImpl::Completed(Overlapped* overlapped, unsigned long bytes, unsigned long error) {
    if (overlapped == read_record.overlapped()) return ReadDone(bytes, error);
    if (overlapped == write_record.overlapped()) return WriteDone(bytes, error);
    ConnectDone(error);
}

void StreamImpl::Deferred(DeferredKind kind, int) {
    if (kind == DeferredKind::kDeliver) {
        delivery_posted = false;
        return Deliver();
    }
    // kConnect: the socket is registered; start from the loop thread so that
    // the completion never races the start.
    if (state != State::kConnecting) return CheckFinished();
    unsigned long error = platform::StartConnect(socket, address, &connect_record);
    if (error != 0) return FailConnect(Error("connect", error));
    ++outstanding;
}

void StreamImpl::Finish() {
    if (handed_out) {
        if (on_close) on_close(*this, reason);
    } else if (on_connect) {
        if (!reason) reason = Error("connect", platform::kCancelled);
        on_connect(nullptr, reason);
    }
    TcpServiceImpl* owner = service;
    const bool drain_end = owner->Remove(this);
    delete this;
    if (drain_end) owner->FinishDrain();
}

}  // namespace net
}  // namespace quorvex
