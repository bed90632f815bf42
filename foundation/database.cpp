// Record database operations (LIB_* of database.h) over SQLite 3.
//
// Threads: the GPS/event handle is opened in serialized mode (SQLITE_OPEN_FULLMUTEX), so any
// thread may use it at any time; each call prepares its own statement, so no statement object
// is shared. WAL journal and a busy time-out of kDbBusyTimeoutMs let other connections (the
// sqlite3 tool, a second process, the log database writers) read and write alongside without
// "database is locked" failures. synchronous=NORMAL: in WAL mode a power loss may drop the last
// transactions but never corrupts the file.
//
// Every text that came from outside (device ids, NMEA lines, titles, times) is bound as a value.
// LIB_QueryData / LIB_QueryString / LIB_dbExec run SQL texts the server builds from its own
// constants; callers with outside values use the *Bound forms.
//
// GPS rows are written in groups: each SQLite commit costs several page writes and locks (about
// 10,000 single-row commits per second on the recorder's kind of disk), so rows of the shared
// handle go through a private writer connection on the same file that keeps one transaction
// open and commits it at kGpsBatchRows rows or kGpsBatchDelayMs after its first row (a committer
// thread waits for that deadline), and before any other statement of this layer runs on the
// handle, so callers of this layer always read their own rows. Readers that call SQLite
// directly see a row at most kGpsBatchDelayMs late; a crash or power loss loses at most the
// rows of that window (LIB_closeDataBase commits them). Batch state: GpsBatch::lock guards its
// fields; gBatchRegistryLock guards the list of batches and is never held while taking
// a batch lock for longer than the lookup.
//
// Purge policy of LIB_deleteOldInfo (run once at start-up), settings of package "system":
//   key                               default    range         meaning
//   "system.database.gps_keep_days"   90         1..3650       GPS rows older than this go
//   "system.database.event_keep_days" 365        1..3650       Events rows older than this go
//   "system.database.gps_max_rows"    5000000    1000..1e8     then the oldest GPS rows beyond
// A value out of range is logged with its key and the default is used.
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/thread.h"
#include "foundation/platform.h"

