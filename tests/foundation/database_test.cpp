// Database layer: schema and indexes (checked with the sqlite3 tool), bound outside texts,
// queries, a file that is not a database, the purge policy with a moved clock, concurrent
// writers and readers on the shared handle, and the log database rows of LogToDbMsg.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"

namespace {

// Runs the database layer against real SQLite files below a temporary root that each test gets for
// itself and that is deleted afterwards. Rows go in through the layer's insert and exec calls and
// are read back by three routes: the layer's own queries, the sqlite3 tool as a separate process,
// and a plain SQLite connection. The last two see only committed data, and that is how the grouped
// commits are observed. The fixture holds the shared handle, which stays null until a test opens
// it. A test that closes the handle itself must set it back to null, because teardown closes
// whatever is left.
class Db : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/pz_db_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // SQLite creates a missing file but not a missing folder, so the folder of the database
        // must exist before the first open.
        ASSERT_EQ(system(("mkdir -p " + root_ + "/media/sda1 " + root_ + "/etc/config").c_str()),
                  0);
        // The root must be set before PlatformPath is asked for the real path below, or path_
        // would not point into the sandbox.
        PlatformSetRoot(root_);
        LIB_uci_set_dirs(nullptr, nullptr);
        path_ = PlatformPath("/media/sda1/gps.db");
    }
    void TearDown() override
    {
        if (db_ != nullptr) {
            LIB_closeDataBase(db_);
        }
        // The clock, the log hook and the root outlive the fixture object, so each is put back
        // before the next test starts.
        ClockReset();
        LogSetTestHook(nullptr);
        PlatformSetRoot("");
        LIB_uci_set_dirs(nullptr, nullptr);
        (void)system(("rm -rf " + root_).c_str());
    }
    void Open() { ASSERT_EQ(LIB_openDataBase("/media/sda1/gps.db", &db_), 0); }
    // Runs the sqlite3 tool on file with sql; its output.
    std::string Sqlite(const std::string& file, const std::string& sql)
    {
        std::string out;
        int rc = PlatformRunToolOutput({"sqlite3", file, sql}, &out, 1 << 20, 10000);
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // and the output so far is still returned.
        EXPECT_EQ(rc, 0) << sql;
        return out;
    }
    bool HaveSqliteTool() { return !PlatformFindTool("sqlite3").empty(); }
    std::string root_;
    std::string path_;
    sqlite3* db_ = nullptr;
};

GpsRow Row(const char* id, const char* line, double lat)
{
    GpsRow r;
    // snprintf cuts at the width of the field and terminates it, so ids and lines built here are
    // proper C strings; a test that needs an unterminated id overwrites it afterwards.
    snprintf(r.id, sizeof r.id, "%s", id);
    snprintf(r.line, sizeof r.line, "%s", line);
    r.lat = lat;
    r.lon = 121.5;
    r.speed = 10;
    r.course = 90;
    return r;
}

// Query callback: each row's column texts joined by '|' ("NULL" for a null column), appended
// to the std::vector<std::string> given as argument.
int CollectRow(void* rows, int ncol, char** values, char**)
{
    std::string line;
    for (int i = 0; i < ncol; ++i) {
        // A null pointer stands for SQL NULL and must not reach std::string. The values "2", NULL
        // give "2|NULL", while an empty text leaves nothing between the bars, so the two can be
        // told apart.
        line += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
    }
    static_cast<std::vector<std::string>*>(rows)->push_back(line);
    // Zero asks for the next row; a nonzero result would end the query here.
    return 0;
}

