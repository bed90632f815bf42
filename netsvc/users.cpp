// Users and the vehicle registry, read from the configuration store (package "password" for
// the operators, "car" for the vehicles).
//
// Threads: CheckUserGetList / UserHasDevice run on the command service thread, UpdateUserDevice
// on the monitor threads, CountTotalDevice at start-up. The store has its own lock; the user
// table (gUserName, gUserDevices) and gDeviceCount are written here without a lock and read as
// text by the notification builders (a reader may see a half-updated entry while it changes).
// Passwords are compared here and never logged; they stay in the store in its own format
// because the recorder's other tools read them there.
// Not done here: registry edits (the command service does them through the store and the tool).
#include "netsvc/users.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"

char gUserName[kMaxUsers][32];
char gUserDevices[kMaxUsers][260];
int gDeviceCount = 0;

namespace {

// Names and passwords are written with at most 31 characters, but the store may hold longer
// ones (set with the tool): they are read in this much and compared whole. A stored value that
// fills the buffer (possibly cut) never matches, so that no prefix of a secret logs in.
constexpr int kSecretReadBytes = 256;
constexpr int kDeviceListBytes = 1024;

// The stored text of key into buf (kSecretReadBytes); false when missing, empty or too long.
bool ReadSecret(const char* key, char* buf)
{
    LIB_uci_get_str(key, buf, kSecretReadBytes, "");
    size_t n = strnlen(buf, kSecretReadBytes);
    return n > 0 && n < static_cast<size_t>(kSecretReadBytes - 1);
}

// Whole, case-sensitive comparison that does not stop at the first differing byte.
bool SameSecret(const char* a, const char* b)
{
    size_t la = strlen(a);
    size_t lb = strlen(b);
    unsigned diff = la == lb ? 0 : 1;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; ++i) {
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    }
    return diff == 0;
}

// True when id is one of the space-separated entries of list.
bool ListHasEntry(const char* list, const char* id)
{
    std::string_view want(id);
    if (want.empty()) {
        return false;
    }
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t sp = rest.find(' ');
        std::string_view entry = rest.substr(0, sp);
        if (entry == want) {
            return true;
        }
        if (sp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(sp + 1);
    }
    return false;
}

}  // namespace

int CheckUserGetList(char* out, const char* user, const char* password)
{
    if (user == nullptr || password == nullptr || user[0] == '\0') {
        return 0;  // an empty name never logs in (also when a name is not configured)
    }
    char name[kSecretReadBytes];
    char pass[kSecretReadBytes];
    // An empty stored password matches an empty given one; an overlong one matches nothing.
    auto pass_matches = [&](const char* key) {
        return ReadSecret(key, pass) ? SameSecret(pass, password)
                                     : pass[0] == '\0' && password[0] == '\0';
    };
    if (ReadSecret("password.admin.name", name) && SameSecret(name, user) &&
        pass_matches("password.admin.password")) {
        return 1;
    }
    for (int i = 0; i < kMaxUsers; ++i) {
        char key[64];
        snprintf(key, sizeof key, "password.user%d.name", i);
        if (!ReadSecret(key, name)) {
            continue;
        }
        snprintf(key, sizeof key, "password.user%d.password", i);
        if (SameSecret(name, user) && pass_matches(key)) {
            if (out != nullptr) {
                snprintf(key, sizeof key, "password.user%d.devices", i);
                LIB_uci_get_list(key, out, kDeviceListBytes);
            }
            return 0;
        }
    }
    return 0;
}

bool UserHasDevice(const char* user, const char* password, const char* id, int* is_admin)
{
    int tok = UserTokenCheck(user, password, id);
    if (tok >= 0) {
        if (is_admin != nullptr) {
            *is_admin = tok == 2 ? 1 : 0;
        }
        return tok > 0;
    }
    char list[kDeviceListBytes] = {};
    int admin = CheckUserGetList(list, user, password);
    if (is_admin != nullptr) {
        *is_admin = admin;
    }
    if (admin == 1) {
        return true;
    }
    return id != nullptr && ListHasEntry(list, id);
}

void UpdateUserDevice()
{
    for (int i = 0; i < kMaxUsers; ++i) {
        char key[64];
        char name[sizeof gUserName[0]];
        char devices[sizeof gUserDevices[0]];
        snprintf(key, sizeof key, "password.@user[%d].name", i);
        LIB_uci_get_str(key, name, sizeof name, "");
        snprintf(key, sizeof key, "password.@user[%d].devices", i);
        LIB_uci_get_list(key, devices, sizeof devices);
        memcpy(gUserName[i], name, sizeof name);
        memcpy(gUserDevices[i], devices, sizeof devices);
        PutLogs("name[%d] = [%s], user_device[%s]\n", i, gUserName[i], gUserDevices[i]);
    }
}

void CountTotalDevice()
{
    char list[kDeviceListBytes];
    LIB_uci_get_list("car.reg.id", list, sizeof list);
    int count = 0;
    bool in_id = false;
    for (const char* p = list; *p != '\0'; ++p) {
        if (*p == ' ') {
            in_id = false;
        } else if (!in_id) {
            in_id = true;
            ++count;
        }
    }
    gDeviceCount = count;
}

bool IsRegisteredDevice(const char* id)
{
    if (id == nullptr) {
        return false;
    }
    char list[kDeviceListBytes];
    LIB_uci_get_list("car.reg.id", list, sizeof list);
    return ListHasEntry(list, id);
}
