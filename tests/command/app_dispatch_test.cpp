// The commands of the command port against a running manager: device lists and rights, the
// "#OCX" view, device control defaults and writes, the event queue, the query-thread limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/command_items.h"
#include "tests/command/command_fixture.h"

namespace {

using namespace cmdtest;

class AppDispatchTest : public CommandFixture {
protected:
    void Register(const std::vector<std::string>& ids)
    {
        std::string text = "config reg 'reg'\n";
        for (const auto& id : ids) {
            text += "\tlist id '" + id + "'\n";
        }
        for (const auto& id : ids) {
            text += "\nconfig " + id + " '" + id + "'\n\toption vehicleid 'V-" + id + "'\n";
        }
        WriteText(root_ + "/etc/config/car", text);
    }
    static std::vector<DevInfoItem> Items(const Reply& r)
    {
        std::vector<DevInfoItem> out;
        for (size_t off = 0; off + kDevInfoItemSize <= r.payload.size(); off += kDevInfoItemSize) {
            out.push_back(DevInfoItemDecode(r.payload.data() + off));
        }
        return out;
    }
    Reply Control(Client& c, uint32_t code, const char* id, uint32_t value,
                  const char* user = kAdmin, const char* pw = kAdminPw)
    {
        CtrlItem q;
        q.code = code;
        snprintf(q.id, sizeof q.id, "%s", id);
        q.channel = 1;
        q.value = value;
        std::vector<uint8_t> p(kCtrlItemSize);
        CtrlItemEncode(q, p.data());
        return c.Call(Client::Head(0x0086, user, pw, uint32_t(p.size()), 1), p);
    }
};

TEST_F(AppDispatchTest, QueryAllDeviceFollowsRights)
{
    Register({"TT000001", "TT000002", "TT000003"});
    Bind("TT000002");
    WriteText(root_ + "/etc/config/password",
              "config admin 'admin'\n\toption name 'admin'\n\toption password 'adminpw'\n\n"
              "config user 'user0'\n\toption name 'viewer'\n\toption password 'viewerpw'\n"
              "\tlist devices 'TT000001'\n\n"
              "config user 'user1'\n\toption name 'empty'\n\toption password 'emptypw'\n");
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    Reply r = c.Call(Client::Head(0x0083, kAdmin, kAdminPw));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.count, 3u);
    EXPECT_EQ(r.head.size, 3 * kDevInfoItemSize);
    auto items = Items(r);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_STREQ(items[1].id, "TT000002");
    EXPECT_EQ(items[1].online, 1u);
    EXPECT_STREQ(items[1].position, "$GPRMC,test");
    EXPECT_EQ(items[0].online, 0u);
    EXPECT_STREQ(items[0].vehicleId, "V-TT000001");
    EXPECT_STREQ(items[0].position, "0");
    EXPECT_EQ(items[0].allForm, 1);

    r = c.Call(Client::Head(0x0083, kUser, kUserPw));
    ASSERT_EQ(r.head.count, 1u);
    EXPECT_STREQ(Items(r)[0].id, "TT000001");
    r = c.Call(Client::Head(0x0083, "empty", "emptypw"));
    EXPECT_EQ(r.head.count, 0u);
    EXPECT_EQ(r.head.size, 0u);
    EXPECT_TRUE(r.payload.empty());
}

TEST_F(AppDispatchTest, OnlineDeviceInfoAndTheOcxViewStayWithinRights)
{
    Register({"TT000001", "TT000002"});
    Bind("TT000001");
    Bind("TT000002");
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    Reply r = c.Call(Client::Head(0x0082, kUser, kUserPw));
    ASSERT_EQ(r.head.count, 1u);
    EXPECT_EQ(Items(r)[0].onlineForm, 1);

    Client ocx;
    ASSERT_TRUE(ocx.Connect(port_));
    // An "#OCX" header with a wrong password is refused like any other.
    EXPECT_EQ(ocx.Call(Client::Head(0x0082, "#OCX", "x")).head.code, 0x8000u);
    WriteText(root_ + "/etc/config/password",
              "config admin 'admin'\n\toption name 'admin'\n\toption password 'adminpw'\n\n"
              "config user 'user0'\n\toption name 'viewer#OCX'\n\toption password 'viewerpw'\n"
              "\tlist devices 'TT000001'\n");
    r = ocx.Call(Client::Head(0x0082, "viewer#OCX", kUserPw));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.count, 1u) << "a user's #OCX client sees only its own devices";
    EXPECT_STREQ(Items(r)[0].id, "TT000001");
    r = ocx.Call(Client::Head(0x0082, kAdmin, kAdminPw));
    EXPECT_EQ(r.head.count, 2u) << "every registered device for the administrator";
    EXPECT_EQ(Items(r)[0].online, 1u);

    DevInfoItem f;
    snprintf(f.id, sizeof f.id, "TT000009");
    std::vector<uint8_t> p(kDevInfoItemSize);
    DevInfoItemEncode(f, p.data());
    r = c.Call(Client::Head(0x0082, kAdmin, kAdminPw, uint32_t(p.size()), 1), p);
    EXPECT_EQ(r.head.result, 1u) << "a filter that finds nothing";
}

