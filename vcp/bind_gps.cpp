// GPS intake: the RMC and alternative-line decoders, storing positions in the GPS/event
// database with failure counting, the GPS resend handler, and the UDP relay line.
//
// Threads: everything here runs on the bind manager's receive thread, except SystemOpenDB
// (start-up). The relay settings and socket are used from that thread only (RelayMutex
// guards them anyway so tests may reset them). The per-vehicle row limit and the failure
// count are receive-thread state (gLimitMutex guards the limiter for tests that read it).
// Does not: read the time of day other than through ClockNow, build SQL (the row goes through
// LIB_insertGPSLoationTable, bound values).
//
// Row limit: one device id stores at most "protocol.gpsdb.id_rows_per_sec" rows (default 10,
// 1..1000) in one second of the clock; the rest are counted and logged once a second. At most
// kLimitIds ids are tracked in one second; rows of further ids in that second are not stored.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
#include <unistd.h>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/time_text.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "vcp/bind_manager.h"

namespace {

constexpr size_t kMaxRmcLine = 128;
constexpr int kRelayReadEverySec = 60;
constexpr uint32_t kRebootAfterFailures = 99999;

OSA_MutexHndl gRelayMutex;
struct RelayState {
    bool read = false;
    time_t readTime = 0;
    bool enabled = false;
    char ip[16] = {};
    int port = 0;
    int sock = -1;
} gRelay;   // guarded by gRelayMutex

bool gRebootIssued = false;  // receive thread only

constexpr const char* kIdRowsKey = "protocol.gpsdb.id_rows_per_sec";
constexpr int kIdRowsDefault = 10;
constexpr int kIdRowsMax = 1000;
constexpr size_t kLimitIds = 65536;

OSA_MutexHndl gLimitMutex;
struct RowLimit {
    time_t second = -1;                                // the second counted
    int perSec = kIdRowsDefault;                       // read at each new second
    std::unordered_map<std::string, uint32_t> rows;    // id -> rows stored this second
    uint32_t dropped = 0;                              // rows not stored this second
    uint32_t droppedIds = 0;                           // ids that lost rows this second
    uint64_t droppedTotal = 0;
} gLimit;   // guarded by gLimitMutex

int64_t gLostSeen = 0;   // LIB_gpsRowsLost already counted (receive thread)

// True when id may store one more row now (and counts it).
bool RowAllowed(const char* id)
{
    OsaLock lock(&gLimitMutex);
    time_t now = ClockNow();
    if (now != gLimit.second) {
        if (gLimit.dropped > 0) {
            PutLogs("**** <Bind> GPS rows over %d a second per vehicle: %u not stored in the "
                    "last second (%u ids, %llu in all)\n",
                    gLimit.perSec, gLimit.dropped, gLimit.droppedIds,
                    static_cast<unsigned long long>(gLimit.droppedTotal));
        }
        gLimit.second = now;
        gLimit.rows.clear();
        gLimit.dropped = 0;
        gLimit.droppedIds = 0;
        int v = kIdRowsDefault;
        LIB_uci_get_int(kIdRowsKey, &v, kIdRowsDefault);
        if (v < 1 || v > kIdRowsMax) {
            PutLogs("**** <Bind> %s = %d is out of range 1..%d, using %d\n", kIdRowsKey, v,
                    kIdRowsMax, kIdRowsDefault);
            v = kIdRowsDefault;
        }
        gLimit.perSec = v;
    }
    std::string key(id, strnlen(id, 12));
    auto it = gLimit.rows.find(key);
    if (it == gLimit.rows.end()) {
        if (gLimit.rows.size() < kLimitIds) {
            gLimit.rows.emplace(std::move(key), 1u);
            return true;
        }
    } else if (it->second < uint32_t(gLimit.perSec)) {
        ++it->second;
        return true;
    } else if (it->second == uint32_t(gLimit.perSec)) {
        ++it->second;   // marks the id as counted among the losers once
        ++gLimit.droppedIds;
    }
    ++gLimit.dropped;
    ++gLimit.droppedTotal;
    return false;
}

// Counts n failed stores of GPS rows (the rule of the failure counter: database log at the
// first and every 10,000th, console at the first and every 100th, a reboot above 99,999).
void CountStoreFailures(int64_t n)
{
    for (int64_t k = 0; k < n; ++k) {
        uint32_t c = gDBErrorCount;
        char text[96];
        std::snprintf(text, sizeof text, "GPS Insert DB failed, Total = %u\n", c);
        if (c == 1 || c % 10000 == 0) {
            LogToDbMsg(2, 0, text);
        }
        if (c == 1 || c % 100 == 0) {
            PutLogs("**** <%s> GPS Insert DB failed, Total = %u\n", "BindInsertGpsDb", c);
        }
        if (c > kRebootAfterFailures && !gRebootIssued) {
            PutLogs("**** <%s> GPS Insert DB failed, Total = %u\n", "BindInsertGpsDb", c);
            gRebootIssued = true;
            PlatformRunTool({"reboot"}, false);
        }
        gDBErrorCount = c + 1;
    }
}

void SetOut(double* p, double v)
{
    if (p != nullptr) {
        *p = v;
    }
}

int Invalid(double* lat, double* lon, double* speed, double* course)
{
    SetOut(lat, 0);
    SetOut(lon, 0);
    SetOut(speed, 0);
    SetOut(course, 0);
    return -1;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool AllDigits(const std::string& s, size_t from, size_t to)
{
    for (size_t i = from; i < to && i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// Whole minutes (two digits at from) plus the fraction of the digits after them.
double MinutesNoPoint(const std::string& f, size_t from)
{
    double whole = std::atof(f.substr(from, 2).c_str());
    std::string frac = f.size() > from + 2 ? f.substr(from + 2) : "";
    double fr = frac.empty() ? 0.0 : std::atof(("0." + frac).c_str());
    return whole + fr;
}

}  // namespace

int gprmc_decode(const char* line, double* lat, double* lon, double* speed, double* course)
{
    if (line == nullptr || strnlen(line, kMaxRmcLine) >= kMaxRmcLine) {
        return 0;
    }
    const char* start = std::strstr(line, "$GPRMC");
    if (start == nullptr) {
        start = std::strstr(line, "$GNRMC");
    }
    if (start == nullptr) {
        return 0;
    }
    const char* star = std::strchr(start, '*');
    if (star == nullptr) {
        return 0;
    }
    if (star > start && star[-1] == 'N') {
        return 0;
    }
    std::string body(start, size_t(star - start));
    double la = 0;
    double lo = 0;
    double sp = 0;
    double co = 0;
    int field = 0;
    size_t pos = 0;
    int seen = 0;  // fields 2..6 must all be there
    while (field <= 11) {
        size_t comma = body.find(',', pos);
        std::string f = body.substr(pos, comma == std::string::npos ? std::string::npos
                                                                     : comma - pos);
        switch (field) {
        case 2:
            if (f != "A") {
                return Invalid(lat, lon, speed, course);
            }
            ++seen;
            break;
        case 3:
            if (f.size() != 9 || f.find('.') != 4 || !AllDigits(f, 0, 4)) {
                return Invalid(lat, lon, speed, course);
            }
            la = std::atof(f.substr(0, 2).c_str()) + std::atof(f.substr(2).c_str()) / 60.0;
            ++seen;
            break;
        case 4:
            if (f == "S") {
                la = -la;
            } else if (f != "N") {
                return Invalid(lat, lon, speed, course);
            }
            ++seen;
            break;
        case 5:
            if (f.size() != 10 || f.find('.') != 5 || !AllDigits(f, 0, 5)) {
                return Invalid(lat, lon, speed, course);
            }
            lo = std::atof(f.substr(0, 3).c_str()) + std::atof(f.substr(3).c_str()) / 60.0;
            ++seen;
            break;
        case 6:
            if (f == "W") {
                lo = -lo;
            } else if (f != "E") {
                return Invalid(lat, lon, speed, course);
            }
            ++seen;
            break;
        case 7:
            sp = std::atof(f.c_str()) * 1.852;
            break;
        case 8:
            co = std::atof(f.c_str());
            break;
        default:
            break;
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
        ++field;
    }
    if (seen != 5) {
        return Invalid(lat, lon, speed, course);
    }
    uint8_t sum = NmeaChecksum(start);
    int h = HexDigit(star[1]);
    int l = h >= 0 ? HexDigit(star[2]) : -1;
    if (h < 0 || l < 0 || uint8_t(h * 16 + l) != sum) {
        return Invalid(lat, lon, speed, course);
    }
    SetOut(lat, la);
    SetOut(lon, lo);
    SetOut(speed, sp);
    SetOut(course, co);
    return 1;
}

int Palto_gprmc_decode(const char* line, double* lat, double* lon, double* speed,
                       double* course, uint8_t flags[8])
{
    if (flags != nullptr) {
        std::memset(flags, 0, 8);
    }
    if (line == nullptr || line[0] == '\0') {
        return 0;
    }
    std::string s(line, strnlen(line, 256));
    double la = 0;
    double lo = 0;
    double sp = 0;
    double co = 0;
    uint8_t fl[8] = {};
    int field = 0;
    size_t pos = 0;
    int seen = 0;  // fields 3 and 4 must be there
    bool bad = false;
    while (!bad) {
        size_t comma = s.find(',', pos);
        std::string f =
            s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        switch (field) {
        case 3:
            if (f.size() <= 5 || !AllDigits(f, 1, 5)) {
                bad = true;
                break;
            }
            lo = std::atof(f.substr(1, 4).c_str()) + MinutesNoPoint(f, 5) / 60.0;
            if (f[0] == 'W') {
                lo = -lo;
            } else if (f[0] != 'E') {
                bad = true;
            }
            ++seen;
            break;
        case 4:
            if (f.size() <= 3 || !AllDigits(f, 1, 3)) {
                bad = true;
                break;
            }
            la = std::atof(f.substr(1, 2).c_str()) + MinutesNoPoint(f, 3) / 60.0;
            if (f[0] == 'S') {
                la = -la;
            } else if (f[0] != 'N') {
                bad = true;
            }
            ++seen;
            break;
        case 5:
            for (size_t i = 0; i < 8 && i < f.size(); ++i) {
                fl[i] = f[i] == '1' ? 1 : 0;
            }
            break;
        case 6:
            sp = std::atof(f.c_str()) / 10.0;
            break;
        case 7:
            co = std::atof(f.c_str());
            break;
        default:
            break;
        }
        if (comma == std::string::npos || field >= 11) {
            break;   // end of the line, or the twelfth comma
        }
        pos = comma + 1;
        ++field;
    }
    if (bad || seen != 2) {
        return Invalid(lat, lon, speed, course);
    }
    SetOut(lat, la);
    SetOut(lon, lo);
    SetOut(speed, sp);
    SetOut(course, co);
    if (flags != nullptr) {
        std::memcpy(flags, fl, 8);
    }
    return 1;
}

int SystemOpenDB(sqlite3** db)
{
    // The database layer maps the system's path into the current profile (PlatformPath).
    if (LIB_openDataBase("/media/sda1/gps.db", db) != 0 || *db == nullptr) {
        *db = nullptr;
        PutLogs("**** [%s] open gps database failed !\n", "SystemOpenDB");
        return 0;
    }
    PutLogs("[%s] open gps database success !\n", "SystemOpenDB");
    gBindMgr->db = *db;
    return 1;
}

int BindInsertGpsDb(BindManager* mgr, const char* id, const char* line, int kind, time_t t,
                    double* lat, double* lon, const char* extra)
{
    char time_text[32] = "";
    if (t != 0) {
        ToolGetTimeStrSet(t, 5, time_text, sizeof time_text);
    }
    if (line == nullptr) {
        return 0;
    }
    const char* p = std::strstr(line, "$GPRMC");
    if (p == nullptr) {
        return 0;
    }
    GpsRow row;
    int r = 0;
    if (kind == 'R') {
        r = gprmc_decode(p, &row.lat, &row.lon, &row.speed, &row.course);
    } else if (kind == 'J') {
        uint8_t flags[8];
        r = Palto_gprmc_decode(p, &row.lat, &row.lon, &row.speed, &row.course, flags);
    }
    if (r != 1) {
        return r;
    }
    SetOut(lat, row.lat);
    SetOut(lon, row.lon);
    std::snprintf(row.line, sizeof row.line, "%s", line);
    std::snprintf(row.id, sizeof row.id, "%.12s", id ? id : "");
    if (mgr->db == nullptr) {
        PutLogs("****<%s> Sql DB = NULL\n", "BindInsertGpsDb");
        return 1;
    }
    BindGpsCountLostRows(mgr);
    if (!RowAllowed(row.id)) {
        return 1;   // a valid position, not stored: counted by the limiter
    }
    if (LIB_insertGPSLoationTable(mgr->db, &row, time_text, extra ? extra : "") != -1) {
        return 1;
    }
    CountStoreFailures(1);
    return 1;
}

void BindGpsCountLostRows(BindManager* mgr)
{
    if (mgr->db == nullptr) {
        return;
    }
    int64_t lost = LIB_gpsRowsLost(mgr->db);
    if (lost < gLostSeen) {
        gLostSeen = 0;   // another handle since: its count starts again
    }
    if (lost > gLostSeen) {
        CountStoreFailures(lost - gLostSeen);
        gLostSeen = lost;
    }
}

uint64_t BindGpsRowsLimited()
{
    OsaLock lock(&gLimitMutex);
    return gLimit.droppedTotal;
}

void BindGpsLimitReset()
{
    OsaLock lock(&gLimitMutex);
    gLimit = RowLimit{};
}

int BindReq_GpsResend(BindManager* mgr, const uint8_t* pkt, size_t len,
                      const sockaddr_in* from, int sock, int is_vcp, const char* otext)
{
    MdvrHead h = MdvrHeadDecodeN(pkt, len);
    if (h.type != kMdvrGpsResend) {
        return 0;
    }
    gBeatNum.fetch_add(1, std::memory_order_relaxed);
    GpsResendBody b = GpsResendDecode(pkt, len);
    char t_text[32];
    ToolGetTimeStrSet(time_t(b.time), 5, t_text, sizeof t_text);
    PutLogs("<%s> Resend ID(%s) %s [%s]\n", "BindReq_GpsResend", LogPeerText(b.id).c_str(),
            t_text, LogPeerText(b.gps).c_str());
    if (b.gps_present != 0 && DeviceIdValidLen(b.id) != 0) {
        int r = BindInsertGpsDb(mgr, b.id, b.gps, b.gps_kind, time_t(b.time), nullptr, nullptr,
                                otext);
        if (r == 1) {
            BindSendGpsRelay(b.id, b.gps, 0);
        }
    }
    if (!is_vcp) {
        BindSendHead(mgr, sock, pkt, len, true, from);
    }
    return 1;
}

void BindGpsRelayReset()
{
    OsaLock lock(&gRelayMutex);
    if (gRelay.sock >= 0) {
        close(gRelay.sock);
    }
    gRelay = RelayState{};
}

void BindSendGpsRelay(const char* id, const char* line, int acc)
{
    OsaLock lock(&gRelayMutex);
    time_t now = ClockNow();
    // A reading time ahead of now means the clock was set back: read again at once.
    if (!gRelay.read || now - gRelay.readTime > kRelayReadEverySec || now < gRelay.readTime) {
        gRelay.read = true;
        gRelay.readTime = now;
        int en = 0;
        LIB_uci_get_int("protocol.gpsrelay.enable", &en, 0);
        gRelay.enabled = en == 1;
        if (gRelay.enabled) {
            LIB_uci_get_str("protocol.gpsrelay.ip", gRelay.ip, sizeof gRelay.ip, "");
            LIB_uci_get_int("protocol.gpsrelay.port", &gRelay.port, 0);
            if (!CheckStrIsIp(gRelay.ip)) {
                PutLogs("**** <GpsRelay> server ip[%s] isn't correct\n", gRelay.ip);
                gRelay.enabled = false;
            } else if (gRelay.port < 1 || gRelay.port > 65535) {
                // Cut to 16 bits it would name some other port of the relay host.
                PutLogs("**** <GpsRelay> server port[%d] isn't correct\n", gRelay.port);
                gRelay.enabled = false;
            }
        }
    }
    if (!gRelay.enabled) {
        return;
    }
    if (gRelay.sock < 0) {
        gRelay.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (gRelay.sock < 0) {
            PutLogs("**** <GpsRelay> socket open failed\n");
            return;
        }
    }
    char key[64];
    char vehicle[20] = "";
    if (!BindCarKey(key, sizeof key, id, "vehicleid")) {
        return;
    }
    LIB_uci_get_str(key, vehicle, sizeof vehicle, "");
    if (vehicle[0] == '\0') {
        return;
    }
    // The position from after its first comma up to its tenth comma (scan from character 1).
    std::string pos;
    if (line != nullptr && line[0] != '\0') {
        const char* p = line + 1;
        const char* first = std::strchr(p, ',');
        if (first != nullptr) {
            const char* q = first;
            int commas = 1;
            const char* tenth = nullptr;
            while (*++q != '\0') {
                if (*q == ',' && ++commas == 10) {
                    tenth = q;
                    break;
                }
            }
            pos.assign(first + 1, tenth ? size_t(tenth - first - 1) : std::strlen(first + 1));
        }
    }
    char out[192];
    std::snprintf(out, sizeof out, "KELO,%s,%d,%s", vehicle, acc, pos.c_str());
    PutLogs(" Got [%s]\n", out);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(gRelay.port));
    inet_pton(AF_INET, gRelay.ip, &to.sin_addr);
    if (SocketSendTo(gRelay.sock, out, std::strlen(out), &to) < 0) {
        PutLogs("**** <GpsRelay> sendto [%s:%d] failed!\n", gRelay.ip, gRelay.port);
    }
}
