// The session table of the web side (see web_session.h).
//
// Threads: the web thread signs in and out and looks sessions up; tests call from their own
// thread. gSessionMutex guards the whole table; nothing else is locked while it is held.
// A lookup walks every entry and compares each token in constant time, so the answer time does
// not tell how much of a guessed token was right. The table is small (kWebSessionMax).
// Not done here: persistence, limits per user, checking the pair (the caller's login check).
#include "web/web_session.h"

#include <sys/random.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/clock.h"

namespace {

struct Session {
    std::string token;
    std::string user;
    std::string password;
    time_t lastUse = 0;
};

std::mutex gSessionMutex;
std::vector<Session> gSessions;  // gSessionMutex; at most kWebSessionMax

bool SameToken(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        d |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return d == 0;
}

void Wipe(Session* s)
{
    if (!s->password.empty()) {
        explicit_bzero(s->password.data(), s->password.size());
    }
    s->password.clear();
}

bool Expired(const Session& s, time_t now)
{
    return now - s.lastUse > kWebSessionIdleSec || now < s.lastUse - kWebSessionIdleSec;
}

// Drops expired sessions; under gSessionMutex.
void Sweep(time_t now)
{
    for (size_t i = gSessions.size(); i-- > 0;) {
        if (Expired(gSessions[i], now)) {
            Wipe(&gSessions[i]);
            gSessions.erase(gSessions.begin() + long(i));
        }
    }
}

}  // namespace

bool WebSessionCreate(const std::string& user, const std::string& password, std::string* token)
{
    uint8_t rnd[kWebSessionTokenBytes];
    if (getrandom(rnd, sizeof rnd, 0) != ssize_t(sizeof rnd)) {
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string t;
    t.reserve(2 * sizeof rnd);
    for (uint8_t b : rnd) {
        t.push_back(kHex[b >> 4]);
        t.push_back(kHex[b & 15]);
    }
    explicit_bzero(rnd, sizeof rnd);
    time_t now = ClockNow();
    std::lock_guard<std::mutex> g(gSessionMutex);
    Sweep(now);
    if (int(gSessions.size()) >= kWebSessionMax) {
        size_t oldest = 0;
        for (size_t i = 1; i < gSessions.size(); ++i) {
            if (gSessions[i].lastUse < gSessions[oldest].lastUse) {
                oldest = i;
            }
        }
        Wipe(&gSessions[oldest]);
        gSessions.erase(gSessions.begin() + long(oldest));
    }
    Session s;
    s.token = t;
    s.user = user;
    s.password = password;
    s.lastUse = now;
    gSessions.push_back(std::move(s));
    *token = std::move(t);
    return true;
}

bool WebSessionFind(const std::string& token, std::string* user, std::string* password)
{
    if (token.size() != 2 * kWebSessionTokenBytes) {
        return false;
    }
    time_t now = ClockNow();
    std::lock_guard<std::mutex> g(gSessionMutex);
    Sweep(now);
    Session* found = nullptr;
    for (Session& s : gSessions) {
        if (SameToken(s.token, token)) {
            found = &s;
        }
    }
    if (found == nullptr) {
        return false;
    }
    found->lastUse = now;
    *user = found->user;
    *password = found->password;
    return true;
}

void WebSessionDrop(const std::string& token)
{
    std::lock_guard<std::mutex> g(gSessionMutex);
    for (size_t i = gSessions.size(); i-- > 0;) {
        if (SameToken(gSessions[i].token, token)) {
            Wipe(&gSessions[i]);
            gSessions.erase(gSessions.begin() + long(i));
        }
    }
}

int WebSessionCount()
{
    std::lock_guard<std::mutex> g(gSessionMutex);
    Sweep(ClockNow());
    return int(gSessions.size());
}

void WebSessionClear()
{
    std::lock_guard<std::mutex> g(gSessionMutex);
    for (Session& s : gSessions) {
        Wipe(&s);
    }
    gSessions.clear();
}
