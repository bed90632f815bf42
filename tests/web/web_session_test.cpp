// The session table: tokens stand for their pair until sign-out, the idle limit on the moved
// clock, or eviction of the least recently used one when the table is full.
#include "web/web_session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/clock.h"

namespace {

class WebSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClockReset();
        WebSessionClear();
    }
    void TearDown() override
    {
        WebSessionClear();
        ClockReset();
    }
};

TEST_F(WebSession, TokenStandsForItsPairUntilDropped)
{
    std::string a, b;
    ASSERT_TRUE(WebSessionCreate("bob", "bobpw", &a));
    ASSERT_TRUE(WebSessionCreate("ann", "annpw", &b));
    EXPECT_EQ(a.size(), 2 * kWebSessionTokenBytes);
    EXPECT_NE(a, b);
    std::string user, pw;
    ASSERT_TRUE(WebSessionFind(a, &user, &pw));
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(pw, "bobpw");
    std::string wrong = a;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::string refused[] = {"", wrong, a.substr(0, a.size() - 1), a + "0",
                                   std::string(a.size(), '0')};
    for (const std::string& t : refused) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(WebSessionFind(t, &user, &pw));
    }
    WebSessionDrop(a);
    EXPECT_FALSE(WebSessionFind(a, &user, &pw));
    ASSERT_TRUE(WebSessionFind(b, &user, &pw));
    EXPECT_EQ(user, "ann");
    EXPECT_EQ(WebSessionCount(), 1);
}

TEST_F(WebSession, IdleSessionsEndAndUseKeepsThemAlive)
{
    std::string used, idle;
    ASSERT_TRUE(WebSessionCreate("bob", "pw", &used));
    ASSERT_TRUE(WebSessionCreate("ann", "pw", &idle));
    std::string user, pw;
    ClockAdvanceMs(int64_t(kWebSessionIdleSec - 60) * 1000);
    ASSERT_TRUE(WebSessionFind(used, &user, &pw));
    ClockAdvanceMs(120 * 1000);  // idle is now past its limit, used 60 s after its last use
    EXPECT_FALSE(WebSessionFind(idle, &user, &pw));
    EXPECT_TRUE(WebSessionFind(used, &user, &pw));
    EXPECT_EQ(WebSessionCount(), 1);
    ClockAdvanceMs(int64_t(kWebSessionIdleSec + 1) * 1000);
    EXPECT_FALSE(WebSessionFind(used, &user, &pw));
    EXPECT_EQ(WebSessionCount(), 0);
}

TEST_F(WebSession, AFullTableGivesUpTheLeastRecentlyUsed)
{
    std::vector<std::string> tokens(kWebSessionMax);
    for (int i = 0; i < kWebSessionMax; ++i) {
        ASSERT_TRUE(WebSessionCreate("u" + std::to_string(i), "pw", &tokens[size_t(i)]));
        ClockAdvanceMs(1000);
    }
    std::set<std::string> distinct(tokens.begin(), tokens.end());
    EXPECT_EQ(distinct.size(), size_t(kWebSessionMax));
    std::string user, pw;
    ASSERT_TRUE(WebSessionFind(tokens[0], &user, &pw));  // the oldest is used again
    std::string extra;
    ASSERT_TRUE(WebSessionCreate("late", "pw", &extra));
    EXPECT_EQ(WebSessionCount(), kWebSessionMax);
    EXPECT_TRUE(WebSessionFind(tokens[0], &user, &pw));
    EXPECT_FALSE(WebSessionFind(tokens[1], &user, &pw));  // unused the longest
    EXPECT_TRUE(WebSessionFind(extra, &user, &pw));
    EXPECT_EQ(user, "late");
}

}  // namespace
