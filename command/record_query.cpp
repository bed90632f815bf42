// Record queries of the command port: the GPS track of a vehicle, the vehicles with GPS data,
// the recording and GPS map of one day, the events of a vehicle, the vehicles with events.
//
// Threads: one short-lived detached thread per query (at most kAppQueryThreadLimit, counted in
// gGpsThdCount, raised by the starter and lowered by the thread). Each owns its start record,
// which holds a reference to the client's connection: the socket stays open until the thread
// ends. A thread streams its whole reply (header, then every item) into the connection's output
// queue under its sendMutex (AppReplySender): it may wait for room, on its own client's socket
// only, and gives up (the client is closed) when the client takes nothing for
// kAppSendTimeoutSec. The database handle is shared (serialized mode); every client text is
// bound.
// Not done here: the request form checks and the limit (app_dispatch.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "command/app_internal.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "netsvc/users.h"
#include "storage/bkt_format.h"
#include "storage/bkt_rec.h"
#include "vcp/bind_manager.h"

namespace {

// Answers time-range queries about vehicles from the shared database and the day files on disk.
// AppStartQuery copies the request into a QueryParam, takes a connection reference, raises the
// thread count and starts a thread; QueryThd picks the handler by kind and gives all three back at
// the end. A handler decodes the form, gathers its data in memory and then sends a header followed
// by the items, because the header states size and count before the first item goes out. When a
// query fails or finds nothing, the table queries answer with EmptyReply, while the day map is
// sent even when blank.
constexpr uint32_t kKindGps = 0x0011;
constexpr uint32_t kKindGpsDevice = 0x0012;
constexpr uint32_t kKindRdb = 0x9004;
constexpr uint32_t kKindEvent = 0x9005;
constexpr uint32_t kKindEventDevice = 0x9006;
constexpr const char* kRdbDirs[] = {"/media/sda1/rdb", "/media/sdb1/rdb"};

// Start record of one query thread (thdParam / getEventThdParam).
struct QueryParam {
    sqlite3* db = nullptr;
    AppConn* conn = nullptr;
    // Copied from the request: reply headers are built from it, and its user and password decide
    // which ids a device list may contain.
    RelayHead head;
    // Sized for the longer, 84-byte form; GpsTrack, GpsDevices and DayMap decode just the first 80
    // bytes.
    uint8_t form[kSearchEventItemSize] = {};
    uint32_t kind = 0;
};

using Rows = std::vector<std::vector<std::string>>;

// Appends one result row as text. A NULL column becomes an empty string, which ColInt and ColReal
// later turn into 0, so the column positions stay intact.
int CollectRow(void* arg, int ncol, char** values, char**)
{
    Rows* rows = static_cast<Rows*>(arg);
    std::vector<std::string> row;
    row.reserve(size_t(ncol));
    for (int i = 0; i < ncol; ++i) {
        row.emplace_back(values[i] != nullptr ? values[i] : "");
    }
    rows->push_back(std::move(row));
    return 0;
}

// Runs sql with id bound as ?1 (when id is not null); the whole result, or false after the log.
bool RunQuery(sqlite3* db, const std::string& sql, const char* id, Rows* rows)
{
    if (db == nullptr) {
        PutLogs("error: %s\n", "no database");
        return false;
    }
    // With a null id the value is still built but neither passed nor counted, so a statement
    // without ?1 runs with no bindings.
    LIB_Value v{LIB_Value::kText, 0, id, 0};
    int rc = LIB_queryBound(db, sql.c_str(), id != nullptr ? &v : nullptr, id != nullptr ? 1 : 0,
                            CollectRow, rows);
    if (rc != 0) {
        PutLogs("error: %s\n", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// Formats a time in the server's local zone. The fields are zero-padded to a fixed width, so
// comparing two such texts in SQL orders them as the times they stand for.
std::string LocalText(time_t t)
{
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
             tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

// A failed query and one without rows end in the same reply, so the client cannot tell them apart;
// the difference shows in the log line of RunQuery.
void EmptyReply(const QueryParam* p)
{
    AppReply(p->conn, p->head, kRelayReplyCode, 0, 0, 0, nullptr, 0, "");
}

// Marks the connection busy for the service thread while this reply goes out.
class SendingMark {
public:
    // A counter and not a flag: several query threads may serve one connection, and the first to
    // finish must not clear the mark of the others.
    explicit SendingMark(AppConn* c) : c_(c) { c_->sending.fetch_add(1); }
    ~SendingMark() { c_->sending.fetch_sub(1); }
    SendingMark(const SendingMark&) = delete;
    SendingMark& operator=(const SendingMark&) = delete;

private:
    AppConn* c_;
};

// An admin value of 1 skips the per-device lookup; for other callers each id costs one
// UserHasDevice call.
bool Allowed(const QueryParam* p, const char* id, int admin)
{
    return admin == 1 || UserHasDevice(p->head.user, p->head.password, id, nullptr);
}

void GpsTrack(const QueryParam* p)
{
    QueryForm f = FormQItemDecode(p->form);
    // The two times are spliced in as text that LocalText makes from integers, and both ends are
    // inclusive. The device id stays a bound value.
    std::string sql = "SELECT NMEA FROM GPSLocations WHERE DeviceID = ?1 AND UpdateTime >= '" +
                      LocalText(f.start) + "' AND UpdateTime <= '" + LocalText(f.end) + "';";
    PutLogs("<%s> query [%s]\n", "sql", sql.c_str());
    Rows rows;
    if (!RunQuery(p->db, sql, f.id, &rows) || rows.empty()) {
        EmptyReply(p);
        return;
    }
    uint8_t head[kRelayRHeadSize];
    Relay_BuildRHead(head, p->head, kRelayReplyCode, 0, uint32_t(kGpsTrackItemSize),
                     uint32_t(rows.size()));
    // Declared before the sender, so it is destroyed after it: the connection still counts as busy
    // while the sender finishes.
    SendingMark mark(p->conn);
    AppReplySender s(p->conn, "");
    s.Block(head, sizeof head);
    for (const auto& row : rows) {
        uint8_t item[kGpsTrackItemSize];
        GpsTrackItemEncode(row.empty() ? "" : row[0].c_str(), item);
        s.Block(item, sizeof item);
    }
}

// The device ids of rows (first column), cut by the caller's rights.
std::vector<std::string> AllowedIds(const QueryParam* p, const Rows& rows)
{
    int admin = 0;
    // Called for its admin output alone; the result is ignored. Asking once here lets the loop
    // below pass the answer to Allowed for every row.
    UserHasDevice(p->head.user, p->head.password, "", &admin);
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        if (!row.empty() && !row[0].empty() && Allowed(p, row[0].c_str(), admin)) {
            ids.push_back(row[0]);
        }
    }
    return ids;
}

void GpsDevices(const QueryParam* p)
{
    QueryForm f = FormQItemDecode(p->form);
    std::string sql = "select DeviceID from GPSLocations where updatetime >= '" +
                      LocalText(f.start) + "' and updatetime  <= '" + LocalText(f.end) +
                      "' group by DeviceID;";
    Rows rows;
    if (!RunQuery(p->db, sql, nullptr, &rows)) {
        EmptyReply(p);
        return;
    }
    std::vector<std::string> ids = AllowedIds(p, rows);
    if (ids.empty()) {
        EmptyReply(p);
        return;
    }
    uint8_t head[kRelayRHeadSize];
    Relay_BuildRHead(head, p->head, kRelayReplyCode, 0, uint32_t(kGpsDeviceItemSize),
                     uint32_t(ids.size()));
    // The items are built before the sender exists, so the configuration lookups do not prolong
    // the time the connection is taken up by this reply.
    std::vector<std::vector<uint8_t>> items;
    for (const std::string& id : ids) {
        char key[96];
        char vehicle[53] = {};
        // A vehicle whose key cannot be built keeps the zeroed name. It must still yield an item,
        // because the header has already been given ids.size() as the count.
        if (BindCarKey(key, sizeof key, id.c_str(), "vehicleid")) {
            LIB_uci_get_str(key, vehicle, sizeof vehicle, "");
        }
        std::vector<uint8_t> item(kGpsDeviceItemSize);
        GpsDeviceItemEncode(vehicle, id.c_str(), item.data());
        items.push_back(std::move(item));
    }
    SendingMark mark(p->conn);
    AppReplySender s(p->conn, "");
    s.Block(head, sizeof head);
    for (const auto& item : items) {
        s.Block(item.data(), item.size());
    }
}

void EventDevices(const QueryParam* p)
{
    // The form's filter plays no part here: a device with an event of any type in the range is
    // listed.
    QueryForm f = SearchEventItemDecode(p->form);
    std::string sql = "SELECT DeviceID FROM Events WHERE EventTime BETWEEN '" + LocalText(f.start) +
                      "' AND '" + LocalText(f.end) + "' group by DeviceID";
    PutLogs("sql query [%s]\n", sql.c_str());
    Rows rows;
    if (!RunQuery(p->db, sql, nullptr, &rows)) {
        EmptyReply(p);
        return;
    }
    std::vector<std::string> ids = AllowedIds(p, rows);
    if (ids.empty()) {
        EmptyReply(p);
        return;
    }
    uint8_t head[kRelayRHeadSize];
    Relay_BuildRHead(head, p->head, kRelayReplyCode, 0, uint32_t(kEventDeviceItemSize),
                     uint32_t(ids.size()));
    SendingMark mark(p->conn);
    AppReplySender s(p->conn, "");
    s.Block(head, sizeof head);
    for (const std::string& id : ids) {
        uint8_t item[kEventDeviceItemSize];
        EventDeviceItemEncode(id.c_str(), item);
        s.Block(item, sizeof item);
    }
}

// Reads a column as a number; a missing, empty or non-numeric one gives 0. A negative text wraps
// in the cast, so "-1" becomes 4294967295.
uint32_t ColInt(const std::vector<std::string>& row, size_t i)
{
    return i < row.size() && !row[i].empty() ? uint32_t(strtol(row[i].c_str(), nullptr, 10)) : 0;
}

double ColReal(const std::vector<std::string>& row, size_t i)
{
    return i < row.size() && !row[i].empty() ? strtod(row[i].c_str(), nullptr) : 0.0;
}

void Events(const QueryParam* p)
{
    QueryForm f = SearchEventItemDecode(p->form);
    std::string cond;
    // The filter reaches the SQL text only through this list of accepted values. 0 adds no
    // condition, 51 adds " AND Type = 51", 53 asks for both fence types at once, and a value
    // outside the list is logged and answered empty.
    switch (f.filter) {
        case 0:
            break;
        case 2:
        case 3:
        case 51:
        case 52:
            cond = " AND Type = " + std::to_string(f.filter);
            break;
        case 53:
            cond = " AND (Type = 51 OR Type = 52)";
            break;
        default:
            PutLogs("error sql query [%s]\n", "Db_GetEventThd");
            EmptyReply(p);
            return;
    }
    std::string sql =
        "SELECT Type, DeviceID, strftime('%s', EventTime), strftime('%s', UpdateTime), Download,"
        " Try, Sec, FenceId, FenceName, VehicleX, VehicleY FROM Events WHERE DeviceID = ?1 AND"
        " EventTime BETWEEN '" +
        LocalText(f.start) + "' AND '" + LocalText(f.end) + "'" + cond + " ORDER BY EventTime ASC";
    PutLogs("sql query [%s]\n", sql.c_str());
    Rows rows;
    if (!RunQuery(p->db, sql, f.id, &rows) || rows.empty()) {
        EmptyReply(p);
        return;
    }
    // Records differ in length, so the total is summed before sending: one row of type 2 and one
    // of type 51 give 56 + 176 = 232 bytes. The sending loop must skip exactly the types skipped
    // here, or the announced size would not match the bytes that follow.
    uint64_t size = 0;
    for (const auto& row : rows) {
        uint32_t type = ColInt(row, 0);
        if (type == 2 || type == 3) {
            size += kEventRecordSize;
        } else if (type == 51 || type == 52) {
            size += kFenceEventRecordSize;
        } else {
            PutLogs("**** event query result unknow eventType \n");
        }
    }
    uint8_t head[kRelayRHeadSize];
    // The whole run of records is announced as a single item of the summed size, unlike the device
    // lists, which give item size and count. The cap keeps a larger sum from wrapping to a small
    // number.
    Relay_BuildRHead(head, p->head, kRelayReplyCode, 0,
                     uint32_t(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size), 1);
    SendingMark mark(p->conn);
    AppReplySender s(p->conn, "");
    s.Block(head, sizeof head);
    for (const auto& row : rows) {
        EventRecord e;
        e.type = ColInt(row, 0);
        snprintf(e.id, sizeof e.id, "%.12s", row.size() > 1 ? row[1].c_str() : "");
        e.eventTime = ColInt(row, 2);
        e.updateTime = ColInt(row, 3);
        if (e.type == 2 || e.type == 3) {
            e.download = ColInt(row, 4);
            e.tries = ColInt(row, 5);
            e.sec = ColInt(row, 6);
            uint8_t out[kEventRecordSize];
            EventRecordEncode(e, out);
            s.Block(out, sizeof out);
        } else if (e.type == 51 || e.type == 52) {
            e.fenceId = ColInt(row, 7);
            // A fence name is cut to 128 bytes to leave room for the NUL.
            snprintf(e.fenceName, sizeof e.fenceName, "%s", row.size() > 8 ? row[8].c_str() : "");
            e.vehicleX = ColReal(row, 9);
            e.vehicleY = ColReal(row, 10);
            uint8_t out[kFenceEventRecordSize];
            FenceEventRecordEncode(e, out);
            s.Block(out, sizeof out);
        } else {
            PutLogs("**** event query result unknow eventType \n");
        }
    }
}

// Merges one disk's day file into the map (the larger mark per minute).
void MergeDayFile(const char* dir, const struct tm& day, const char* id, RecordDayMap* map)
{
    // The name is the local date, for example /media/sda1/rdb/20240305 for 5 March 2024.
    char name[128];
    snprintf(name, sizeof name, "%s/%04d%02d%02d", dir, day.tm_year + 1900, day.tm_mon + 1,
             day.tm_mday);
    std::string path = PlatformPath(name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A disk that is absent or has no file for the day adds nothing, and the other disk is still
    // merged.
    if (fd < 0) {
        return;
    }
    uint8_t ids[X_IDX_ARRAY_SIZE];
    int ch = -1;
    size_t idlen = strlen(id);
    // An id that is empty or longer than a slot cannot match, and a failed read leaves ch at -1,
    // so the unread buffer is never searched.
    if (idlen > 0 && idlen <= kBktIdSlotSize && BktReadAt(fd, 0, ids, sizeof ids)) {
        for (int i = 0; i < kBktChannels; ++i) {
            const uint8_t* slot = ids + size_t(i) * kBktIdSlotSize;
            // An id that fills its slot has no NUL behind it, hence the bounded length. Comparing
            // lengths first keeps a shorter id from matching the start of a longer one.
            size_t n = strnlen(reinterpret_cast<const char*>(slot), kBktIdSlotSize);
            if (n == idlen && memcmp(slot, id, n) == 0) {
                ch = i;  // the last matching slot counts
            }
        }
    }
    uint8_t evts[kDayMinutes];
    if (ch >= 0 && BktReadAt(fd, int64_t(BktRdbEvtOffset(ch, 0)), evts, sizeof evts)) {
        for (size_t m = 0; m < kDayMinutes; ++m) {
            if (evts[m] > map->minutes[m]) {
                map->minutes[m] = evts[m];
            }
        }
    }
    close(fd);
}

}  // namespace

// Builds the minute map of the whole local day that contains t. The disks are merged first and GPS
// fills the gaps afterwards; the other way round, a GPS mark of 3 would win over any smaller
// recording mark in MergeDayFile. Without a database the map holds the recording marks alone.
void RecordDayMapBuild(sqlite3* db, const char* id, time_t t, RecordDayMap* map)
{
    *map = RecordDayMap{};
    snprintf(map->id, sizeof map->id, "%.12s", id);
    map->start = uint32_t(t);
    struct tm day {};
    localtime_r(&t, &day);
    for (const char* dir : kRdbDirs) {
        MergeDayFile(dir, day, id, map);
    }
    char date[16];
    snprintf(date, sizeof date, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    std::string sql =
        "SELECT strftime('%H:%M', UpdateTime) FROM GPSLocations WHERE DeviceID = ?1 AND"
        " UpdateTime BETWEEN '" +
        std::string(date) + " 00:00:00' AND '" + date +
        " 23:59:59' GROUP BY strftime('%H:%M', UpdateTime) ORDER BY UpdateTime";
    PutLogs("sql query [%s]\n", sql.c_str());
    Rows rows;
    if (db != nullptr && RunQuery(db, sql, id, &rows)) {
        for (const auto& row : rows) {
            int h = 0;
            int m = 0;
            // A time that SQLite could not parse arrives as empty text and fails the scan. The
            // range checks keep the index within the 1440 minutes.
            if (!row.empty() && sscanf(row[0].c_str(), "%d:%d", &h, &m) == 2 && h >= 0 && h < 24 &&
                m >= 0 && m < 60) {
                // "08:05" gives 8 * 60 + 5 = 485. Only a minute without a recording mark becomes
                // 3, so GPS data never hides a recording.
                uint8_t& b = map->minutes[size_t(h * 60 + m)];
                if (b == 0) {
                    b = 3;
                }
            }
        }
    }
}

namespace {

void DayMap(const QueryParam* p)
{
    QueryForm f = FormQItemDecode(p->form);
    RecordDayMap map;
    RecordDayMapBuild(p->db, f.id, time_t(f.start), &map);
    map.start = f.start;
    uint8_t out[kRecordDayMapSize];
    RecordDayMapEncode(map, out);
    uint8_t head[kRelayRHeadSize];
    Relay_BuildRHead(head, p->head, kRelayReplyCode, 1, uint32_t(kRecordDayMapSize), 1);
    SendingMark mark(p->conn);
    AppReplySender s(p->conn, "");
    s.Block(head, sizeof head);
    s.Block(out, sizeof out);
}

// Takes ownership of the start record. An unknown kind sends no reply but still passes through the
// cleanup below.
void* QueryThd(void* arg)
{
    QueryParam* p = static_cast<QueryParam*>(arg);
    switch (p->kind) {
        case kKindGps:
            GpsTrack(p);
            break;
        case kKindGpsDevice:
            GpsDevices(p);
            break;
        case kKindRdb:
            DayMap(p);
            break;
        case kKindEvent:
            Events(p);
            break;
        case kKindEventDevice:
            EventDevices(p);
            break;
        default:
            break;
    }
    // The count drops last: by then the thread has given up its connection reference and its
    // record, so a new query admitted on the lower count does not overlap with them.
    AppConnRelease(p->conn);
    delete p;
    gGpsThdCount.fetch_sub(1);
    return nullptr;
}

}  // namespace

// The five thread entries under their system names.
void* Db_GetGPSThd(void* arg)
{
    // The entry function does not select the work; QueryThd goes by the kind in the start record,
    // and the same holds for the other four.
    return QueryThd(arg);
}
void* Db_GetGPSDeviceThd(void* arg)
{
    return QueryThd(arg);
}
void* Db_GetRDBThd(void* arg)
{
    return QueryThd(arg);
}
void* Db_GetEventThd(void* arg)
{
    return QueryThd(arg);
}
void* Db_GetEventDeviceThd(void* arg)
{
    return QueryThd(arg);
}

// Returns 1 once the thread runs and 0 when it could not start; in the second case no reply is
// sent from here.
int AppStartQuery(AppMgr* mgr, AppClient* client, const RelayHead& head, uint32_t kind,
                  const uint8_t* form, size_t form_len)
{
    auto* p = new QueryParam;
    p->db = mgr->db;
    p->conn = client->conn;
    p->head = head;
    p->kind = kind;
    // A longer form is cut to the buffer and a shorter one leaves zeros behind it, so an 80-byte
    // form reads as filter 0 if decoded as the 84-byte one.
    memcpy(p->form, form, form_len < sizeof p->form ? form_len : sizeof p->form);
    OSA_ThrEntryFunc entry = kind == kKindGps         ? Db_GetGPSThd
                             : kind == kKindGpsDevice ? Db_GetGPSDeviceThd
                             : kind == kKindRdb       ? Db_GetRDBThd
                             : kind == kKindEvent     ? Db_GetEventThd
                                                      : Db_GetEventDeviceThd;
    // Reference and count are taken before the thread exists, because it may finish and give both
    // back before OSA_thrCreate returns here.
    AppConnRetain(p->conn);
    gGpsThdCount.fetch_add(1);
    OSA_ThrHndl thr;
    if (OSA_thrCreate(&thr, entry, uint32_t(OSA_thrClampPri(0)), 0, p) != 0) {
        // No thread took over the record, so everything acquired above is undone here.
        gGpsThdCount.fetch_sub(1);
        AppConnRelease(p->conn);
        delete p;
        PutLogs("**** <App> query thread could not start\n");
        return 0;
    }
    // From here on the start record belongs to the thread and must not be touched. Nobody joins
    // the thread, so detaching lets the system free it when it ends.
    pthread_detach(thr.hndl);
    return 1;
}
