// Record databases (SQLite 3): the operations the rest of the server calls.
//
// The GPS/event handle is shared by many threads (serialized mode, WAL, busy time-out). Every
// text from outside is bound as a value, never formatted into SQL.
#pragma once

#include <cstdint>

struct sqlite3;

using LIB_QueryCallback = int (*)(void* arg, int ncol, char** values, char** names);

// GPS row record handed to LIB_insertGPSLoationTable (136 bytes in its stored form).
struct GpsRow {
    double lat = 0;
    double lon = 0;
    double speed = 0;
    double course = 0;
    char line[82] = {};   // the position line as received, NUL-terminated
    char id[13] = {};     // device id, 12 characters and NUL
};
constexpr int kGpsRowSize = 136;

// 0 on success (*db set); non-zero is failure (*db null).
int LIB_openDataBase(const char* path, sqlite3** db);
int LIB_CheckThdSave();
// Runs sql, every statement of it in turn; cb once per row (returns 0 to continue, non-zero
// stops the rest). 0 on success, -1 at the first failing statement.
int LIB_QueryData(sqlite3* db, const char* sql, LIB_QueryCallback cb, void* arg);
// First column of the first row into out (size bytes), "" when no row. 0 or -1.
int LIB_QueryString(sqlite3* db, const char* sql, char* out, int size);
// Opens path, runs sql, closes. 0 or -1.
int LIB_dbExec(const char* path, const char* sql);
// Runs sql on path with the given values bound as ?1.. (integers as int64, texts as text) in
// each statement that takes parameters; a statement taking fewer than count is refused.
struct LIB_Value {
    enum Kind { kInt, kText, kReal } kind;
    int64_t i;
    const char* s;
    double r;
};
int LIB_dbExecBound(const char* path, const char* sql, const LIB_Value* values, int count);
int LIB_execBound(sqlite3* db, const char* sql, const LIB_Value* values, int count);
// Like LIB_QueryData with bound values.
int LIB_queryBound(sqlite3* db, const char* sql, const LIB_Value* values, int count,
                   LIB_QueryCallback cb, void* arg);
// One GPSLocations row; 0, or -1 on failure. time_text "" = now (local time text). Rows are
// committed in groups within 200 ms (at once for this layer's own queries and at close).
int LIB_insertGPSLoationTable(sqlite3* db, const GpsRow* row, const char* time_text,
                              const char* extra);
// Rows of db's GPS groups whose commit failed since the handle was opened (they are lost; each
// failed commit is also logged once). The caller counts them as failed stores.
int64_t LIB_gpsRowsLost(sqlite3* db);
int LIB_insertEventsTableVehicle(sqlite3* db, const char* id, int type, const char* time_text,
                                 double x, double y);
int LIB_insertEventsTableFence(sqlite3* db, const char* id, int type, const char* time_text,
                               int fence_no, const char* title, double radius, double fence_lat,
                               double fence_lon, double veh_lat, double veh_lon);
// Removes old rows (run at start-up). Settings, package "system", section "database":
// gps_keep_days (90, 1..3650), event_keep_days (365, 1..3650), gps_max_rows (5000000,
// 1000..100000000: the oldest GPS rows beyond it go). 0, or -1 when a delete failed.
int LIB_deleteOldInfo(sqlite3* db);
int LIB_closeDataBase(sqlite3* db);
// Opens a log database (created with its table logs(Time, Level, Kind, Message) when missing;
// the folder must exist). 0 (*db set) or -1; failures are not logged (LogToDbMsg counts them).
int LIB_openLogDataBase(const char* path, sqlite3** db);
