// Short-lived sign-in tokens: rights of the user at issue, the end after the time to live, the
// bounded table, and their use in place of a password by UserHasDevice.
#include "netsvc/users.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "foundation/clock.h"

namespace {

TEST(UserTokens, GiveTheIssuingUsersRightsUntilTheyEnd)
{
    ClockReset();
    char bob[kUserTokenLen + 1];
    char boss[kUserTokenLen + 1];
    ASSERT_TRUE(UserTokenIssue("bob", false, "VEH00001 VEH00009", bob));
    ASSERT_TRUE(UserTokenIssue("boss", true, "", boss));
    EXPECT_EQ(std::strlen(bob), size_t(kUserTokenLen));
    EXPECT_EQ(bob[0], '~');
    EXPECT_STRNE(bob, boss);
    EXPECT_EQ(UserTokenCheck("bob", bob, "VEH00001"), 1);
    EXPECT_EQ(UserTokenCheck("bob", bob, "VEH00009"), 1);
    EXPECT_EQ(UserTokenCheck("bob", bob, "VEH0000"), 0);   // whole entries only
    EXPECT_EQ(UserTokenCheck("bob", bob, "VEH00002"), 0);
    EXPECT_EQ(UserTokenCheck("amy", bob, "VEH00001"), 0);  // another user's token
    EXPECT_EQ(UserTokenCheck("boss", boss, "ANY00001"), 2);
    std::string wrong = bob;
    wrong[kUserTokenLen - 1] = wrong[kUserTokenLen - 1] == 'a' ? 'b' : 'a';
    EXPECT_EQ(UserTokenCheck("bob", wrong.c_str(), "VEH00001"), -1);
    EXPECT_EQ(UserTokenCheck("bob", "bobpw", "VEH00001"), -1);  // not a token at all

    int admin = -1;
    EXPECT_TRUE(UserHasDevice("bob", bob, "VEH00001", &admin));
    EXPECT_EQ(admin, 0);
    EXPECT_FALSE(UserHasDevice("bob", bob, "VEH00002", &admin));

    ClockAdvanceMs(int64_t(kUserTokenTtlSec) * 1000 - 1000);
    EXPECT_EQ(UserTokenCheck("bob", bob, "VEH00001"), 1);
    ClockAdvanceMs(2000);
    EXPECT_EQ(UserTokenCheck("bob", bob, "VEH00001"), -1);
    EXPECT_FALSE(UserHasDevice("bob", bob, "VEH00001", nullptr));
    ClockReset();
}

TEST(UserTokens, FullTableDropsTheOneClosestToItsEnd)
{
    ClockReset();
    char first[kUserTokenLen + 1];
    ASSERT_TRUE(UserTokenIssue("bob", false, "VEH00001", first));
    ClockAdvanceMs(1000);
    std::set<std::string> seen = {first};
    char t[kUserTokenLen + 1];
    for (int i = 0; i < kUserTokenMax - 1; ++i) {
        ASSERT_TRUE(UserTokenIssue("bob", false, "VEH00001", t));
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), size_t(kUserTokenMax));
    EXPECT_EQ(UserTokenCheck("bob", first, "VEH00001"), 1);  // still room for it
    ASSERT_TRUE(UserTokenIssue("bob", false, "VEH00001", t));
    EXPECT_EQ(UserTokenCheck("bob", first, "VEH00001"), -1);  // the oldest made room
    EXPECT_EQ(UserTokenCheck("bob", t, "VEH00001"), 1);
    ClockReset();
}

}  // namespace
