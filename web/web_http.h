// HTTP/1.1 request heads of the web console, the JSON API, /metrics and /healthz.
//
// A pure parser: it takes the bytes received so far and answers need-more, one request of N
// bytes, or an error with the HTTP status to answer. It never touches a socket. GET and HEAD
// are taken without a body; POST with a Content-Length body of at most kWebBodyMaxBytes (the
// sign-in form). Every size is bounded before anything is kept.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kWebHeadMaxBytes = 8192;    // request line and headers, blank line included
constexpr size_t kWebTargetMaxBytes = 2048;  // path and query
constexpr int kWebHeaderMaxCount = 64;
constexpr size_t kWebValueMaxBytes = 256;    // one decoded query value
constexpr size_t kWebBodyMaxBytes = 4096;    // a POST body (sign-in form or JSON)
constexpr size_t kWebCookieMaxBytes = 128;   // the session cookie's value
constexpr const char* kWebSessionCookie = "pzsession";

struct WebRequest {
    std::string method;         // "GET", "HEAD" or "POST"
    std::string path;           // as sent, up to the "?" (checked to be printable, no "%")
    std::string query;          // after the "?", still encoded
    std::string authorization;  // value of the Authorization header ("" when none)
    std::string session;        // value of the "pzsession" cookie ("" when none or too long)
    bool hasCookie = false;     // a Cookie header was sent (whatever it holds)
    bool fromScript = false;    // an X-Requested-With header was sent (a page's own request)
    std::string contentType;    // media type of the body, parameters cut ("" when none)
    std::string body;           // POST body (at most kWebBodyMaxBytes)
    bool keepAlive = true;      // HTTP/1.1 without "Connection: close"
    size_t headBytes = 0;       // bytes of the head, the blank line included
    size_t requestBytes = 0;    // head and body: what the request took of the input
};

enum class WebParse { kNeedMore, kRequest, kError };

// Parses the request at the start of data. kRequest: *out filled, out->requestBytes consumed.
// kError: *status is the HTTP status to answer (400, 405, 411, 413, 414, 431, 505).
WebParse WebHttpParse(const char* data, size_t len, WebRequest* out, int* status);

enum class WebQuery { kMissing, kOk, kBad };

// The first value of key in an encoded query ("a=1&b=x%20y"), percent- and "+"-decoded.
// kBad: a malformed escape, a NUL or control byte, or a value longer than max_len.
WebQuery WebQueryGet(const std::string& query, const char* key, std::string* out,
                     size_t max_len = kWebValueMaxBytes);

// The first value of key in a form body (application/x-www-form-urlencoded): the same
// decoding as a query.
inline WebQuery WebFormGet(const std::string& body, const char* key, std::string* out,
                           size_t max_len = kWebValueMaxBytes)
{
    return WebQueryGet(body, key, out, max_len);
}

// The value of cookie name in a Cookie header value ("a=1; pzsession=xyz"); false when absent.
bool WebCookieValue(const std::string& header, const char* name, std::string* out);

// User and password of an "Authorization: Basic ..." value; false when it is not one.
bool WebBasicCredentials(const std::string& authorization, std::string* user,
                         std::string* password);
