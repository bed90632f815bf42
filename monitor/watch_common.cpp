// Shared pieces of the alarm push and the fence and route monitors (see watch_common.h).
//
// Threads: any; reads the user table (netsvc/users.h) without a lock, as its other readers do,
// and the configuration store through its own lock. Does not: keep state.
#include "monitor/watch_common.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/config.h"
#include "foundation/log.h"
#include "netsvc/users.h"

namespace {

constexpr int kRegListBytes = 1024;

bool IsWholeEntry(std::string_view list, std::string_view id)
{
    while (!list.empty()) {
        size_t sp = list.find(' ');
        if (list.substr(0, sp) == id) {
            return true;
        }
        if (sp == std::string_view::npos) {
            break;
        }
        list.remove_prefix(sp + 1);
    }
    return false;
}

}  // namespace

bool WatchListNames(const char* list, const char* id)
{
    return list != nullptr && id != nullptr && id[0] != '\0' && std::strstr(list, id) != nullptr;
}

void WatchUserList(const char* id, char* out, size_t size)
{
    if (size == 0) {
        return;
    }
    out[0] = '\0';
    std::string acc;
    for (int i = 0; i < kMaxUsers; ++i) {
        char name[sizeof gUserName[0]];
        char devs[sizeof gUserDevices[0]];
        // Copied first: the table is rewritten by the reload of another monitor thread.
        std::memcpy(name, gUserName[i], sizeof name);
        std::memcpy(devs, gUserDevices[i], sizeof devs);
        name[sizeof name - 1] = '\0';
        devs[sizeof devs - 1] = '\0';
        if (name[0] != '\0' && WatchListNames(devs, id)) {
            acc += name;
            acc += ';';
        }
    }
    std::snprintf(out, size, "%s", acc.c_str());
}

int WatchReportAmbiguity(const char* tag, const char* what, const char* list)
{
    if (list == nullptr || list[0] == '\0') {
        return 0;
    }
    char reg[kRegListBytes] = {};
    LIB_uci_get_list("car.reg.id", reg, sizeof reg);
    int count = 0;
    std::string_view rest(reg);
    while (!rest.empty()) {
        size_t sp = rest.find(' ');
        std::string id(rest.substr(0, sp));
        if (!id.empty() && WatchListNames(list, id.c_str()) && !IsWholeEntry(list, id)) {
            PutLogs("**** <%s> %s device list [%s] also names [%s] (matched as text)\n", tag,
                    what, list, id.c_str());
            ++count;
        }
        if (sp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(sp + 1);
    }
    return count;
}

bool WatchParseDouble(const char* text, double* out)
{
    if (text == nullptr) {
        return false;
    }
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    if (*text == '\0') {
        return false;
    }
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text) {
        return false;
    }
    while (*end == ' ' || *end == '\t') {
        ++end;
    }
    if (*end != '\0' || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}