TEST_F(Db, OpenMakesTablesAndIndexesInWalMode)
{
    Open();
    if (!HaveSqliteTool()) {
        GTEST_SKIP() << "sqlite3 tool missing";
    }
    // WAL mode is recorded in the database file, so the tool sees it from another process.
    EXPECT_EQ(Sqlite(path_, "PRAGMA journal_mode;"), "wal\n");
    std::string idx = Sqlite(path_, "SELECT name FROM sqlite_master WHERE type='index' "
                                    "ORDER BY name;");
    // The full list is compared, so a new index, or a UNIQUE constraint with its automatic index,
    // also has to be added here.
    EXPECT_EQ(idx, "Events_DeviceTime\nEvents_DeviceUpdate\nEvents_Time\n"
                   "GPSLocations_DeviceTime\nGPSLocations_Time\n");
    // The device-and-time queries of the record search use the index.
    std::string plan = Sqlite(path_, "EXPLAIN QUERY PLAN SELECT NMEA FROM GPSLocations WHERE "
                                     "DeviceID='x' AND UpdateTime BETWEEN 'a' AND 'b';");
    EXPECT_NE(plan.find("GPSLocations_DeviceTime"), std::string::npos) << plan;
    // Opening again keeps the rows.
    GpsRow r = Row("TT000001", "$GPRMC,1", 25.0);
    ASSERT_EQ(LIB_insertGPSLoationTable(db_, &r, "2026-12-18 10:00:00", ""), 0);
    LIB_closeDataBase(db_);
    // Cleared before reopening, so that teardown does not close the old handle a second time if
    // the open fails.
    db_ = nullptr;
    Open();
    char out[16];
    ASSERT_EQ(LIB_QueryString(db_, "SELECT COUNT(*) FROM GPSLocations", out, sizeof out), 0);
    EXPECT_STREQ(out, "1");
}

// An older file without our extra columns gains them on open and takes inserts.
TEST_F(Db, OlderSchemaGainsMissingColumns)
{
    if (!HaveSqliteTool()) {
        GTEST_SKIP() << "sqlite3 tool missing";
    }
    // The tool creates the file before the layer sees it. GPSLocations lacks Extra and Events
    // lacks the fence columns, among others, so the inserts below would fail if opening left the
    // tables as they are.
    Sqlite(path_, "CREATE TABLE GPSLocations(DeviceID TEXT, UpdateTime TEXT, NMEA TEXT);"
                  "CREATE TABLE Events(Type INTEGER, DeviceID TEXT, EventTime TEXT);");
    Open();
    GpsRow r = Row("TT000001", "$GPRMC,1", 25.0);
    EXPECT_EQ(LIB_insertGPSLoationTable(db_, &r, "2026-12-18 10:00:00", "O"), 0);
    EXPECT_EQ(LIB_insertEventsTableVehicle(db_, "TT000001", 2, "2026-12-18 10:00:00", 1, 2), 0);
}

