// A client of the command port for the tests and the load tool: plain TCP or WebSocket
// (masked frames, as a browser sends them), requests as RelayHead + payload, replies read as
// the byte stream the server sends (frames unwrapped in WebSocket mode).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command/relay_head.h"
#include "foundation/bytes.h"

namespace cmdtest {

struct Reply {
    RelayRHead head;
    std::vector<uint8_t> payload;
    bool ok = false;
};

class Client {
public:
    Client() = default;
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // rcvbuf > 0: the receive buffer is set first (before the window is announced), so a client
    // that stops reading fills it with that little.
    bool Connect(int port, int rcvbuf = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            return false;
        }
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    void Close()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    int fd() const { return fd_; }

    // HTTP upgrade; true on a 101 answer.
    bool Upgrade(const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==")
    {
        std::string req =
            "GET /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
        if (!key.empty()) {
            req += "Sec-WebSocket-Key: " + key + "\r\n";
        }
        req += "\r\n";
        if (!SendRaw(req.data(), req.size())) {
            return false;
        }
        std::string got;
        char c = 0;
        while (got.find("\r\n\r\n") == std::string::npos) {
            if (!RecvRaw(reinterpret_cast<uint8_t*>(&c), 1, 3000)) {
                return false;
            }
            got += c;
        }
        ws_ = got.find(" 101 ") != std::string::npos;
        return ws_;
    }

    static RelayHead Head(uint32_t code, const char* user, const char* pass, uint32_t size = 0,
                          uint32_t count = 0)
    {
        RelayHead h;
        h.code = code;
        h.size = size;
        h.count = count;
        h.tag = 0x1234 + code;
        snprintf(h.user, sizeof h.user, "%s", user);
        snprintf(h.password, sizeof h.password, "%s", pass);
        snprintf(h.echo, sizeof h.echo, "echo-%u", code);
        return h;
    }

    bool Send(const RelayHead& h, const std::vector<uint8_t>& payload = {})
    {
        std::vector<uint8_t> bytes(kRelayHeadSize);
        RelayHeadEncode(h, bytes.data());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return SendBlock(bytes);
    }

    // Plain: the bytes as they are. WebSocket: one masked binary frame.
    bool SendBlock(const std::vector<uint8_t>& bytes)
    {
        std::vector<uint8_t> f = Wire(bytes);
        return SendRaw(f.data(), f.size());
    }

    // The bytes SendBlock puts on the wire for one block.
    std::vector<uint8_t> Wire(const std::vector<uint8_t>& bytes) const
    {
        if (!ws_) {
            return bytes;
        }
        std::vector<uint8_t> f;
        f.push_back(0x82);
        size_t n = bytes.size();
        if (n < 126) {
            f.push_back(uint8_t(0x80 | n));
        } else {
            f.push_back(0x80 | 126);
            f.push_back(uint8_t(n >> 8));
            f.push_back(uint8_t(n));
        }
        const uint8_t mask[4] = {0x11, 0x5a, 0xc3, 0x7e};
        f.insert(f.end(), mask, mask + 4);
        for (size_t i = 0; i < n; ++i) {
            f.push_back(bytes[i] ^ mask[i % 4]);
        }
        return f;
    }

    // Header and payload as Send puts them on the wire.
    std::vector<uint8_t> RequestWire(const RelayHead& h, const std::vector<uint8_t>& payload) const
    {
        std::vector<uint8_t> bytes(kRelayHeadSize);
        RelayHeadEncode(h, bytes.data());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return Wire(bytes);
    }

    bool SendRaw(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        while (n > 0) {
            ssize_t k = send(fd_, b, n, MSG_NOSIGNAL);
            if (k <= 0) {
                return false;
            }
            b += k;
            n -= size_t(k);
        }
        return true;
    }

    bool RecvRaw(uint8_t* p, size_t n, int timeout_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (n > 0) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) {
                return false;
            }
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, left) != 1) {
                return false;
            }
            ssize_t k = recv(fd_, p, n, 0);
            if (k <= 0) {
                return false;
            }
            p += k;
            n -= size_t(k);
        }
        return true;
    }

    // One server frame (WebSocket mode): its payload and head size.
    bool RecvFrame(std::vector<uint8_t>* out, size_t* head_size, int timeout_ms)
    {
        uint8_t h[10];
        if (!RecvRaw(h, 2, timeout_ms) || h[0] != 0x82 || (h[1] & 0x80) != 0) {
            return false;
        }
        uint64_t n = h[1] & 0x7F;
        *head_size = 2;
        if (n == 126) {
            if (!RecvRaw(h + 2, 2, timeout_ms)) {
                return false;
            }
            n = GetU16BE(h + 2);
            *head_size = 4;
        } else if (n == 127) {
            if (!RecvRaw(h + 2, 8, timeout_ms)) {
                return false;
            }
            n = (uint64_t(GetU32BE(h + 2)) << 32) | GetU32BE(h + 6);
            *head_size = 10;
        }
        out->resize(size_t(n));
        return n == 0 || RecvRaw(out->data(), size_t(n), timeout_ms);
    }

    // n bytes of the reply stream.
    bool RecvBytes(uint8_t* p, size_t n, int timeout_ms)
    {
        if (!ws_) {
            return RecvRaw(p, n, timeout_ms);
        }
        while (pending_.size() < n) {
            std::vector<uint8_t> f;
            size_t hs = 0;
            if (!RecvFrame(&f, &hs, timeout_ms)) {
                return false;
            }
            pending_.insert(pending_.end(), f.begin(), f.end());
        }
        std::memcpy(p, pending_.data(), n);
        pending_.erase(pending_.begin(), pending_.begin() + long(n));
        return true;
    }

    Reply RecvReply(int timeout_ms = 3000)
    {
        Reply r;
        uint8_t h[kRelayRHeadSize];
        if (!RecvBytes(h, sizeof h, timeout_ms)) {
            return r;
        }
        r.head = RelayRHeadDecode(h);
        if (r.head.size > (64u << 20)) {
            return r;
        }
        r.payload.resize(r.head.size);
        r.ok = r.head.size == 0 || RecvBytes(r.payload.data(), r.head.size, timeout_ms);
        return r;
    }

    Reply Call(const RelayHead& h, const std::vector<uint8_t>& payload = {}, int timeout_ms = 3000)
    {
        if (!Send(h, payload)) {
            return Reply{};
        }
        return RecvReply(timeout_ms);
    }

    // True when nothing arrives within ms.
    bool Quiet(int ms)
    {
        pollfd pf{fd_, POLLIN, 0};
        return poll(&pf, 1, ms) == 0;
    }
    // True when the server closed the connection within ms.
    bool ClosedWithin(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, 50) == 1) {
                uint8_t b[256];
                ssize_t k = recv(fd_, b, sizeof b, MSG_DONTWAIT);
                if (k == 0 || (k < 0 && errno != EAGAIN)) {
                    return true;
                }
            }
        }
        return false;
    }
    // True when the server has closed or reset the connection, without reading anything.
    bool PeerGone() const
    {
        pollfd pf{fd_, POLLRDHUP, 0};
        return poll(&pf, 1, 0) == 1 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    bool websocket() const { return ws_; }
    // The upgrade was made by hand (SendRaw): frames from now on.
    void UseWebSocket() { ws_ = true; }
    // True when bytes (or the close) wait to be read.
    bool Readable() const
    {
        pollfd pf{fd_, POLLIN, 0};
        return poll(&pf, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    bool ws_ = false;
    std::vector<uint8_t> pending_;
};

}  // namespace cmdtest
