// A defensive parser for HTTP/1.x request heads, shared by the HTTP example
// and the peer servers it is compared with. It reads only what it checks:
// bounded sizes, a well-formed request line and header lines (ending in
// CRLF or a bare LF), one Host (required by HTTP/1.1), one Content-Length
// at most (no chunked bodies), and the keep-alive rules of HTTP/1.0 and 1.1
// (a kept HTTP/1.0 connection is confirmed with "Connection: keep-alive").
#ifndef QUORVEX_EXAMPLES_HTTP_REQUEST_H
#define QUORVEX_EXAMPLES_HTTP_REQUEST_H

#include <cstddef>
#include <string>

namespace http {

constexpr size_t kMaxHead = 8 * 1024;      // request line and headers
constexpr size_t kMaxBody = 1024 * 1024;   // a body is read and dropped

struct Request {
    enum Outcome { kIncomplete, kComplete, kBad } outcome = kIncomplete;
    int status = 0;          // kBad: the status to answer with before closing
    bool head_only = false;  // HEAD: no body in the answer
    bool keep_alive = true;
    bool http10 = false;     // an HTTP/1.0 request: keep-alive is said in the answer
    bool head_complete = false;  // kIncomplete: only the body is missing
    std::string target;
    size_t size = 0;         // bytes of the buffer this request takes, body included
};

inline bool EqualsNoCase(const std::string& text, size_t at, size_t length, const char* word) {
    size_t i = 0;
    for (; i < length && word[i] != '\0'; ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return i == length && word[i] == '\0';
}

inline bool IsToken(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' ||
           c == '+' || c == '^' || c == '`' || c == '|' || c == '~';
}

inline Request Bad(int status) {
    Request request;
    request.outcome = Request::kBad;
    request.status = status;
    request.keep_alive = false;
    return request;
}

// The line that starts at `at`: returns the index of its last byte plus
// one, without the terminator ("\r\n", or a bare "\n", which HTTP/1.1 lets a
// server accept); *next is where the following line starts. npos when the
// line has not ended yet.
inline size_t LineEnd(const std::string& buffer, size_t at, size_t* next) {
    size_t newline = buffer.find('\n', at);
    if (newline == std::string::npos) return std::string::npos;
    *next = newline + 1;
    return newline > at && buffer[newline - 1] == '\r' ? newline - 1 : newline;
}

// "HTTP/" DIGIT "." DIGIT
inline bool IsVersion(const std::string& text) {
    return text.size() == 8 && text.compare(0, 5, "HTTP/") == 0 && text[5] >= '0' && text[5] <= '9' &&
           text[6] == '.' && text[7] >= '0' && text[7] <= '9';
}

// Parses the request at the start of buffer. When the head is complete but
// the body is not, the outcome is kIncomplete with head_complete set and
// size the bytes the whole request takes (a server may then drop the body
// as it arrives instead of holding it).
inline Request Parse(const std::string& buffer) {
    Request request;
    // Request line: METHOD SP target SP HTTP/1.x
    size_t at = 0;
    size_t line_end = LineEnd(buffer, 0, &at);
    if (line_end == std::string::npos) return buffer.size() > kMaxHead ? Bad(431) : Request();
    if (at > kMaxHead) return Bad(431);
    size_t sp1 = buffer.find(' ');
    if (sp1 == 0 || sp1 >= line_end) return Bad(400);
    for (size_t i = 0; i < sp1; ++i) {
        if (!IsToken(buffer[i])) return Bad(400);
    }
    size_t sp2 = buffer.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || sp2 >= line_end || sp2 == sp1 + 1) return Bad(400);
    request.target = buffer.substr(sp1 + 1, sp2 - sp1 - 1);
    for (char c : request.target) {
        if (c <= ' ' || c == 0x7f) return Bad(400);
    }
    // A version that is not HTTP/d.d (a third word, say) is a malformed
    // request line; a well-formed one other than 1.0 and 1.1 is unsupported.
    std::string version = buffer.substr(sp2 + 1, line_end - sp2 - 1);
    if (!IsVersion(version)) return Bad(400);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Bad(505);
    bool get = sp1 == 3 && buffer.compare(0, 3, "GET") == 0;
    request.head_only = sp1 == 4 && buffer.compare(0, 4, "HEAD") == 0;
    if (!get && !request.head_only && !(sp1 == 4 && buffer.compare(0, 4, "POST") == 0)) return Bad(501);
    request.http10 = version == "HTTP/1.0";
    request.keep_alive = !request.http10;
    // Header lines up to the empty line: name ":" value, no folding.
    size_t body = 0;
    bool has_length = false, has_host = false;
    for (;;) {
        size_t next = 0;
        size_t end = LineEnd(buffer, at, &next);
        if (end == std::string::npos) return buffer.size() > kMaxHead ? Bad(431) : Request();
        if (next > kMaxHead) return Bad(431);
        if (end == at) {
            at = next;
            break;
        }
        size_t colon = buffer.find(':', at);
        if (colon >= end || colon == at) return Bad(400);
        for (size_t i = at; i < colon; ++i) {
            if (!IsToken(buffer[i])) return Bad(400);
        }
        size_t value = colon + 1;
        while (value < end && (buffer[value] == ' ' || buffer[value] == '\t')) ++value;
        size_t value_end = end;
        while (value_end > value && (buffer[value_end - 1] == ' ' || buffer[value_end - 1] == '\t')) --value_end;
        for (size_t i = value; i < value_end; ++i) {
            if ((buffer[i] < ' ' && buffer[i] != '\t') || buffer[i] == 0x7f) return Bad(400);
        }
        if (EqualsNoCase(buffer, at, colon - at, "connection")) {
            if (EqualsNoCase(buffer, value, value_end - value, "close")) request.keep_alive = false;
            if (EqualsNoCase(buffer, value, value_end - value, "keep-alive")) request.keep_alive = true;
        } else if (EqualsNoCase(buffer, at, colon - at, "host")) {
            if (has_host) return Bad(400);
            has_host = true;
        } else if (EqualsNoCase(buffer, at, colon - at, "transfer-encoding")) {
            return Bad(501);
        } else if (EqualsNoCase(buffer, at, colon - at, "content-length")) {
            if (has_length || value == value_end || value_end - value > 9) return Bad(400);
            for (size_t i = value; i < value_end; ++i) {
                if (buffer[i] < '0' || buffer[i] > '9') return Bad(400);
                body = body * 10 + size_t(buffer[i] - '0');
            }
            has_length = true;
            if (body > kMaxBody) return Bad(413);
        }
        at = next;
    }
    // HTTP/1.1 requires exactly one Host header.
    if (!request.http10 && !has_host) return Bad(400);
    request.size = at + body;
    request.head_complete = true;
    if (buffer.size() < at + body) return request;
    request.outcome = Request::kComplete;
    return request;
}

inline const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    }
    return "Error";
}

// The whole answer: "/" says hello, every other target is not found, and a
// bad request gets its status and a closed connection.
inline std::string Answer(const Request& request) {
    int status = request.outcome == Request::kBad ? request.status : request.target == "/" ? 200 : 404;
    std::string body = status == 200 ? "Hello, world!\n" : std::string(Reason(status)) + "\n";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       (!request.keep_alive ? "\r\nConnection: close\r\n\r\n"
                        : request.http10    ? "\r\nConnection: keep-alive\r\n\r\n"
                                            : "\r\n\r\n");
    return request.head_only ? head : head + body;
}

}  // namespace http

#endif  // QUORVEX_EXAMPLES_HTTP_REQUEST_H
