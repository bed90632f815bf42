// Time and date strings in a zone 8 h ahead of UTC: forms, fixed-position layouts, the tick.
#include "foundation/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/clock.h"

namespace {

// Turns times into text and text back into times with the process set to a zone eight hours ahead
// of UTC, then checks the millisecond tick against a moved clock. The fixture changes TZ before
// each test and puts back both TZ and the clock afterwards, because they are shared by the whole
// process. Form feeds the formatting checks and also the round trip, where its output goes
// straight into DateTimeStrToTime.
class TimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        // Copied because the setenv below may overwrite the text getenv points to; had_tz_ keeps
        // an unset TZ apart from an empty one.
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        // POSIX counts the offset westwards, so -8 means local time is UTC plus 8 hours and time 0
        // reads 08:00:00.
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        ClockReset();
    }
    std::string saved_tz_;
    bool had_tz_ = false;
};

std::string Form(time_t t, int form)
{
    char buf[32];
    ToolGetTimeStrSet(t, form, buf, sizeof buf);
    return buf;
}

}  // namespace

TEST_F(TimeTest, FormsOfTimeZeroEightHoursAhead)
{
    EXPECT_EQ(Form(0, 5), "1970-01-01 08:00:00");
    EXPECT_EQ(Form(0, 4), "1970-01-01+08:00:00");
    EXPECT_EQ(Form(0, -1), "1970/01/01 08:00:00");
    EXPECT_EQ(Form(0, 7), "1970/01/01 08:00:00");
    // In UTC this is 2019-03-03 21:06:07, so the zone shift also moves the date.
    EXPECT_EQ(Form(1551647167, 5), "2019-03-04 05:06:07");
    char small[11];
    ToolGetTimeStrSet(0, 5, small, sizeof small);  // cut to the size
    EXPECT_STREQ(small, "1970-01-01");
    EXPECT_STREQ(ToolGetTimeStr(0, 5), "1970-01-01 08:00:00");
}

TEST_F(TimeTest, ToolGetTimeStrTextIsPerThread)
{
    const char* mine = ToolGetTimeStr(0, 5);
    const char* theirs = nullptr;
    std::string their_text;
    std::thread t([&] {
        theirs = ToolGetTimeStr(86400, 5);
        their_text = theirs;
    });
    // The join must come before their_text is read. After it, theirs is only compared as an
    // address, since the ended thread's buffer may be gone.
    t.join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "1970-01-01 08:00:00");
    EXPECT_EQ(their_text, "1970-01-02 08:00:00");
}

TEST_F(TimeTest, DateTextLayoutsReadTheSameTime)
{
    const time_t want = 1551647167;  // 2019-03-04 05:06:07 at +8
    struct Case {
        const char* text;
        int layout;
    };
    const Case cases[] = {
        {"2019-03-04 05:06:07", 1}, {"2019/03/04T05:06:07", 1}, {"03-04-2019 05:06:07", 0},
        {"20190304 x 05:06:07", 2}, {"04/03/2019 05:06:07", 3}, {"2019-03-04+05:06:07", 1},
    };
    for (const Case& c : cases) {
        time_t t = 0;
        ASSERT_EQ(DateTimeStrToTime(c.text, &t, c.layout), 0) << c.text;
        EXPECT_EQ(t, want) << c.text;
    }
    // Round trip of every form 5 text the server writes.
    for (time_t t : {time_t(0), time_t(951782400), time_t(1700000000), time_t(2000000000)}) {
        time_t back = -1;
        // 951782400 is 2000-02-29 in UTC, so the leap day of a century year is covered.
        ASSERT_EQ(DateTimeStrToTime(Form(t, 5).c_str(), &back, 1), 0);
        EXPECT_EQ(back, t);
    }
}

TEST_F(TimeTest, DateTextBadInputHasDefinedResults)
{
    time_t t = 123;
    EXPECT_EQ(DateTimeStrToTime(nullptr, &t, 1), -1);
    EXPECT_EQ(DateTimeStrToTime("2019-03-04 05:06", &t, 1), -1);  // short
    EXPECT_EQ(DateTimeStrToTime("", &t, 1), -1);
    EXPECT_EQ(DateTimeStrToTime("2019-03-04 05:06:07", &t, 9), -1);
    // The four failed calls above must leave the caller's value alone.
    EXPECT_EQ(t, 123);
    EXPECT_EQ(DateTimeStrToTime("abcd-ef-gh ij:kl:mn", &t, 1), 0);  // non-digits read as 0
}

TEST_F(TimeTest, TickFollowsTheMovedClock)
{
    ClockSet(1000000);
    uint32_t a = GetTickMs();
    ClockAdvanceMs(1500);
    uint32_t b = GetTickMs();
    EXPECT_GE(b - a, 1500u);
    // Unsigned subtraction stays right across a wrap; the extra 1000 ms leaves room for real time
    // passing between the two readings.
    EXPECT_LT(b - a, 1500u + 1000u);
    ClockSet(1000000);
    EXPECT_LT(GetTickMs() - uint32_t(1000000000ull), 1000u);  // 1e9 ms fits, then wraps
}