namespace {

constexpr int kDbBusyTimeoutMs = 5000;
constexpr int kQueryMaxColumns = 64;
constexpr int kGpsKeepDaysDefault = 90;
constexpr int kEventKeepDaysDefault = 365;
constexpr int kGpsMaxRowsDefault = 5000000;
constexpr int kKeepDaysMax = 3650;
constexpr int kGpsMaxRowsMin = 1000;
constexpr int kGpsMaxRowsMax = 100000000;
constexpr int kSecondsPerDay = 86400;

// Tables and indexes the server's queries need (device and time). Columns beyond those the
// queries name are ours: positions as numbers, the extra text, the fence geometry.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS GPSLocations("
    " ID INTEGER PRIMARY KEY, DeviceID TEXT NOT NULL, UpdateTime TEXT NOT NULL,"
    " NMEA TEXT NOT NULL DEFAULT '', Latitude REAL DEFAULT 0, Longitude REAL DEFAULT 0,"
    " Speed REAL DEFAULT 0, Course REAL DEFAULT 0, Extra TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS Events("
    " ID INTEGER PRIMARY KEY, Type INTEGER NOT NULL, DeviceID TEXT NOT NULL,"
    " EventTime TEXT NOT NULL, UpdateTime TEXT NOT NULL DEFAULT (datetime('now','localtime')),"
    " Download INTEGER NOT NULL DEFAULT 0, Try INTEGER NOT NULL DEFAULT 0,"
    " Sec INTEGER NOT NULL DEFAULT 0, FenceId INTEGER NOT NULL DEFAULT 0,"
    " FenceName TEXT NOT NULL DEFAULT '', Radius REAL DEFAULT 0, FenceX REAL DEFAULT 0,"
    " FenceY REAL DEFAULT 0, VehicleX REAL DEFAULT 0, VehicleY REAL DEFAULT 0);";

// Columns added to tables of an older file that lack them (table, column, declaration).
struct ColumnDecl {
    const char* table;
    const char* column;
    const char* decl;
};
constexpr ColumnDecl kColumns[] = {
    {"GPSLocations", "NMEA", "TEXT NOT NULL DEFAULT ''"},
    {"GPSLocations", "Latitude", "REAL DEFAULT 0"},
    {"GPSLocations", "Longitude", "REAL DEFAULT 0"},
    {"GPSLocations", "Speed", "REAL DEFAULT 0"},
    {"GPSLocations", "Course", "REAL DEFAULT 0"},
    {"GPSLocations", "Extra", "TEXT DEFAULT ''"},
    {"Events", "UpdateTime", "TEXT NOT NULL DEFAULT ''"},
    {"Events", "Download", "INTEGER NOT NULL DEFAULT 0"},
    {"Events", "Try", "INTEGER NOT NULL DEFAULT 0"},
    {"Events", "Sec", "INTEGER NOT NULL DEFAULT 0"},
    {"Events", "FenceId", "INTEGER NOT NULL DEFAULT 0"},
    {"Events", "FenceName", "TEXT NOT NULL DEFAULT ''"},
    {"Events", "Radius", "REAL DEFAULT 0"},
    {"Events", "FenceX", "REAL DEFAULT 0"},
    {"Events", "FenceY", "REAL DEFAULT 0"},
    {"Events", "VehicleX", "REAL DEFAULT 0"},
    {"Events", "VehicleY", "REAL DEFAULT 0"},
};

constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS GPSLocations_DeviceTime ON GPSLocations(DeviceID, UpdateTime);"
    "CREATE INDEX IF NOT EXISTS GPSLocations_Time ON GPSLocations(UpdateTime);"
    "CREATE INDEX IF NOT EXISTS Events_DeviceTime ON Events(DeviceID, EventTime);"
    "CREATE INDEX IF NOT EXISTS Events_DeviceUpdate ON Events(DeviceID, UpdateTime);"
    "CREATE INDEX IF NOT EXISTS Events_Time ON Events(EventTime);";

std::string MapPath(const char* path)
{
    if (path[0] == '/') {
        return PlatformPath(path);
    }
    return path;  // ":memory:" and relative names as given
}

// Opens a connection in serialized mode with the busy time-out. SQLITE_OK or the error code.
int OpenConn(const std::string& path, bool create, sqlite3** out, bool quiet = false)
{
    *out = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (!quiet) {
            PutLogs("**** <DB> open [%s] failed: %s\n", path.c_str(),
                    db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        }
        sqlite3_close_v2(db);
        return rc;
    }
    sqlite3_busy_timeout(db, kDbBusyTimeoutMs);
    *out = db;
    return SQLITE_OK;
}

bool Exec(sqlite3* db, const char* sql, const char* what)
{
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        PutLogs("**** <DB> %s failed: %s\n", what, err != nullptr ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        return false;
    }
    return true;
}

bool HasColumn(sqlite3* db, const char* table, const char* column)
{
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("PRAGMA table_info(") + table + ")";  // our own constant
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        return false;
    }
    bool found = false;
    while (!found && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(st, 1);
        found = name != nullptr &&
                sqlite3_stricmp(reinterpret_cast<const char*>(name), column) == 0;
    }
    sqlite3_finalize(st);
    return found;
}

bool EnsureSchema(sqlite3* db)
{
    if (!Exec(db, kSchema, "create tables")) {
        return false;
    }
    for (const ColumnDecl& c : kColumns) {
        if (!HasColumn(db, c.table, c.column)) {
            std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column +
                              " " + c.decl;
            if (!Exec(db, sql.c_str(), "add column")) {
                return false;
            }
        }
    }
    return Exec(db, kIndexes, "create indexes");
}

