// W7 (TCP echo): what every w7_server_<lib> does, as w7_load expects it.
//
// w7_load starts the server with a listening TCP socket on 127.0.0.1 as
// fd 3, the write end of a pipe as fd 4 and stdout on /dev/null. The server
// accepts every connection on fd 3 (setting TCP_NODELAY on it) and echoes
// every byte each connection sends, on one loop thread, through one read
// buffer of kBufferSize bytes per connection: read, write back all that the
// read brought, read again. Once it accepts, it writes one line naming its
// library to fd 4 and closes it. It runs until it is killed.
#pragma once

#include <unistd.h>

#include <string>

namespace w7 {

constexpr int kListenFd = 3;
constexpr int kReadyFd = 4;
constexpr unsigned long kBufferSize = 64 * 1024;

inline void Ready(const std::string& library) {
    std::string line = library + "\n";
    if (write(kReadyFd, line.data(), line.size()) < 0) {
    }
    close(kReadyFd);
}

}  // namespace w7
