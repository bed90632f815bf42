// LogToDbMsg: one row of the log database "/mnt/log/logs.db" per event of lasting interest.
//
// The four values (Unix time, level, kind, message) are bound to the statement, so a quote in
// the message can neither break nor extend it. Each call opens its own connection (serialized
// mode, busy time-out), makes the `logs` table when missing and closes again: the calls are rare
// and come from any thread. A failure (no "/mnt/log", a locked or corrupt file) is counted and
// only the first one is logged; the caller is never told.
#include <atomic>
#include <string>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"

namespace {

constexpr const char* kLogDbPath = "/mnt/log/logs.db";
constexpr size_t kLogDbMaxMessageBytes = 4096;  // longer messages are cut

std::atomic<int> gLogDbFailures{0};

}  // namespace

void LogToDbMsg(int level, int kind, const char* msg)
{
    std::string path = PlatformPath(kLogDbPath);
    std::string text = msg != nullptr ? msg : "";
    if (text.size() > kLogDbMaxMessageBytes) {
        text.resize(kLogDbMaxMessageBytes);
    }
    sqlite3* db = nullptr;
    bool ok = LIB_openLogDataBase(path.c_str(), &db) == 0;
    if (ok) {
        const LIB_Value v[] = {
            {LIB_Value::kInt, static_cast<int64_t>(ClockNow()), nullptr, 0},
            {LIB_Value::kInt, level, nullptr, 0},
            {LIB_Value::kInt, kind, nullptr, 0},
            {LIB_Value::kText, 0, text.c_str(), 0},
        };
        ok = LIB_execBound(db, "INSERT INTO logs VALUES(?1, ?2, ?3, ?4)", v, 4) == 0;
        LIB_closeDataBase(db);
    }
    if (!ok && gLogDbFailures.fetch_add(1) == 0) {
        PutLogs("**** <Log> log database [%s] not written (later failures are not logged)\n",
                path.c_str());
    }
}