int BindAll(sqlite3_stmt* st, const LIB_Value* values, int count)
{
    for (int i = 0; i < count; ++i) {
        const LIB_Value& v = values[i];
        int rc = SQLITE_OK;
        switch (v.kind) {
        case LIB_Value::kInt:
            rc = sqlite3_bind_int64(st, i + 1, v.i);
            break;
        case LIB_Value::kReal:
            rc = sqlite3_bind_double(st, i + 1, v.r);
            break;
        case LIB_Value::kText:
            rc = sqlite3_bind_text(st, i + 1, v.s != nullptr ? v.s : "", -1, SQLITE_TRANSIENT);
            break;
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    return SQLITE_OK;
}

// ---- group commit of GPS rows -----------------------------------------------------------------

constexpr int kGpsBatchRows = 500;        // a group commits at this many rows
constexpr int kGpsBatchDelayMs = 200;     // or this long after its first row
constexpr int kBatchIdleWaitMs = 60000;   // the committer's longest sleep without rows (a first
                                          // row and the stop signal it at once)
constexpr const char* kWriterCacheSql = "PRAGMA cache_size=-256";   // KiB of the group writer
constexpr const char* kGpsInsertSql =
    "INSERT INTO GPSLocations(DeviceID, UpdateTime, NMEA, Latitude, Longitude, Speed, Course,"
    " Extra) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

struct GpsBatch {
    sqlite3* owner = nullptr;        // the shared handle (key; never used here)
    std::string file;                // its file when the writer was made
    sqlite3* writer = nullptr;       // private connection on the same file
    sqlite3_stmt* insert = nullptr;  // prepared on writer
    pthread_mutex_t lock;            // guards every field below
    pthread_cond_t cond;             // signalled on a first row and on stop
    int pending = 0;                 // rows in the open transaction
    int64_t first_us = 0;            // MonotonicUs() of the first pending row
    bool stop = false;
    OSA_ThrHndl thread;
    bool thread_started = false;
    int64_t lost_rows = 0;           // rows of failed commits
};

std::mutex gBatchRegistryLock;  // guards gBatches
std::vector<GpsBatch*> gBatches;

// Commits the open group (caller holds b->lock).
void BatchCommitLocked(GpsBatch* b)
{
    if (b->pending == 0) {
        return;
    }
    char* err = nullptr;
    if (sqlite3_exec(b->writer, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
        b->lost_rows += b->pending;
        PutLogs("**** <DB> GPS group of %d rows not committed: %s (%lld rows lost so far)\n",
                b->pending, err != nullptr ? err : "?", static_cast<long long>(b->lost_rows));
        sqlite3_free(err);
        sqlite3_exec(b->writer, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    b->pending = 0;
}

void* BatchCommitterThd(void* arg)
{
    GpsBatch* b = static_cast<GpsBatch*>(arg);
    pthread_mutex_lock(&b->lock);
    while (!b->stop) {
        const int64_t due_us = b->first_us + int64_t(kGpsBatchDelayMs) * 1000;
        struct timespec deadline =
            MonotonicDeadline(b->pending > 0 ? due_us
                                             : MonotonicUs() + int64_t(kBatchIdleWaitMs) * 1000);
        pthread_cond_timedwait(&b->cond, &b->lock, &deadline);
        if (b->pending > 0 && MonotonicUs() >= b->first_us + int64_t(kGpsBatchDelayMs) * 1000) {
            BatchCommitLocked(b);
        }
    }
    pthread_mutex_unlock(&b->lock);
    return nullptr;
}

GpsBatch* FindBatch(sqlite3* owner)
{
    std::lock_guard<std::mutex> g(gBatchRegistryLock);
    for (GpsBatch* b : gBatches) {
        if (b->owner == owner) {
            return b;
        }
    }
    return nullptr;
}

void FreeBatch(GpsBatch* b)
{
    if (b->thread_started) {
        pthread_mutex_lock(&b->lock);
        b->stop = true;
        pthread_cond_signal(&b->cond);
        pthread_mutex_unlock(&b->lock);
        pthread_join(b->thread.hndl, nullptr);
    }
    pthread_mutex_lock(&b->lock);
    BatchCommitLocked(b);
    pthread_mutex_unlock(&b->lock);
    sqlite3_finalize(b->insert);
    sqlite3_close_v2(b->writer);
    pthread_cond_destroy(&b->cond);
    pthread_mutex_destroy(&b->lock);
    delete b;
}

// Takes owner's entry out of the registry (the caller frees it), or null.
GpsBatch* TakeBatch(sqlite3* owner)
{
    std::lock_guard<std::mutex> g(gBatchRegistryLock);
    for (size_t i = 0; i < gBatches.size(); ++i) {
        if (gBatches[i]->owner == owner) {
            GpsBatch* b = gBatches[i];
            gBatches.erase(gBatches.begin() + static_cast<long>(i));
            return b;
        }
    }
    return nullptr;
}

// The group writer of owner, made on first use; null when the file cannot have one (a memory
// database, no GPSLocations table, a failed open): the rows then go through owner one by one,
// and the failure is remembered for that handle so that it is logged and tried once.
GpsBatch* BatchFor(sqlite3* owner)
{
    const char* f = sqlite3_db_filename(owner, "main");
    std::string file = f != nullptr ? f : "";
    if (GpsBatch* b = FindBatch(owner)) {
        if (b->file == file) {
            return b->writer != nullptr ? b : nullptr;
        }
        // The handle was closed outside this layer and its address reused for another file.
        if (GpsBatch* old = TakeBatch(owner)) {
            FreeBatch(old);
        }
    }
    if (file.empty()) {
        return nullptr;
    }
    GpsBatch* b = new GpsBatch;
    b->owner = owner;
    b->file = file;
    pthread_mutex_init(&b->lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&b->cond, &ca);
    pthread_condattr_destroy(&ca);
    // The writer only appends: a small page cache holds the pages it touches. SQLite's default
    // (2 MiB) fills at about 260 bytes per row, which at 20 vehicles' heartbeats looked like a
    // leak of 60 KB a minute for the first half hour.
    bool ok = OpenConn(file, false, &b->writer) == SQLITE_OK &&
              sqlite3_exec(b->writer, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) ==
                  SQLITE_OK &&
              sqlite3_exec(b->writer, kWriterCacheSql, nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v3(b->writer, kGpsInsertSql, -1, SQLITE_PREPARE_PERSISTENT,
                                 &b->insert, nullptr) == SQLITE_OK;
    if (ok) {
        ok = OSA_thrCreate(&b->thread, BatchCommitterThd, 1, 0, b) == 0;
        b->thread_started = ok;
    }
    if (!ok) {
        PutLogs("**** <DB> GPS group writer for [%s] not available, rows written one by one\n",
                file.c_str());
        sqlite3_finalize(b->insert);
        sqlite3_close_v2(b->writer);
        b->insert = nullptr;
        b->writer = nullptr;
    }
    GpsBatch* other = nullptr;
    {
        std::lock_guard<std::mutex> g(gBatchRegistryLock);
        for (GpsBatch* one : gBatches) {
            if (one->owner == owner) {
                other = one;  // another thread made one meanwhile
            }
        }
        if (other == nullptr) {
            gBatches.push_back(b);
            return ok ? b : nullptr;
        }
    }
    FreeBatch(b);  // outside the registry lock: it may join a thread
    return other->writer != nullptr ? other : nullptr;
}

}  // namespace

int64_t LIB_gpsRowsLost(sqlite3* db)
{
    GpsBatch* b = db != nullptr ? FindBatch(db) : nullptr;
    if (b == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&b->lock);
    int64_t n = b->lost_rows;
    pthread_mutex_unlock(&b->lock);
    return n;
}

namespace {

// Commits the open group of owner, so that what follows sees its rows.
void FlushBatch(sqlite3* owner)
{
    GpsBatch* b = FindBatch(owner);
    if (b != nullptr) {
        pthread_mutex_lock(&b->lock);
        BatchCommitLocked(b);
        pthread_mutex_unlock(&b->lock);
    }
}

// One row into the open group. 1 stored, 0 failed, -1 no group could be opened.
int BatchInsert(GpsBatch* b, const LIB_Value* v, int count)
{
    pthread_mutex_lock(&b->lock);
    if (b->pending == 0 &&
        sqlite3_exec(b->writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        pthread_mutex_unlock(&b->lock);
        return -1;
    }
    int rc = BindAll(b->insert, v, count);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(b->insert);
    }
    sqlite3_reset(b->insert);
    sqlite3_clear_bindings(b->insert);
    if (rc != SQLITE_DONE) {
        PutLogs("**** <DB> insert GPS failed: %s\n", sqlite3_errmsg(b->writer));
        if (b->pending == 0) {
            sqlite3_exec(b->writer, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        pthread_mutex_unlock(&b->lock);
        return 0;
    }
    if (++b->pending == 1) {
        b->first_us = MonotonicUs();
        pthread_cond_signal(&b->cond);
    }
    if (b->pending >= kGpsBatchRows) {
        BatchCommitLocked(b);
    }
    pthread_mutex_unlock(&b->lock);
    return 1;
}

// Steps one prepared statement to its end, calling cb per row (when given); *stopped is set when
// cb asked to stop. SQLITE_DONE on success, else the failing code.
int StepStatement(sqlite3_stmt* st, LIB_QueryCallback cb, void* arg, bool* stopped)
{
    int ncol = sqlite3_column_count(st);
    if (ncol > kQueryMaxColumns) {
        ncol = kQueryMaxColumns;
    }
    char* texts[kQueryMaxColumns];
    char* names[kQueryMaxColumns];
    bool delivered = false;
    int waited_ms = 0;
    int pause_ms = 1;
    for (;;) {
        int rc = sqlite3_step(st);
        if ((rc & 0xff) == SQLITE_BUSY && !delivered && waited_ms < kDbBusyTimeoutMs) {
            // A write on the shared handle while one of its own reads (another thread's open
            // statement) holds an older snapshot fails at once, without the busy handler: wait
            // for that read to end and run the statement again.
            sqlite3_reset(st);
            poll(nullptr, 0, pause_ms);
            waited_ms += pause_ms;
            pause_ms = pause_ms < 16 ? pause_ms * 2 : 16;
            continue;
        }
        if (rc != SQLITE_ROW) {
            return rc;
        }
        delivered = true;
        if (cb == nullptr) {
            continue;
        }
        for (int c = 0; c < ncol; ++c) {
            texts[c] = const_cast<char*>(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
            names[c] = const_cast<char*>(sqlite3_column_name(st, c));
        }
        if (cb(arg, ncol, texts, names) != 0) {
            *stopped = true;  // the caller asked to stop
            return SQLITE_DONE;
        }
    }
}

// Runs every statement of sql in turn (as sqlite3_exec does), the values bound to each one that
// takes parameters, cb called per row (when given). 0 when all ran, -1 at the first failure.
int RunBound(sqlite3* db, const char* sql, const LIB_Value* values, int count,
             LIB_QueryCallback cb, void* arg, const char* what)
{
    if (db == nullptr || sql == nullptr || count < 0 || (count > 0 && values == nullptr)) {
        return -1;
    }
    FlushBatch(db);
    const char* rest = sql;
    bool stopped = false;
    while (!stopped && *rest != '\0') {
        sqlite3_stmt* st = nullptr;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(db, rest, -1, &st, &next);
        if (rc != SQLITE_OK) {
            PutLogs("**** <DB> %s prepare failed: %s\n", what, sqlite3_errmsg(db));
            sqlite3_finalize(st);
            return -1;
        }
        if (st == nullptr) {
            break;  // only blanks or comments were left
        }
        rest = next != nullptr ? next : "";
        int params = sqlite3_bind_parameter_count(st);
        if (params > 0 && (count > params || BindAll(st, values, count) != SQLITE_OK)) {
            PutLogs("**** <DB> %s bind failed (%d values)\n", what, count);
            sqlite3_finalize(st);
            return -1;
        }
        rc = StepStatement(st, cb, arg, &stopped);
        if (rc != SQLITE_DONE) {
            PutLogs("**** <DB> %s failed: %s\n", what, sqlite3_errmsg(db));
            sqlite3_finalize(st);
            return -1;
        }
        sqlite3_finalize(st);
    }
    return 0;
}

// Local date-time text "%04d-%02d-%02d %02d:%02d:%02d" of t.
std::string LocalTimeText(time_t t)
{
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900,
             tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

// A fixed-width text field copied up to its first NUL (never past width).
std::string FieldText(const char* field, size_t width)
{
    return std::string(field, strnlen(field, width));
}

LIB_Value Int(int64_t v)
{
    return LIB_Value{LIB_Value::kInt, v, nullptr, 0};
}
LIB_Value Text(const char* s)
{
    return LIB_Value{LIB_Value::kText, 0, s != nullptr ? s : "", 0};
}
LIB_Value Real(double r)
{
    return LIB_Value{LIB_Value::kReal, 0, nullptr, r};
}

int ChangesOf(sqlite3* db)
{
    return sqlite3_changes(db);
}

// The module's settings (key, default, valid range); read with ConfigReadInt.
enum DbSetting { kSetGpsKeepDays, kSetEventKeepDays, kSetGpsMaxRows };
const ConfigIntSetting kDbSettings[] = {
    {"system.database.gps_keep_days", kGpsKeepDaysDefault, 1, kKeepDaysMax},
    {"system.database.event_keep_days", kEventKeepDaysDefault, 1, kKeepDaysMax},
    {"system.database.gps_max_rows", kGpsMaxRowsDefault, kGpsMaxRowsMin, kGpsMaxRowsMax},
};

int DbSettingValue(DbSetting which) { return ConfigReadInt(kDbSettings[which], "DB"); }

}  // namespace

int LIB_openDataBase(const char* path, sqlite3** db)
{
    if (db == nullptr) {
        return -1;
    }
    *db = nullptr;
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    std::string p = MapPath(path);
    sqlite3* conn = nullptr;
    if (OpenConn(p, true, &conn) != SQLITE_OK) {
        return -1;
    }
    // The first statements read the file: a file that is not a database fails here.
    if (!Exec(conn, "PRAGMA journal_mode=WAL;", "set WAL journal") ||
        !Exec(conn, "PRAGMA synchronous=NORMAL;", "set synchronous") || !EnsureSchema(conn)) {
        PutLogs("**** <DB> [%s] is not a usable database\n", p.c_str());
        sqlite3_close_v2(conn);
        return -1;
    }
    *db = conn;
    return 0;
}

int LIB_CheckThdSave()
{
    return sqlite3_threadsafe();
}

int LIB_QueryData(sqlite3* db, const char* sql, LIB_QueryCallback cb, void* arg)
{
    return RunBound(db, sql, nullptr, 0, cb, arg, "query");
}

int LIB_queryBound(sqlite3* db, const char* sql, const LIB_Value* values, int count,
                   LIB_QueryCallback cb, void* arg)
{
    return RunBound(db, sql, values, count, cb, arg, "query");
}

int LIB_execBound(sqlite3* db, const char* sql, const LIB_Value* values, int count)
{
    return RunBound(db, sql, values, count, nullptr, nullptr, "exec");
}

int LIB_QueryString(sqlite3* db, const char* sql, char* out, int size)
{
    if (out == nullptr || size <= 0) {
        return -1;
    }
    out[0] = '\0';
    struct Sink {
        char* out;
        int size;
    } sink{out, size};
    auto cb = [](void* a, int ncol, char** values, char**) -> int {
        Sink* s = static_cast<Sink*>(a);
        if (ncol > 0 && values[0] != nullptr) {
            snprintf(s->out, static_cast<size_t>(s->size), "%s", values[0]);
        }
        return 1;  // first row only
    };
    return RunBound(db, sql, nullptr, 0, cb, &sink, "query string");
}

int LIB_dbExecBound(const char* path, const char* sql, const LIB_Value* values, int count)
{
    if (path == nullptr || sql == nullptr) {
        return -1;
    }
    sqlite3* db = nullptr;
    if (OpenConn(MapPath(path), false, &db) != SQLITE_OK) {
        return -1;
    }
    int r = RunBound(db, sql, values, count, nullptr, nullptr, "exec");
    sqlite3_close_v2(db);
    return r;
}

int LIB_dbExec(const char* path, const char* sql)
{
    return LIB_dbExecBound(path, sql, nullptr, 0);
}

int LIB_insertGPSLoationTable(sqlite3* db, const GpsRow* row, const char* time_text,
                              const char* extra)
{
    if (db == nullptr || row == nullptr) {
        return -1;
    }
    std::string id = FieldText(row->id, sizeof row->id - 1);
    std::string line = FieldText(row->line, sizeof row->line - 1);
    std::string when = (time_text != nullptr && time_text[0] != '\0') ? std::string(time_text)
                                                                       : LocalTimeText(ClockNow());
    const LIB_Value v[] = {Text(id.c_str()),  Text(when.c_str()), Text(line.c_str()),
                           Real(row->lat),    Real(row->lon),     Real(row->speed),
                           Real(row->course), Text(extra)};
    if (GpsBatch* b = BatchFor(db)) {
        int r = BatchInsert(b, v, 8);
        if (r >= 0) {
            return r == 1 ? 0 : -1;
        }
    }
    return RunBound(db, kGpsInsertSql, v, 8, nullptr, nullptr, "insert GPS");
}

int LIB_insertEventsTableVehicle(sqlite3* db, const char* id, int type, const char* time_text,
                                 double x, double y)
{
    if (db == nullptr || id == nullptr || time_text == nullptr) {
        return -1;
    }
    std::string now = LocalTimeText(ClockNow());
    const LIB_Value v[] = {Int(type), Text(id), Text(time_text), Text(now.c_str()), Real(x),
                           Real(y)};
    return RunBound(db,
                    "INSERT INTO Events(Type, DeviceID, EventTime, UpdateTime, Download, Try, Sec,"
                    " VehicleX, VehicleY) VALUES(?1, ?2, ?3, ?4, 0, 0, 0, ?5, ?6)",
                    v, 6, nullptr, nullptr, "insert event");
}

int LIB_insertEventsTableFence(sqlite3* db, const char* id, int type, const char* time_text,
                               int fence_no, const char* title, double radius, double fence_lat,
                               double fence_lon, double veh_lat, double veh_lon)
{
    if (db == nullptr || id == nullptr || time_text == nullptr) {
        return -1;
    }
    std::string now = LocalTimeText(ClockNow());
    const LIB_Value v[] = {Int(type),      Text(id),       Text(time_text), Text(now.c_str()),
                           Int(fence_no),  Text(title),    Real(radius),    Real(fence_lat),
                           Real(fence_lon), Real(veh_lat), Real(veh_lon)};
    return RunBound(db,
                    "INSERT INTO Events(Type, DeviceID, EventTime, UpdateTime, Download, Try, Sec,"
                    " FenceId, FenceName, Radius, FenceX, FenceY, VehicleX, VehicleY)"
                    " VALUES(?1, ?2, ?3, ?4, 0, 0, 0, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                    v, 11, nullptr, nullptr, "insert fence event");
}

int LIB_deleteOldInfo(sqlite3* db)
{
    if (db == nullptr) {
        return -1;
    }
    int gps_days = DbSettingValue(kSetGpsKeepDays);
    int event_days = DbSettingValue(kSetEventKeepDays);
    int max_rows = DbSettingValue(kSetGpsMaxRows);
    time_t now = ClockNow();
    std::string gps_cut = LocalTimeText(now - time_t(gps_days) * kSecondsPerDay);
    std::string event_cut = LocalTimeText(now - time_t(event_days) * kSecondsPerDay);
    int result = 0;
    LIB_Value v1[] = {Text(gps_cut.c_str())};
    int gps_old = 0, gps_over = 0, events_old = 0;
    if (RunBound(db, "DELETE FROM GPSLocations WHERE UpdateTime < ?1", v1, 1, nullptr, nullptr,
                 "purge GPS") == 0) {
        gps_old = ChangesOf(db);
    } else {
        result = -1;
    }
    LIB_Value v2[] = {Int(max_rows)};
    if (RunBound(db,
                 "DELETE FROM GPSLocations WHERE ID <= (SELECT MAX(ID) FROM GPSLocations) - ?1",
                 v2, 1, nullptr, nullptr, "purge GPS rows") == 0) {
        gps_over = ChangesOf(db);
    } else {
        result = -1;
    }
    LIB_Value v3[] = {Text(event_cut.c_str())};
    if (RunBound(db, "DELETE FROM Events WHERE EventTime < ?1", v3, 1, nullptr, nullptr,
                 "purge events") == 0) {
        events_old = ChangesOf(db);
    } else {
        result = -1;
    }
    PutLogs("<DB> purge: %d GPS rows before [%s], %d beyond %d rows, %d events before [%s]\n",
            gps_old, gps_cut.c_str(), gps_over, max_rows, events_old, event_cut.c_str());
    return result;
}

int LIB_openLogDataBase(const char* path, sqlite3** db)
{
    *db = nullptr;
    sqlite3* conn = nullptr;
    if (path == nullptr || OpenConn(MapPath(path), true, &conn, true) != SQLITE_OK) {
        return -1;
    }
    if (sqlite3_exec(conn,
                     "CREATE TABLE IF NOT EXISTS logs(Time INTEGER, Level INTEGER, Kind INTEGER,"
                     " Message TEXT)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(conn);
        return -1;
    }
    *db = conn;
    return 0;
}

int LIB_closeDataBase(sqlite3* db)
{
    if (db == nullptr) {
        return -1;
    }
    if (GpsBatch* b = TakeBatch(db)) {
        FreeBatch(b);
    }
    return sqlite3_close_v2(db) == SQLITE_OK ? 0 : -1;
}