// Texts from vehicles and the configuration are values: quotes and SQL stay text.
TEST_F(Db, OutsideTextsAreStoredVerbatim)
{
    Open();
    // Pasted into a statement, this would end the literal and the value list, drop a table and
    // comment out the rest. The last double quote covers the other quoting style.
    const char* evil = "x'); DROP TABLE Events; --\"";
    GpsRow r = Row("TT'0001", "$GPRMC,'quoted',\"dq\"", 25.0);
    memset(r.id, 'A', sizeof r.id);  // an id field without its NUL: read up to its width
    ASSERT_EQ(LIB_insertGPSLoationTable(db_, &r, "2026-12-18 10:00:00", evil), 0);
    ASSERT_EQ(LIB_insertEventsTableVehicle(db_, evil, 2, "2026-12-18 10:00:01", 25.1, 121.2), 0);
    ASSERT_EQ(LIB_insertEventsTableFence(db_, "TT000001", 51, "2026-12-18 10:00:02", 3, evil, 150,
                                         25.0, 121.0, 25.001, 121.001),
              0);
    std::vector<std::string> rows;
    ASSERT_EQ(LIB_QueryData(db_, "SELECT DeviceID, NMEA, Extra FROM GPSLocations", CollectRow,
                            &rows),
              0);
    ASSERT_EQ(rows.size(), 1u);
    // The id field is 12 bytes wide, so exactly 12 letters come back and nothing from the field
    // behind it.
    EXPECT_EQ(rows[0], std::string(12, 'A') + "|$GPRMC,'quoted',\"dq\"|" + evil);
    rows.clear();
    ASSERT_EQ(LIB_QueryData(db_,
                            "SELECT Type, DeviceID, Download, Try, FenceId, FenceName, Radius "
                            "FROM Events ORDER BY EventTime",
                            CollectRow, &rows),
              0);
    ASSERT_EQ(rows.size(), 2u);
    // A vehicle event leaves the fence columns at their defaults: FenceId 0, an empty FenceName
    // rather than NULL, and a radius of 0.0.
    EXPECT_EQ(rows[0], std::string("2|") + evil + "|0|0|0||0.0");
    EXPECT_EQ(rows[1], std::string("51|TT000001|0|0|3|") + evil + "|150.0");
    // Bound queries with an outside id, and a callback that stops early.
    rows.clear();
    const LIB_Value id[] = {{LIB_Value::kText, 0, evil, 0}};
    ASSERT_EQ(LIB_queryBound(db_, "SELECT Type FROM Events WHERE DeviceID = ?1", id, 1,
                             CollectRow, &rows),
              0);
    // Only the vehicle event matches; the fence event carries the same text as its FenceName, not
    // as its DeviceID.
    EXPECT_EQ(rows, std::vector<std::string>{"2"});
    int calls = 0;
    // The lambda captures nothing, so it converts to the plain function pointer of the callback,
    // and the counter travels through the argument.
    auto stop = [](void* a, int, char**, char**) -> int {
        ++*static_cast<int*>(a);
        return 1;
    };
    // Events holds two rows, but the callback stops after the first. Stopping early counts as
    // success here, unlike sqlite3_exec, which reports an abort.
    EXPECT_EQ(LIB_QueryData(db_, "SELECT * FROM Events", stop, &calls), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(LIB_QueryData(db_, "SELECT * FROM NoSuchTable", CollectRow, &rows), -1);
    // The buffer starts non-empty to show that a query without rows clears it. Its 4 bytes then
    // cut "abcdef" to "abc" plus the NUL.
    char out[4] = "x";
    EXPECT_EQ(LIB_QueryString(db_, "SELECT NMEA FROM GPSLocations WHERE 0", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(LIB_QueryString(db_, "SELECT 'abcdef'", out, sizeof out), 0);
    EXPECT_STREQ(out, "abc");
}

TEST_F(Db, FileThatIsNotADatabaseFailsToOpen)
{
    // The temporary stream closes at the end of this statement, so all 4096 bytes are in the file
    // before the open.
    std::ofstream(path_) << std::string(4096, 'Z');
    std::string logs;
    LogSetTestHook([&logs](std::string_view l) { logs += std::string(l); });
    // A non-null marker that is never dereferenced; it shows that a failed open sets the caller's
    // pointer to null itself.
    sqlite3* db = reinterpret_cast<sqlite3*>(0x1);
    EXPECT_NE(LIB_openDataBase("/media/sda1/gps.db", &db), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(logs.find("is not a usable database"), std::string::npos) << logs;
    std::ifstream left(path_, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(left)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, std::string(4096, 'Z')) << "the damaged file is left as found";
    EXPECT_NE(LIB_openDataBase("/media/nodisk/gps.db", &db), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(LIB_insertGPSLoationTable(nullptr, nullptr, "", ""), -1);
    EXPECT_EQ(LIB_QueryData(nullptr, "SELECT 1", nullptr, nullptr), -1);
    EXPECT_EQ(LIB_dbExec("/media/nodisk/x.db", "SELECT 1"), -1);
}

// A text of several statements runs them all (or fails), never only the first.
TEST_F(Db, EveryStatementOfATextRuns)
{
    Open();
    // This call works by path while db_ is open on the same file. The blank after the last
    // semicolon holds no statement and must not count as a failure.
    ASSERT_EQ(LIB_dbExec("/media/sda1/gps.db",
                         "CREATE TABLE t(x); INSERT INTO t VALUES(1);\n INSERT INTO t VALUES(2); "),
              0);
    std::vector<std::string> rows;
    // Rows of both statements reach the same callback in statement order: 1 and 2 from the table,
    // then 3.
    ASSERT_EQ(LIB_QueryData(db_, "SELECT x FROM t ORDER BY x; SELECT 3", CollectRow, &rows), 0);
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(LIB_QueryData(db_, "INSERT INTO t VALUES(4); SELECT * FROM nowhere", nullptr,
                            nullptr),
              -1);
    const LIB_Value v[] = {{LIB_Value::kInt, 5, nullptr, 0}};
    // The one bound value serves both statements, so two rows with 5 are expected below.
    EXPECT_EQ(LIB_execBound(db_, "INSERT INTO t VALUES(?1); INSERT INTO t VALUES(?1)", v, 1), 0);
    char out[16];
    ASSERT_EQ(LIB_QueryString(db_, "SELECT COUNT(*) FROM t WHERE x = 5", out, sizeof out), 0);
    EXPECT_STREQ(out, "2");
}

TEST_F(Db, PurgeRemovesRowsPastTheirKeepDays)
{
    ClockSet(1797580800);  // 2026-12-18 (UTC)
    std::ofstream(root_ + "/etc/config/system")
        << "config database 'database'\n\toption gps_keep_days '10'\n"
           "\toption event_keep_days '0'\n";
    std::string logs;
    LogSetTestHook([&logs](std::string_view l) { logs += std::string(l); });
    Open();
    time_t now = ClockNow();
    // Builds times the way the layer stores them, in local time. In this format text order equals
    // time order, so the texts can be compared as dates.
    auto text = [](time_t t) {
        char b[32];
        struct tm tmv;
        localtime_r(&t, &tmv);
        strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tmv);
        return std::string(b);
    };
    GpsRow r = Row("TT000001", "$GPRMC", 25);
    // With 10 keep days, the row 11 days old goes and the one 9 days old stays. Together with the
    // row stamped now, two remain.
    ASSERT_EQ(LIB_insertGPSLoationTable(db_, &r, text(now - 11 * 86400).c_str(), ""), 0);
    ASSERT_EQ(LIB_insertGPSLoationTable(db_, &r, text(now - 9 * 86400).c_str(), ""), 0);
    ASSERT_EQ(LIB_insertGPSLoationTable(db_, &r, "", ""), 0);  // now
    ASSERT_EQ(LIB_insertEventsTableVehicle(db_, "TT000001", 2, text(now - 366 * 86400).c_str(),
                                           0, 0),
              0);
    // Under the fallback of 365 days, the event of 366 days ago goes and this one stays. A literal
    // 0 would have removed both and left a count of 0.
    ASSERT_EQ(LIB_insertEventsTableVehicle(db_, "TT000001", 2, text(now - 300 * 86400).c_str(),
                                           0, 0),
              0);
    ASSERT_EQ(LIB_deleteOldInfo(db_), 0);
    char out[64];
    LIB_QueryString(db_, "SELECT COUNT(*) FROM GPSLocations", out, sizeof out);
    EXPECT_STREQ(out, "2");
    LIB_QueryString(db_, "SELECT MAX(UpdateTime) FROM GPSLocations", out, sizeof out);
    // The newest row was inserted with an empty time, so this also checks that the layer fills it
    // in from the moved clock.
    EXPECT_EQ(std::string(out), text(now));
    LIB_QueryString(db_, "SELECT COUNT(*) FROM Events", out, sizeof out);
    EXPECT_STREQ(out, "1") << "out-of-range keep days fall back to 365";
    EXPECT_NE(logs.find("[system.database.event_keep_days] = 0 out of range"), std::string::npos);
}

// Four threads insert GPS rows while two query, all on the shared handle, plus a second
// connection from another thread: no call may fail with a busy error.
TEST_F(Db, ConcurrentWritersAndReadersNeverFail)
{
    Open();
    constexpr int kWriters = 4;
    constexpr int kRowsEach = 500;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::atomic<int> queries{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while the thread may still be
        // starting.
        threads.emplace_back([&, w] {
            char id[16];
            snprintf(id, sizeof id, "TT00000%d", w);
            GpsRow r = Row(id, "$GPRMC,123519,A,4807.038,N", 48.1);
            for (int i = 0; i < kRowsEach; ++i) {
                if (LIB_insertGPSLoationTable(db_, &r, "", "") != 0) {
                    ++failures;
                }
            }
        });
    }
    for (int q = 0; q < 2; ++q) {
        threads.emplace_back([&] {
            // This is the id of writer 1, so the readers search rows that are being inserted at
            // the same time.
            const LIB_Value v[] = {{LIB_Value::kText, 0, "TT000001", 0}};
            auto cb = [](void*, int, char**, char**) -> int { return 0; };
            while (writing) {
                if (LIB_queryBound(db_,
                                   "SELECT COUNT(*) FROM GPSLocations WHERE DeviceID = ?1", v,
                                   1, cb, nullptr) != 0) {
                    ++failures;
                }
                ++queries;
            }
        });
    }
    std::thread other([&] {
        // A separate connection (as another process would have) writing the same file.
        for (int i = 0; i < 100; ++i) {
            const LIB_Value v[] = {{LIB_Value::kText, 0, "OTHER", 0}};
            if (LIB_dbExecBound("/media/sda1/gps.db",
                                "INSERT INTO GPSLocations(DeviceID, UpdateTime) VALUES(?1, "
                                "'2026-01-01 00:00:00')",
                                v, 1) != 0) {
                ++failures;
            }
        }
    });
    // The order matters: the first four threads are the writers and end by themselves, while the
    // readers loop until the flag is cleared. Joining a reader before that would hang the test.
    for (int w = 0; w < kWriters; ++w) {
        threads[w].join();
    }
    other.join();
    writing = false;
    for (size_t i = kWriters; i < threads.size(); ++i) {
        threads[i].join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(queries.load(), 0);
    char out[16];
    LIB_QueryString(db_, "SELECT COUNT(*) FROM GPSLocations", out, sizeof out);
    // 4 writers with 500 rows each plus 100 from the other connection make 2100, so no insert was
    // lost even if it reported success.
    EXPECT_EQ(std::atoi(out), kWriters * kRowsEach + 100);
}

// Counts through a connection the layer knows nothing about, so rows of a pending group are not
// included. Any failure gives -1, which can't be mistaken for a count.
int CountRows(const std::string& file)
{
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when the open fails, and it has to be closed;
        // closing null does nothing.
        sqlite3_close(raw);
        return -1;
    }
    // Waits up to two seconds for a lock instead of failing at once while the layer is committing.
    sqlite3_busy_timeout(raw, 2000);
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM GPSLocations", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int(st, 0);
    }
    // The statement must be finalized first, because sqlite3_close refuses to close a connection
    // that still has one.
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return n;
}

// GPS rows are committed in groups: another connection sees them within the group delay, the
// layer's own readers at once, and closing the handle commits what is pending.
TEST_F(Db, GroupedGpsRowsReachEveryReader)
{
    Open();
    GpsRow r = Row("TT000001", "$GPRMC", 25);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(LIB_insertGPSLoationTable(db_, &r, "", ""), 0);
    }
    int seen = 0;
    // Polls every 20 ms and stops as soon as all three rows are visible. Only the sleeps are
    // counted, so the limit is 250 polls, or 5 seconds of waiting.
    for (int waited = 0; waited < 5000 && seen != 3; waited += 20) {
        seen = CountRows(path_);
        if (seen != 3) {
            usleep(20000);
        }
    }
    EXPECT_EQ(seen, 3) << "a pending group was never committed";
    ASSERT_EQ(LIB_insertGPSLoationTable(db_, &r, "", ""), 0);
    char out[16];
    // Asked right after the insert, without a wait: the layer's own query must count the fourth
    // row even if its group is still pending.
    ASSERT_EQ(LIB_QueryString(db_, "SELECT COUNT(*) FROM GPSLocations", out, sizeof out), 0);
    EXPECT_STREQ(out, "4");
    ASSERT_EQ(LIB_insertGPSLoationTable(db_, &r, "", ""), 0);
    LIB_closeDataBase(db_);
    db_ = nullptr;
    // The fifth row was followed directly by the close, so it can only be here if closing
    // committed it.
    EXPECT_EQ(CountRows(path_), 5);
}

// A handle opened outside the layer on a file without the table: every insert fails and is
// reported, the missing group writer is logged once.
TEST_F(Db, InsertIntoForeignHandleWithoutTableFails)
{
    std::string logs;
    LogSetTestHook([&logs](std::string_view l) { logs += std::string(l); });
    sqlite3* bare = nullptr;
    // Opened with SQLite directly, so the layer has neither created the tables nor prepared this
    // handle.
    ASSERT_EQ(sqlite3_open((root_ + "/bare.db").c_str(), &bare), SQLITE_OK);
    GpsRow r = Row("TT000001", "$GPRMC", 25);
    EXPECT_EQ(LIB_insertGPSLoationTable(bare, &r, "", ""), -1);
    EXPECT_EQ(LIB_insertGPSLoationTable(bare, &r, "", ""), -1);
    size_t first = logs.find("group writer");
    ASSERT_NE(first, std::string::npos);
    // Searching on from just behind the first match proves that two failed inserts left a single
    // message.
    EXPECT_EQ(logs.find("group writer", first + 1), std::string::npos);
    LIB_closeDataBase(bare);
}

// LogToDbMsg binds its four values: a quote in the message is stored, not executed.
TEST_F(Db, LogRowsBindTheirValues)
{
    // The fixture does not create the log folder, and without it log rows are dropped.
    ASSERT_EQ(system(("mkdir -p " + root_ + "/mnt/log").c_str()), 0);
    ClockSet(1797580800);
    LogToDbMsg(2, 0, "Can't open /proc/mounts");
    LogToDbMsg(2, 6, "FORMAT HDD \"sda\"); DELETE FROM logs; --");
    std::string long_msg(10000, 'm');
    LogToDbMsg(1, 4, long_msg.c_str());
    sqlite3* db = nullptr;
    ASSERT_EQ(LIB_openLogDataBase("/mnt/log/logs.db", &db), 0);
    std::vector<std::string> rows;
    ASSERT_EQ(LIB_QueryData(db, "SELECT Time, Level, Kind, length(Message), Message FROM logs",
                            CollectRow, &rows),
              0);
    LIB_closeDataBase(db);
    ASSERT_EQ(rows.size(), 3u);
    // The columns are the clock's seconds, level, kind, message length and message. The length of
    // 23 shows that the text was stored whole, with its quote.
    EXPECT_EQ(rows[0], "1797580800|2|0|23|Can't open /proc/mounts");
    EXPECT_EQ(rows[1], "1797580800|2|6|39|FORMAT HDD \"sda\"); DELETE FROM logs; --");
    // The message of 10000 characters is cut to 4096. The first 20 characters of the row end just
    // behind that length, so the long text stays out of the comparison.
    EXPECT_EQ(rows[2].substr(0, 20), "1797580800|1|4|4096|");
    if (HaveSqliteTool()) {
        EXPECT_EQ(Sqlite(PlatformPath("/mnt/log/logs.db"), "SELECT COUNT(*) FROM logs;"), "3\n");
    }
}

TEST_F(Db, LogRowsWithoutLogFolderAreDroppedQuietly)
{
    std::string logs;
    LogSetTestHook([&logs](std::string_view l) { logs += std::string(l); });
    LogToDbMsg(2, 0, "first");
    LogToDbMsg(2, 0, "second");
    // Logging must not create the missing folder by itself.
    EXPECT_EQ(access(PlatformPath("/mnt/log").c_str(), F_OK), -1);
    size_t first = logs.find("log database");
    // No message at all is accepted too; what must not happen is one message for each dropped row.
    if (first != std::string::npos) {
        EXPECT_EQ(logs.find("log database", first + 1), std::string::npos) << "logged once";
    }
}

}  // namespace
