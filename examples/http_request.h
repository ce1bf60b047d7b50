// A defensive parser for HTTP/1.x request heads, shared by the HTTP example
// and the peer servers it is compared with. It reads only what it checks:
// bounded sizes, a well-formed request line and header lines, one
// Content-Length at most (no chunked bodies), and the keep-alive rules of
// HTTP/1.0 and 1.1.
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

// Parses the request at the start of buffer.
inline Request Parse(const std::string& buffer) {
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return buffer.size() > kMaxHead ? Bad(431) : Request();
    if (end + 4 > kMaxHead) return Bad(431);
    Request request;
    // Request line: METHOD SP target SP HTTP/1.x
    size_t line_end = buffer.find("\r\n");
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
    std::string version = buffer.substr(sp2 + 1, line_end - sp2 - 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Bad(version.compare(0, 5, "HTTP/") == 0 ? 505 : 400);
    bool get = sp1 == 3 && buffer.compare(0, 3, "GET") == 0;
    request.head_only = sp1 == 4 && buffer.compare(0, 4, "HEAD") == 0;
    if (!get && !request.head_only && !(sp1 == 4 && buffer.compare(0, 4, "POST") == 0)) return Bad(501);
    request.keep_alive = version == "HTTP/1.1";
    // Header lines: name ":" value, no folding.
    size_t body = 0;
    bool has_length = false;
    for (size_t at = line_end + 2; at < end + 2;) {
        size_t next = buffer.find("\r\n", at);
        size_t colon = buffer.find(':', at);
        if (colon == std::string::npos || colon >= next || colon == at) return Bad(400);
        for (size_t i = at; i < colon; ++i) {
            if (!IsToken(buffer[i])) return Bad(400);
        }
        size_t value = colon + 1;
        while (value < next && (buffer[value] == ' ' || buffer[value] == '\t')) ++value;
        size_t value_end = next;
        while (value_end > value && (buffer[value_end - 1] == ' ' || buffer[value_end - 1] == '\t')) --value_end;
        for (size_t i = value; i < value_end; ++i) {
            if ((buffer[i] < ' ' && buffer[i] != '\t') || buffer[i] == 0x7f) return Bad(400);
        }
        if (EqualsNoCase(buffer, at, colon - at, "connection")) {
            if (EqualsNoCase(buffer, value, value_end - value, "close")) request.keep_alive = false;
            if (EqualsNoCase(buffer, value, value_end - value, "keep-alive")) request.keep_alive = true;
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
        at = next + 2;
    }
    if (buffer.size() < end + 4 + body) return Request();
    request.outcome = Request::kComplete;
    request.size = end + 4 + body;
    return request;
}

inline const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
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
                       (request.keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    return request.head_only ? head : head + body;
}

}  // namespace http

#endif  // QUORVEX_EXAMPLES_HTTP_REQUEST_H
