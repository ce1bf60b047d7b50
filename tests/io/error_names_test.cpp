// The portable name for running out of descriptors: the code a real case
// gives, the second code of the same condition folded into it by Canonical,
// and the TCP helpers' test for an accept worth retrying, which knows every
// code of the condition.
#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <gtest/gtest.h>

#include "platform/net.h"
#include "quorvex_io.h"

namespace {

namespace codes = quorvex::io::error;

struct Case {
    const char* what;
    unsigned long code;
    unsigned long canonical;
    bool retried;  // an accept failing with it is retried later
};

#if defined(_WIN32)
const Case kCases[] = {
    {"WSAEMFILE", WSAEMFILE, codes::kOutOfDescriptors, true},
    {"ERROR_TOO_MANY_OPEN_FILES", ERROR_TOO_MANY_OPEN_FILES, codes::kOutOfDescriptors, false},
    {"ERROR_NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY, codes::kOutOfMemory, true},
    {"WSAECONNRESET", WSAECONNRESET, codes::kReset, false},
};
#else
const Case kCases[] = {
    {"EMFILE", EMFILE, codes::kOutOfDescriptors, true},
    {"ENFILE", ENFILE, codes::kOutOfDescriptors, true},
    {"ENOMEM", ENOMEM, codes::kOutOfMemory, true},
    {"ECONNRESET", ECONNRESET, codes::kReset, false},
};
#endif

TEST(ErrorNamesTest, OutOfDescriptorsHasOneNameForEachOfItsCodes) {
    const unsigned long others[] = {codes::kCancelled,  codes::kClosed,   codes::kReset,
                                    codes::kRefused,    codes::kTimedOut, codes::kEndOfFile,
                                    codes::kWouldBlock, codes::kShutDown, codes::kInvalidArgument,
                                    codes::kOutOfMemory};
    for (unsigned long other : others) EXPECT_NE(codes::kOutOfDescriptors, other);
    for (const Case& c : kCases) {
        EXPECT_EQ(codes::Canonical(c.code), c.canonical) << c.what;
        EXPECT_EQ(quorvex::net::platform::IsResourceExhaustion(c.code), c.retried) << c.what;
    }
}

#if !defined(_WIN32)
// With the process's descriptor table full, creating a socket fails with the
// code of the name, which the TCP helpers retry.
TEST(ErrorNamesTest, AFullDescriptorTableGivesOutOfDescriptors) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit full = saved;
    full.rlim_cur = rlim_t(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
    void* socket = reinterpret_cast<void*>(1);
    unsigned long error = quorvex::io::CreateSocket(AF_INET, SOCK_STREAM, 0, &socket);
    int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    int raw_errno = errno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (raw >= 0) close(raw);
    if (socket != nullptr) quorvex::io::Close(socket);
    EXPECT_EQ(raw, -1);
    EXPECT_EQ(unsigned(raw_errno), codes::kOutOfDescriptors);
    EXPECT_EQ(error, codes::kOutOfDescriptors);
    EXPECT_EQ(codes::Canonical(error), codes::kOutOfDescriptors);
    EXPECT_EQ(socket, nullptr);
    EXPECT_TRUE(quorvex::net::platform::IsResourceExhaustion(error));
}
#endif

}  // namespace
