// Request-head parser and query decoding of the web side (see web_http.h).
//
// Threads: any; no state outside the arguments. The parser looks at the bytes again from the
// start on every call (heads are at most 8 KiB), so the caller keeps only its receive buffer.
// Bodies: only POST takes one, with a Content-Length of at most kWebBodyMaxBytes; the parser
// answers need-more until all of it is there.
// Not done here: chunked transfer (411 for a POST, 400 otherwise), pipelined requests beyond
// the first (the connection code answers one request at a time).
#include "web/web_http.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/base64.h"

namespace {

// Upper-case ASCII letters only: "get" stops the method scan at its first byte and is refused as
// malformed.
bool IsTokenChar(char c)
{
    return (c >= 'A' && c <= 'Z');
}

// Printable ASCII except space. The unsigned parameter matters: bytes from 0x80 up would turn
// negative in a signed char, and here they must fail the upper bound.
bool IsTargetChar(unsigned char c)
{
    return c > 0x20 && c < 0x7f;
}

// Header names compared without case; value trimmed of spaces and tabs.
bool HeaderIs(const char* line, size_t n, const char* name, std::string* value)
{
    size_t nl = std::strlen(name);
    // The length test comes first because line is not NUL-terminated and line[nl] must lie inside
    // it. The colon has to follow the name directly, so "Cookie :" does not match. The value is
    // written only on a match.
    if (n <= nl || line[nl] != ':' || strncasecmp(line, name, nl) != 0) {
        return false;
    }
    size_t b = nl + 1;
    while (b < n && (line[b] == ' ' || line[b] == '\t')) {
        ++b;
    }
    size_t e = n;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) {
        --e;
    }
    value->assign(line + b, e - b);
    return true;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes n bytes into out. On false, out may hold the part decoded so far, so callers must not
// use it.
bool Decode(const char* s, size_t n, std::string* out, size_t max_len)
{
    out->clear();
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // Both hex digits must lie within n: "%4" at the end of a value is refused, while
            // "%41" gives 4 * 16 + 1 = 65, "A".
            if (i + 2 >= n) {
                return false;
            }
            int hi = HexValue(s[i + 1]);
            int lo = HexValue(s[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            c = char(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so "%00" and "%0a" are refused just like the raw bytes. The cast
        // lets bytes from 0x80 up, such as UTF-8, pass.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
        // The limit counts decoded bytes: "%20" uses one of them, not three.
        if (out->size() >= max_len) {
            return false;
        }
        out->push_back(c);
    }
    return true;
}

}  // namespace

WebParse WebHttpParse(const char* data, size_t len, WebRequest* out, int* status)
{
    *status = 400;
    // A head must end within the first kWebHeadMaxBytes bytes; body bytes may lie beyond that.
    size_t scan = len < kWebHeadMaxBytes ? len : kWebHeadMaxBytes;
    const char* end = nullptr;
    for (size_t i = 0; i + 3 < scan; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
            end = data + i;
            break;
        }
    }
    // The request line can be judged before the head is complete: a non-HTTP or oversized
    // target is refused without waiting for more bytes.
    const char* line_end = static_cast<const char*>(std::memchr(data, '\r', scan));
    size_t line_len = line_end != nullptr ? size_t(line_end - data) : scan;
    size_t m = 0;
    while (m < line_len && IsTokenChar(data[m])) {
        ++m;
    }
    // The bytes so far may be the start of a method, as with "GE" or no input at all. Eight
    // letters without a space already exceed the longest accepted length of 7 and fall through to
    // the error.
    if (m == line_len && line_end == nullptr && len < kWebHeadMaxBytes && m < 8) {
        return WebParse::kNeedMore;
    }
    if (m == 0 || m > 7 || m >= line_len || data[m] != ' ') {
        return WebParse::kError;
    }
    size_t t = m + 1;
    size_t te = t;
    while (te < line_len && IsTargetChar(static_cast<unsigned char>(data[te]))) {
        ++te;
    }
    if (te - t > kWebTargetMaxBytes) {
        *status = 414;
        return WebParse::kError;
    }
    if (end == nullptr) {
        // The limit is reached without a blank line. With no CR seen either, the request line
        // itself is too long (414); otherwise the headers are (431).
        if (len >= kWebHeadMaxBytes) {
            *status = line_end == nullptr ? 414 : 431;
            return WebParse::kError;
        }
        return WebParse::kNeedMore;
    }
    // Only judged once the head is complete, since a partial target could still be followed by its
    // space and version.
    if (te == t || te >= line_len || data[te] != ' ') {
        return WebParse::kError;
    }
    const char* ver = data + te + 1;
    size_t ver_len = line_len - (te + 1);
    bool http11;
    if (ver_len == 8 && std::memcmp(ver, "HTTP/1.1", 8) == 0) {
        http11 = true;
    } else if (ver_len == 8 && std::memcmp(ver, "HTTP/1.0", 8) == 0) {
        http11 = false;
    } else if (ver_len >= 5 && std::memcmp(ver, "HTTP/", 5) == 0) {
        *status = 505;
        return WebParse::kError;
    } else {
        return WebParse::kError;
    }
    std::string method(data, m);
    std::string target(data + t, te - t);
    // The target is not empty here, so target[0] exists. Absolute URLs and "*" are refused.
    if (target[0] != '/') {
        return WebParse::kError;
    }
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    if (path.find('%') != std::string::npos) {
        // No route has an encoded character in its path; refusing them keeps "/a%2f.." from
        // ever meaning something else than it shows.
        return WebParse::kError;
    }
    WebRequest r;
    r.method = method;
    r.path = path;
    r.query = q == std::string::npos ? std::string() : target.substr(q + 1);
    r.keepAlive = http11;
    r.headBytes = size_t(end - data) + 4;
    int count = 0;
    // A complete head contains a CR, so line_end is not null here. With no headers line_end equals
    // end, p starts past end and the loop is skipped.
    const char* p = line_end + 2;
    bool has_length = false;
    size_t length = 0;
    bool chunked = false;
    while (p < end) {
        const char* e = static_cast<const char*>(std::memchr(p, '\r', size_t(end - p)));
        // The last header's CR is the one at end, outside the searched range, so finding none
        // means the line runs up to end.
        if (e == nullptr) {
            e = end;
        }
        if (e + 1 < data + len && e < end && e[1] != '\n') {
            return WebParse::kError;
        }
        size_t n = size_t(e - p);
        if (++count > kWebHeaderMaxCount) {
            *status = 431;
            return WebParse::kError;
        }
        if (n == 0 || p[0] == ' ' || p[0] == '\t' || std::memchr(p, ':', n) == nullptr) {
            return WebParse::kError;  // no folded or nameless headers
        }
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == 0 || p[i] == '\n') {
                return WebParse::kError;
            }
        }
        std::string v;
        if (HeaderIs(p, n, "Authorization", &v)) {
            r.authorization = v;
        } else if (HeaderIs(p, n, "Connection", &v)) {
            // Only a value that is exactly one of these two words changes the default set from the
            // version; anything else leaves it alone. A later Connection header overrides an
            // earlier one.
            if (strcasecmp(v.c_str(), "close") == 0) {
                r.keepAlive = false;
            } else if (strcasecmp(v.c_str(), "keep-alive") == 0) {
                r.keepAlive = true;
            }
        } else if (HeaderIs(p, n, "Content-Length", &v)) {
            // Digits only, at most 9 of them; two lengths that differ are a smuggling attempt.
            if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
                return WebParse::kError;
            }
            // Nine digits give at most 999999999, which fits even a 32-bit size_t. Repeated equal
            // lengths are accepted.
            size_t l = size_t(std::strtoul(v.c_str(), nullptr, 10));
            if (has_length && l != length) {
                return WebParse::kError;
            }
            has_length = true;
            length = l;
        } else if (HeaderIs(p, n, "Transfer-Encoding", &v)) {
            chunked = true;
        } else if (HeaderIs(p, n, "Cookie", &v)) {
            r.hasCookie = true;
            std::string sv;
            // The first non-empty value of acceptable length wins, across several Cookie headers
            // too. An overlong one is skipped, but hasCookie stays set.
            if (r.session.empty() && WebCookieValue(v, kWebSessionCookie, &sv) &&
                sv.size() <= kWebCookieMaxBytes) {
                r.session = sv;
            }
        } else if (HeaderIs(p, n, "X-Requested-With", &v)) {
            r.fromScript = true;
        } else if (HeaderIs(p, n, "Content-Type", &v)) {
            // "Text/HTML ; charset=utf-8" becomes "text/html", so callers can compare in lower
            // case. Without a semicolon, substr takes the whole value.
            size_t semi = v.find(';');
            std::string t = v.substr(0, semi);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) {
                t.pop_back();
            }
            for (char& c : t) {
                if (c >= 'A' && c <= 'Z') {
                    c = char(c - 'A' + 'a');
                }
            }
            r.contentType = t;
        }
        p = e + 2;
    }
    bool post = method == "POST";
    // Checked after the headers, so a bad header in a request with another method gives its own
    // status rather than 405.
    if (method != "GET" && method != "HEAD" && !post) {
        *status = 405;
        return WebParse::kError;
    }
    if (chunked) {
        *status = post ? 411 : 400;
        return WebParse::kError;
    }
    if (!post) {
        if (has_length && length != 0) {
            return WebParse::kError;  // GET and HEAD take no body
        }
        length = 0;
    } else {
        if (!has_length) {
            *status = 411;
            return WebParse::kError;
        }
        // Tested before waiting for the body, so an oversized POST is refused as soon as its head
        // is complete.
        if (length > kWebBodyMaxBytes) {
            *status = 413;
            return WebParse::kError;
        }
        // Nothing has been stored in *out yet; the caller keeps its bytes and calls again with
        // more.
        if (len < r.headBytes + length) {
            return WebParse::kNeedMore;
        }
        r.body.assign(data + r.headBytes, length);
    }
    r.requestBytes = r.headBytes + length;
    *out = std::move(r);
    return WebParse::kRequest;
}

