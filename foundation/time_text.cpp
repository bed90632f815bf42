// Time and date strings: the fixed local date-time forms, the fixed-position date-text reader
// and the millisecond tick.
//
// Threads: any. Every text lives in the caller's buffer or in a per-thread buffer, never in one
// shared static. Every read of the time of day goes through the clock module.
#include "foundation/time_text.h"

#include <cstdio>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/text.h"

namespace {

constexpr size_t kTimeStrBytes = 30;
constexpr size_t kDateTextMinChars = 19;  // "YYYY-MM-DD hh:mm:ss": seconds end at 18
constexpr int kHourPos = 11;
constexpr int kMinutePos = 14;
constexpr int kSecondPos = 17;

// Character positions of the date fields (year 4 digits, month and day 2 each) per layout.
struct DateLayout {
    int year;
    int month;
    int day;
};
constexpr DateLayout kDateLayouts[] = {
    {6, 0, 3},  // 0: MM?DD?YYYY
    {0, 5, 8},  // 1: YYYY?MM?DD
    {0, 4, 6},  // 2: YYYYMMDD
    {6, 3, 0},  // 3: DD?MM?YYYY
};

}  // namespace

void ToolGetTimeStrSet(time_t t, int form, char* buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        return;
    }
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        memset(&tm, 0, sizeof tm);
    }
    const char* fmt = "%04d/%02d/%02d %02d:%02d:%02d";
    if (form == 4) {
        fmt = "%04d-%02d-%02d+%02d:%02d:%02d";
    } else if (form == 5) {
        fmt = "%04d-%02d-%02d %02d:%02d:%02d";
    }
    snprintf(buf, size, fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
}

const char* ToolGetTimeStr(time_t t, int form)
{
    thread_local char text[kTimeStrBytes];
    ToolGetTimeStrSet(t, form, text, sizeof text);
    return text;
}

int DateTimeStrToTime(const char* text, time_t* out, int layout)
{
    if (text == nullptr || out == nullptr || strnlen(text, kDateTextMinChars) < kDateTextMinChars) {
        return -1;
    }
    if (layout < 0 || layout >= int(sizeof kDateLayouts / sizeof kDateLayouts[0])) {
        return -1;
    }
    const DateLayout& at = kDateLayouts[layout];
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int year = StrToInt(text + at.year, 4);
    int month = StrToInt(text + at.month, 2);
    int day = StrToInt(text + at.day, 2);
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = StrToInt(text + kHourPos, 2);
    tm.tm_min = StrToInt(text + kMinutePos, 2);
    tm.tm_sec = StrToInt(text + kSecondPos, 2);
    tm.tm_isdst = -1;
    *out = mktime(&tm);
    return 0;
}

uint32_t GetTickMs()
{
    struct timeval tv = ClockNowTv();
    uint64_t ms = uint64_t(tv.tv_sec) * 1000u + uint64_t(tv.tv_usec) / 1000u;
    return uint32_t(ms);
}
