// Short-lived sign-in tokens: the web console's video URLs carry one in place of a password.
//
// Threads: the web thread issues, the stream listener checks (UserHasDevice); one mutex guards
// the table. A token is 120 random bits (getrandom) as "~" and 30 hex digits, so it fits the
// 31-character password field of the stream URLs; it belongs to one user and that user's rights
// at the time of issue, and ends after kUserTokenTtlSec of the time of day (ClockNow). The table
// is bounded: when full, the token closest to its end makes room.
// Not done here: revocation (tokens simply end), persistence across restarts.
#include "netsvc/users.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/clock.h"

namespace {

struct Token {
    char text[kUserTokenLen + 1] = {};
    char user[32] = {};
    char devices[1024] = {};
    bool admin = false;
    time_t ends = 0;
};

std::mutex gTokenMutex;
Token gTokens[kUserTokenMax];  // gTokenMutex

bool SameText(const char* a, const char* b, size_t n)
{
    unsigned char d = 0;
    for (size_t i = 0; i < n; ++i) {
        d |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return d == 0;
}

bool ListHas(const char* list, const char* id)
{
    size_t n = std::strlen(id);
    const char* p = list;
    while (n > 0 && *p != 0) {
        while (*p == ' ') {
            ++p;
        }
        const char* b = p;
        while (*p != 0 && *p != ' ') {
            ++p;
        }
        if (size_t(p - b) == n && std::memcmp(b, id, n) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool UserTokenIssue(const char* user, bool admin, const char* devices,
                    char out[kUserTokenLen + 1])
{
    if (user == nullptr || devices == nullptr || std::strlen(user) >= sizeof(Token::user) ||
        std::strlen(devices) >= sizeof(Token::devices)) {
        return false;
    }
    unsigned char rnd[15];
    if (getrandom(rnd, sizeof rnd, 0) != ssize_t(sizeof rnd)) {
        return false;
    }
    Token t;
    t.text[0] = '~';
    for (size_t i = 0; i < sizeof rnd; ++i) {
        std::snprintf(t.text + 1 + 2 * i, 3, "%02x", rnd[i]);
    }
    std::snprintf(t.user, sizeof t.user, "%s", user);
    std::snprintf(t.devices, sizeof t.devices, "%s", devices);
    t.admin = admin;
    time_t now = ClockNow();
    t.ends = now + kUserTokenTtlSec;
    std::lock_guard<std::mutex> g(gTokenMutex);
    int slot = 0;
    for (int i = 0; i < kUserTokenMax; ++i) {
        if (gTokens[i].ends <= now) {
            slot = i;
            break;
        }
        if (gTokens[i].ends < gTokens[slot].ends) {
            slot = i;
        }
    }
    gTokens[slot] = t;
    std::memcpy(out, t.text, kUserTokenLen + 1);
    return true;
}

int UserTokenCheck(const char* user, const char* token, const char* id)
{
    if (user == nullptr || token == nullptr || std::strlen(token) != kUserTokenLen ||
        token[0] != '~') {
        return -1;
    }
    time_t now = ClockNow();
    std::lock_guard<std::mutex> g(gTokenMutex);
    for (const Token& t : gTokens) {
        if (t.ends > now && SameText(t.text, token, kUserTokenLen)) {
            if (std::strcmp(t.user, user) != 0) {
                return 0;
            }
            if (t.admin) {
                return 2;
            }
            return id != nullptr && ListHas(t.devices, id) ? 1 : 0;
        }
    }
    return -1;
}
