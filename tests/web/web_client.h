// A small HTTP client for the web side's tests: one GET per connection, read to the close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/base64.h"

namespace webtest {

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    bool answered = false;
};

// method target on 127.0.0.1:port with "Connection: close"; auth "user:password" ("" none),
// extra whole header lines, a body (sent with its Content-Length when not empty or for POST).
// Every wait is bounded (3 s without a byte ends the read).
inline Reply Request(int port, const std::string& method, const std::string& target,
                     const std::string& auth, const std::string& extra, const std::string& body)
{
    Reply r;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0) {
            close(s);
        }
        return r;
    }
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!auth.empty()) {
        req += "Authorization: Basic " +
               Base64Encode(reinterpret_cast<const uint8_t*>(auth.data()), auth.size()) + "\r\n";
    }
    if (method == "POST" || !body.empty()) {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += extra + "\r\n" + body;
    size_t off = 0;
    while (off < req.size()) {
        ssize_t n = send(s, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        off += size_t(n);
    }
    std::string all;
    char buf[4096];
    for (;;) {
        pollfd pfd{s, POLLIN, 0};
        if (poll(&pfd, 1, 3000) <= 0) {
            break;
        }
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        all.append(buf, size_t(n));
    }
    close(s);
    size_t e = all.find("\r\n\r\n");
    if (e == std::string::npos || all.compare(0, 9, "HTTP/1.1 ") != 0) {
        return r;
    }
    r.answered = true;
    r.status = std::atoi(all.c_str() + 9);
    r.head = all.substr(0, e);
    r.body = all.substr(e + 4);
    return r;
}

inline Reply Get(int port, const std::string& target, const std::string& auth = "",
                 const std::string& extra = "")
{
    return Request(port, "GET", target, auth, extra, "");
}

// POST of a body with its content type.
inline Reply Post(int port, const std::string& target, const std::string& type,
                  const std::string& body, const std::string& extra = "")
{
    return Request(port, "POST", target, "", "Content-Type: " + type + "\r\n" + extra, body);
}

// The value of the "pzsession" cookie a reply sets ("" when none).
inline std::string SessionCookieOf(const Reply& r)
{
    const std::string key = "Set-Cookie: pzsession=";
    size_t at = r.head.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    size_t end = r.head.find_first_of(";\r", at);
    return r.head.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace webtest