TEST_F(AppDispatchTest, ControlDeviceDefaultsAndWrites)
{
    Register({"TT000001"});
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    struct Case {
        uint32_t code;
        uint32_t value;
    } reads[] = {{9, 2}, {11, 7}, {13, 2}, {15, 98304}};
    for (const Case& k : reads) {
        Reply r = Control(c, k.code, "TT000001", 0);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.head.size, kCtrlItemSize);
        EXPECT_EQ(CtrlItemDecode(r.payload.data()).value, k.value) << k.code;
    }
    Reply r = Control(c, 16, "TT000001", 204800);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(CtrlItemDecode(r.payload.data()).value, 204800u);
    int bps = 0;
    LIB_uci_get_int("car.TT000001.bps", &bps, 0);
    EXPECT_EQ(bps, 200);
    EXPECT_GE(BindPendingCommands(gBindMgr, 0), 1);
    EXPECT_TRUE(Logged("#### TT000001 Set device --> ch(1) bps(204800)"));
    r = Control(c, 15, "TT000001", 0);
    EXPECT_EQ(CtrlItemDecode(r.payload.data()).value, 204800u);

    r = Control(c, 1, "TT000001", 0);
    EXPECT_EQ(CtrlItemDecode(r.payload.data()).port, 18900u);
    EXPECT_EQ(GetU32LE(r.payload.data() + 76), inet_addr("127.0.0.1"));
    r = Control(c, 99, "TT000001", 0);
    EXPECT_EQ(r.head.size, 0u);
    EXPECT_EQ(r.head.result, 0u);

    r = c.Call(Client::Head(0x0086, kAdmin, kAdminPw, 0, 1));
    EXPECT_EQ(r.head.result, 1u);
}

TEST_F(AppDispatchTest, DeviceCommandsOutsideTheRightsAreRefusedAndNothingIsQueued)
{
    Register({"TT000001", "TT000002"});
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    int before = BindPendingCommands(gBindMgr, 0);
    Reply r = Control(c, 12, "TT000002", 25, kUser, kUserPw);
    EXPECT_EQ(r.head.result, 1u);
    EXPECT_EQ(r.head.size, 0u);
    EXPECT_EQ(BindPendingCommands(gBindMgr, 0), before);
    int fps = 0;
    EXPECT_NE(LIB_uci_get_int("car.TT000002.fps", &fps, 0), 0) << "nothing stored";
    r = Control(c, 11, "TT000001", 0, kUser, kUserPw);
    EXPECT_EQ(r.head.size, kCtrlItemSize);
}

TEST_F(AppDispatchTest, QueryEventTakesAtMost799)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    EventItem q;
    q.sequence = 41;
    std::vector<uint8_t> p(kEventItemSize);
    EventItemEncode(q, p.data());
    Reply r = c.Call(Client::Head(0x00C0, kAdmin, kAdminPw, uint32_t(p.size()), 1), p);
    EXPECT_EQ(r.head.size, 0u);
    EXPECT_EQ(r.head.count, 0u);
    {
        OsaLock lock(&gBindMgr->EventListMutex);
        for (int i = 0; i < 1000; ++i) {
            BindEvent e;
            snprintf(e.id, sizeof e.id, "TT%06d", i);
            e.code = i == 0 ? 9 : 33;
            list_append(&gBindMgr->eventList, &e);
        }
    }
    r = c.Call(Client::Head(0x0002, kAdmin, kAdminPw));
    EXPECT_EQ(GetU64LE(r.payload.data() + 48), 1000u);
    r = c.Call(Client::Head(0x00C0, kAdmin, kAdminPw, uint32_t(p.size()), 1), p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.count, 799u);
    EXPECT_EQ(r.head.size, 799u * kEventItemSize);
    EventItem first = EventItemDecode(r.payload.data());
    EXPECT_EQ(first.sequence, 42u);
    EXPECT_STREQ(first.id, "TT000000");
    EXPECT_EQ(first.flags[9], 1u);
    EventItem second = EventItemDecode(r.payload.data() + kEventItemSize);
    EXPECT_EQ(second.sequence, 43u);
    EXPECT_EQ(second.flags[0], 1u) << "a type above 20 counts as 0";
    OsaLock lock(&gBindMgr->EventListMutex);
    EXPECT_EQ(gBindMgr->eventList.count, 201u);
}