bool WebCookieValue(const std::string& header, const char* name, std::string* out)
{
    size_t nl = std::strlen(name);
    size_t pos = 0;
    while (pos < header.size()) {
        size_t semi = header.find(';', pos);
        if (semi == std::string::npos) {
            semi = header.size();
        }
        size_t b = pos;
        while (b < semi && (header[b] == ' ' || header[b] == '\t')) {
            ++b;
        }
        // The name must fill the whole part before "=", with exact case. In "a=1; pzsession=xyz"
        // the second item starts at 5, its "=" is at 14 and the value is bytes 15 to 17.
        if (semi - b > nl && header.compare(b, nl, name) == 0 && header[b + nl] == '=') {
            size_t vb = b + nl + 1;
            size_t ve = semi;
            while (ve > vb && (header[ve - 1] == ' ' || header[ve - 1] == '\t')) {
                --ve;
            }
            out->assign(header, vb, ve - vb);
            return true;
        }
        pos = semi + 1;
    }
    return false;
}

WebQuery WebQueryGet(const std::string& query, const char* key, std::string* out, size_t max_len)
{
    size_t kl = std::strlen(key);
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) {
            amp = query.size();
        }
        const char* item = query.data() + pos;
        size_t n = amp - pos;
        // The key is compared with the still-encoded text, and the byte after it must be "=" or
        // the item's end, so "id" does not match "idx=1".
        if (n >= kl && std::memcmp(item, key, kl) == 0 && (n == kl || item[kl] == '=')) {
            // A bare key without "=" counts as present with an empty value. In "b=x%20y", vb is 2
            // and the remaining 5 bytes decode to "x y".
            size_t vb = n == kl ? n : kl + 1;
            // The first match decides: a malformed value gives kBad even if the key occurs again
            // later.
            return Decode(item + vb, n - vb, out, max_len) ? WebQuery::kOk : WebQuery::kBad;
        }
        pos = amp + 1;
    }
    return WebQuery::kMissing;
}

bool WebBasicCredentials(const std::string& authorization, std::string* user,
                         std::string* password)
{
    if (authorization.size() < 7 || strncasecmp(authorization.c_str(), "Basic ", 6) != 0 ||
        authorization.size() > 400) {
        return false;
    }
    size_t b = 6;
    while (b < authorization.size() && authorization[b] == ' ') {
        ++b;
    }
    std::string plain;
    if (!Base64Decode(authorization.substr(b), &plain)) {
        return false;
    }
    // Split at the first colon, so a password may contain colons but a user name cannot.
    size_t colon = plain.find(':');
    if (colon == std::string::npos || plain.find('\0') != std::string::npos) {
        return false;
    }
    *user = plain.substr(0, colon);
    *password = plain.substr(colon + 1);
    // An empty password is accepted, an empty user is not. Both outputs have been written by now,
    // even when this returns false.
    return !user->empty();
}
