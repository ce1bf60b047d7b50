// Small pieces shared by the tests of the I/O loop: a temporary file opened
// for overlapped I/O and a handler that counts its completions down a latch.
#ifndef QUORVEX_TESTS_IO_SUPPORT_H
#define QUORVEX_TESTS_IO_SUPPORT_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#include <unistd.h>
#endif

#include "quorvex_io.h"
#include "test_support.h"

namespace qt {

#if defined(_WIN32)
// A temporary file opened for overlapped use, deleted when closed; null when
// it cannot be made.
inline void* TemporaryFile() {
    char directory[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    GetTempFileNameA(directory, "qvx", 0, path);
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}
#else
// A temporary file, already unlinked: gone when closed; null when it cannot
// be made.
inline void* TemporaryFile() {
    char path[] = "/tmp/quorvex_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    unlink(path);
    return quorvex::io::HandleFromFd(fd);
}
#endif

// Counts every completion it receives down *latch.
class CountingIOHandler : public quorvex::ThreadLoopForIO::IOHandler {
public:
    explicit CountingIOHandler(Latch* latch) : latch_(latch) {}
    void OnIOCompleted(quorvex::ThreadLoopForIO::IOContext*, quorvex::Overlapped*, unsigned long,
                       unsigned long) override {
        latch_->CountDown();
    }

private:
    Latch* latch_;
};

}  // namespace qt

#endif  // QUORVEX_TESTS_IO_SUPPORT_H