TEST_F(AppDispatchTest, EleventhQueryIsRefused)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    QueryForm f;
    snprintf(f.id, sizeof f.id, "TT000001");
    std::vector<uint8_t> p(kFormQItemSize);
    FormQItemEncode(f, p.data());
    gGpsThdCount.store(kAppQueryThreadLimit);
    Reply r = c.Call(Client::Head(0x0011, kAdmin, kAdminPw, uint32_t(p.size()), 1), p);
    gGpsThdCount.store(0);
    EXPECT_EQ(r.head.result, 1u);
    EXPECT_TRUE(Logged("GpsSearch thread reached upper limitation[10]"));
    r = c.Call(Client::Head(0x0011, kAdmin, kAdminPw, uint32_t(p.size()), 1), p);
    EXPECT_EQ(r.head.result, 0u) << "below the limit the query runs";
}

TEST_F(AppDispatchTest, UserAndServerRecords)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    Reply r = c.Call(Client::Head(0x0041, kUser, kUserPw));
    ASSERT_EQ(r.head.size, kUserRecordSize);
    EXPECT_EQ(GetU32LE(r.payload.data() + 68), 2u);
    r = c.Call(Client::Head(0x0041, kAdmin, kAdminPw));
    EXPECT_EQ(GetU32LE(r.payload.data() + 68), 0u);
    r = c.Call(Client::Head(0x0087, kAdmin, kAdminPw));
    EXPECT_EQ(r.head.result, 0u);
    ASSERT_TRUE(c.Send(Client::Head(0x9001, kAdmin, kAdminPw)));
    EXPECT_TRUE(c.Quiet(200)) << "0x9001 is not answered";
}

}  // namespace

namespace {

using namespace cmdtest;

TEST_F(AppDispatchTest, FirmwareUrlIsQueuedAndLoggedWithoutItsPassword)
{
    Register({"TT000001"});
    Bind("TT000001");
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    FwUrlItem f;
    snprintf(f.id, sizeof f.id, "TT000001");
    snprintf(f.url, sizeof f.url, "ftp://fw:s3cret@10.0.0.5/fw.bin");
    std::vector<uint8_t> p(kFwUrlItemSize);
    FwUrlItemEncode(f, p.data());
    Reply r = c.Call(Client::Head(0x00E1, kAdmin, kAdminPw, uint32_t(p.size()), 1), p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.result, 0u);
    EXPECT_TRUE(Logged("Set URL <--- [TT000001][ftp://***@10.0.0.5/fw.bin]"));
    EXPECT_FALSE(Logged("s3cret"));

    DevInfoItem d;
    snprintf(d.id, sizeof d.id, "TT000001");
    std::vector<uint8_t> dp(kDevInfoItemSize);
    DevInfoItemEncode(d, dp.data());
    r = c.Call(Client::Head(0x00E0, kAdmin, kAdminPw, uint32_t(dp.size()), 1), dp);
    ASSERT_EQ(r.head.size, kDeviceInfoExSize);
    EXPECT_EQ(GetU32LE(r.payload.data()), 200u);
    EXPECT_EQ(0, memcmp(r.payload.data() + 136, "TT000001", 8));
    r = c.Call(Client::Head(0x00E0, kUser, kUserPw, 3, 1), {1, 2, 3});
    EXPECT_EQ(r.head.result, 1u) << "a short form";
}

TEST(RelaySend, PlainAndWebSocketBlocks)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    AppConn* conn = new AppConn;
    conn->fd = sv[0];
    OSA_mutexCreate(&conn->sendMutex);
    std::vector<uint8_t> block(300, 0xAB);
    ASSERT_EQ(Relay_SendRBack(conn, block.data(), block.size(), "test"), 1);
    conn->websocket.store(1);
    ASSERT_EQ(Relay_SendRBack(conn, block.data(), block.size(), "test"), 1);
    std::vector<uint8_t> got(300 + 4 + 300);
    size_t have = 0;
    while (have < got.size()) {
        ssize_t n = recv(sv[1], got.data() + have, got.size() - have, 0);
        ASSERT_GT(n, 0);
        have += size_t(n);
    }
    EXPECT_EQ(got[299], 0xAB);
    EXPECT_EQ(got[300], 0x82);
    EXPECT_EQ(got[301], 126);
    EXPECT_EQ(GetU16BE(&got[302]), 300);
    EXPECT_EQ(got[304], 0xAB);
    close(sv[1]);
    EXPECT_EQ(Relay_SendRBack(conn, block.data(), block.size(), "after close"), 0);
    AppConnRelease(conn);
}

}  // namespace
