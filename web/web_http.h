// HTTP/1.1 request heads of the web console, the JSON API, /metrics and /healthz.
//
// A pure parser: it takes the bytes received so far and answers need-more, one request head of
// N bytes, or an error with the HTTP status to answer. It never touches a socket. Only GET and
// HEAD without a body are served; every size is bounded before anything is kept.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kWebHeadMaxBytes = 8192;    // request line and headers, blank line included
constexpr size_t kWebTargetMaxBytes = 2048;  // path and query
constexpr int kWebHeaderMaxCount = 64;
constexpr size_t kWebValueMaxBytes = 256;    // one decoded query value

struct WebRequest {
    std::string method;         // "GET" or "HEAD"
    std::string path;           // as sent, up to the "?" (checked to be printable, no "%")
    std::string query;          // after the "?", still encoded
    std::string authorization;  // value of the Authorization header ("" when none)
    bool keepAlive = true;      // HTTP/1.1 without "Connection: close"
    size_t headBytes = 0;       // bytes of the head, the blank line included
};

enum class WebParse { kNeedMore, kRequest, kError };

// Parses the head at the start of data. kRequest: *out filled, out->headBytes consumed.
// kError: *status is the HTTP status to answer (400, 405, 413, 414, 431, 505).
WebParse WebHttpParse(const char* data, size_t len, WebRequest* out, int* status);

enum class WebQuery { kMissing, kOk, kBad };

// The first value of key in an encoded query ("a=1&b=x%20y"), percent- and "+"-decoded.
// kBad: a malformed escape, a NUL or control byte, or a value longer than max_len.
WebQuery WebQueryGet(const std::string& query, const char* key, std::string* out,
                     size_t max_len = kWebValueMaxBytes);

// User and password of an "Authorization: Basic ..." value; false when it is not one.
bool WebBasicCredentials(const std::string& authorization, std::string* user,
                         std::string* password);
