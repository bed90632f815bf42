// Users and the vehicle registry read from the configuration store.
#include "netsvc/users.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/file_fixture.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"

namespace {

// Checks logins, device rights and the vehicle registry against configuration text written by each
// test or by this fixture. CheckUserGetList answers with a role and a device list, UserHasDevice
// narrows that to one device, and UpdateUserDevice and CountTotalDevice load the same store into
// global tables. Those globals change when their loader is called, so tests call it after writing
// and before reading them. Several tests also make sure that passwords stay out of the log.
class Users : public StoreSandbox {
protected:
    void SetUp() override
    {
        StoreSandbox::SetUp();
        // The entries are chosen to collide. The administrator and user0 share the name boss, so
        // only the password decides which account is meant. TT0000011 begins with TT000001, which
        // would expose a search that accepts part of an entry.
        Write("password",
              "config admin 'admin'\n\toption name 'boss'\n\toption password 'S3cret!'\n"
              "config user 'user0'\n\toption name 'boss'\n\toption password 'other'\n"
              "\tlist devices 'TT000009'\n"
              "config user 'user1'\n\toption name 'amy'\n\toption password 'pw1'\n"
              "\tlist devices 'TT000001'\n\tlist devices 'TT0000011'\n"
              "config user 'user2'\n\toption name 'nopass'\n");
    }
};

TEST_F(Users, LoginCheckGivesRightsAndDeviceList)
{
    struct Case {
        const char* user;
        const char* pass;
        int rc;
        const char* list;
    };
    const Case cases[] = {
        {"boss", "S3cret!", 1, ""},             // administrator, though user0 has the name too
        {"boss", "other", 0, "TT000009"},       // user0's pair
        {"amy", "pw1", 0, "TT000001 TT0000011"},
        {"amy", "PW1", 0, ""},                  // case-sensitive
        {"amy", "pw", 0, ""},                   // whole comparison
        {"amy", "pw11", 0, ""},
        {"Amy", "pw1", 0, ""},
        {"nopass", "", 0, ""},                  // an empty stored password matches ""
        {"", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
        char out[1024] = "";
        // A return of 0 covers both an ordinary user and a failed login; only the list tells them
        // apart. As out starts empty, a failure that writes nothing also passes.
        EXPECT_EQ(CheckUserGetList(out, c.user, c.pass), c.rc);
        EXPECT_STREQ(out, c.list);
    }
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int admin = -1;
    EXPECT_TRUE(UserHasDevice("amy", "pw1", "TT000001", &admin));
    EXPECT_EQ(admin, 0);
    EXPECT_FALSE(UserHasDevice("amy", "pw1", "TT00000", nullptr)) << "whole entries only";
    EXPECT_FALSE(UserHasDevice("amy", "pw1", "TT000009", nullptr));
    // ANY is in no device list: an administrator is granted an id without a lookup in one.
    EXPECT_TRUE(UserHasDevice("boss", "S3cret!", "ANY", &admin));
    EXPECT_EQ(admin, 1);
    EXPECT_FALSE(UserHasDevice("amy", "bad", "TT000001", nullptr));
    EXPECT_EQ(Log().find("S3cret!"), std::string::npos);
    EXPECT_EQ(Log().find("pw1"), std::string::npos);
}

TEST_F(Users, LongStoredSecretsAreComparedWhole)
{
    // Values longer than the 31 characters the recorder's tools write are not cut before the
    // comparison: a prefix never logs in, the whole text does.
    const std::string long_pass = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 characters
    const std::string long_name = "operator_with_a_rather_long_name_x";   // 34 characters
    // The long password belongs to one account and the long name to another, so each comparison is
    // tested with the other field short.
    Write("password", "config admin 'admin'\n\toption name 'boss'\n\toption password '" +
                          long_pass + "'\n"
                          "config user 'user0'\n\toption name '" + long_name +
                          "'\n\toption password 'pw'\n\tlist devices 'TT000001'\n");
    struct Case {
        std::string user;
        std::string pass;
        int rc;
        const char* list;
    };
    const Case cases[] = {
        {"boss", long_pass, 1, ""},
        {"boss", long_pass.substr(0, 31), 0, ""},
        {long_name, "pw", 0, "TT000001"},
        {long_name.substr(0, 31), "pw", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.pass);
        char out[1024] = "";
        EXPECT_EQ(CheckUserGetList(out, c.user.c_str(), c.pass.c_str()), c.rc);
        EXPECT_STREQ(out, c.list);
    }
}

TEST_F(Users, UserTableLoadsTypedSections)
{
    UpdateUserDevice();
    // Slot 0 is user0, not the administrator of the same name: amy from user1 follows in slot 1,
    // so the admin section takes no slot. With three user sections, slot 3 stays empty.
    EXPECT_STREQ(gUserName[0], "boss");
    EXPECT_STREQ(gUserName[1], "amy");
    EXPECT_STREQ(gUserDevices[1], "TT000001 TT0000011");
    EXPECT_STREQ(gUserName[3], "");
    EXPECT_NE(strstr(gUserDevices[1], "TT000001"), nullptr);
    EXPECT_NE(Log().find("name[1] = [amy], user_device[TT000001 TT0000011]"), std::string::npos);
    EXPECT_EQ(Log().find("S3cret!"), std::string::npos);
    EXPECT_EQ(Log().find("other"), std::string::npos);
}

TEST_F(Users, RegistryCount)
{
    // With no car configuration written yet, the count is 0 and not an error value.
    CountTotalDevice();
    EXPECT_EQ(gDeviceCount, 0);
    Write("car", "config reg 'reg'\n\tlist id 'TT000001'\n\tlist id 'TT000002'\n"
                 "\tlist id 'TT000003'\n");
    CountTotalDevice();
    EXPECT_EQ(gDeviceCount, 3);
    EXPECT_TRUE(IsRegisteredDevice("TT000002"));
    // A prefix of a registered id and an empty id must both fail, so ids are compared whole.
    EXPECT_FALSE(IsRegisteredDevice("TT00000"));
    EXPECT_FALSE(IsRegisteredDevice(""));
}

}  // namespace
