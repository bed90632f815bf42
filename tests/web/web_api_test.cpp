// The web side black-box over loopback: a stream manager with a logged-in vehicle, a bound
// vehicle in a bind table of the test's own, a GPS/event database in the sandbox. Requests go
// through the stream port (the text-login chain hands them over) and through the web side's own
// port; /metrics is read by the Prometheus client library's own text parser.
#include "web/web_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <string>

#include "foundation/base64.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "netsvc/users.h"
#include "tests/stream/stream_test_util.h"
#include "tests/web/web_client.h"
#include "vcp/bind_manager.h"

namespace {

using namespace streamtest;
using nlohmann::json;
using webtest::Get;
using webtest::Reply;

std::atomic<bool> gTestAlive{true};
bool TestAlive()
{
    return gTestAlive.load();
}

// A day map as the command service would give it: VEH00001 recorded 08:00-08:01, an event at
// 08:02, a GPS-only minute at 08:15, on 2026-01-05; nothing otherwise.
std::atomic<int> gDayMapCalls{0};
bool FakeDayMap(const char* id, int y, int mo, int d, uint8_t minutes[1440])
{
    gDayMapCalls++;
    if (std::string(id) == "VEH00001" && y == 2026 && mo == 1 && d == 5) {
        minutes[480] = 1;
        minutes[481] = 1;
        minutes[482] = 2;
        minutes[495] = 3;
    }
    return true;
}
int FakePlaybackViewers()
{
    return 3;
}
int FakeCommandClients()
{
    return 7;
}

size_t BindDeviceMeter(const void*)
{
    return sizeof(BindDevice);
}

// What the stream port handed to playback for the last recording request.
struct HandedPlayback {
    int streamId = 0;
    std::string id;
    std::string date;
    int streamType = -1;
    double speed = 0;
    int minutes = 0;
    int channel = 0;
};
std::mutex gHandedMutex;
HandedPlayback gHanded;  // gHandedMutex
std::atomic<int> gHandedCount{0};

HandedPlayback LastHanded()
{
    std::lock_guard<std::mutex> g(gHandedMutex);
    return gHanded;
}

using webtest::Post;
using webtest::Request;
using webtest::SessionCookieOf;

class WebApi : public StreamFixture {
protected:
    std::string CarConfig() override
    {
        return StreamFixture::CarConfig() +
               "config car 'VEH00001'\n\toption vehicleid 'Bus 12'\n\toption driver 'Ann'\n";
    }

    StreamServices Services() override
    {
        StreamServices s = FixtureServices();
        s.webLogin = StreamServer_WebLogin;
        // Every recording the test asks for is on record channel 3.
        s.mapIdx = [](StreamDevice*, const char* date, int) { return date == nullptr ? -1 : 3; };
        s.playbackRequest = [](int sock, int handle, const char* id, const char* date, int,
                               int type, double speed, int minutes, int, int ch, int) {
            {
                std::lock_guard<std::mutex> g(gHandedMutex);
                gHanded = {handle, id, date, type, speed, minutes, ch};
            }
            gHandedCount++;
            close(sock);
        };
        return s;
    }

    void SetUp() override
    {
        StreamFixture::SetUp();
        list_init(&bind_.deviceList);
        list_attributes_copy(&bind_.deviceList, BindDeviceMeter, 1);
        BindDevice d;
        std::snprintf(d.beat.id, sizeof d.beat.id, "VEH00001");
        d.lastSeen = 1767225600;
        d.beat.voltage = 124;
        std::string body = "GPRMC,123519,A,4807.0380,N,01131.0000,E,022.4,084.4,230394,003.1,W";
        uint8_t sum = 0;
        for (char c : body) {
            sum ^= uint8_t(c);
        }
        std::snprintf(d.beat.gps, sizeof d.beat.gps, "$%s*%02X", body.c_str(), sum);
        {
            OsaLock lock(&bind_.BindMutex);
            list_append(&bind_.deviceList, &d);
        }
        ASSERT_EQ(LIB_openDataBase((root_ + "/gps.db").c_str(), &db_), 0);
        WebServices s;
        s.bind = &bind_;
        s.stream = &gStreamManager;
        s.db = db_;
        s.alive = TestAlive;
        s.checkUser = CheckUserGetList;
        s.dayMap = FakeDayMap;
        s.playbackViewers = FakePlaybackViewers;
        s.commandClients = FakeCommandClients;
        gTestAlive = true;
        gHandedCount = 0;
        ASSERT_TRUE(WebServerStart(s, -1));
        web_port_ = WebServerPort();
        ASSERT_GT(web_port_, 0);
    }

    void TearDown() override
    {
        WebServerStop();
        LIB_closeDataBase(db_);
        {
            OsaLock lock(&bind_.BindMutex);
            list_destroy(&bind_.deviceList);
        }
        StreamFixture::TearDown();
    }

    void AddGps(const char* id, const char* time_text, double lat, double lon)
    {
        GpsRow row;
        row.lat = lat;
        row.lon = lon;
        row.speed = 30;
        std::snprintf(row.id, sizeof row.id, "%s", id);
        std::snprintf(row.line, sizeof row.line, "$GPRMC");
        ASSERT_EQ(LIB_insertGPSLoationTable(db_, &row, time_text, ""), 0);
    }

    int GpsRows()
    {
        char buf[32] = "";
        LIB_QueryString(db_, "SELECT count(*) FROM GPSLocations", buf, sizeof buf);
        return std::atoi(buf);
    }

    BindManager bind_;
    sqlite3* db_ = nullptr;
    int web_port_ = 0;
};

TEST_F(WebApi, HealthFollowsTheLivenessChecksOnBothPorts)
{
    for (int port : {port_, web_port_}) {
        SCOPED_TRACE(port);
        gTestAlive = true;
        Reply r = Get(port, "/healthz");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body)["status"], "ok");
        gTestAlive = false;
        r = Get(port, "/healthz");
        EXPECT_EQ(r.status, 503);
        // A browser's icon request gets a plain 404 from the web side.
        EXPECT_EQ(Get(port, "/favicon.ico").status, 404);
    }
}

TEST_F(WebApi, VehicleListShowsRegistryBindingStreamAndRights)
{
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return Slot(0)->Sock[1] != 0; }));

    Reply r = Get(port_, "/api/v1/vehicles", "admin:adminpw");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
    json j = json::parse(r.body);
    ASSERT_EQ(j["vehicles"].size(), 2u);
    json v = j["vehicles"][0];
    EXPECT_EQ(v["id"], "VEH00001");
    EXPECT_EQ(v["name"], "Bus 12");
    EXPECT_EQ(v["driver"], "Ann");
    EXPECT_EQ(v["channels"], 2);
    EXPECT_EQ(v["recording"], true);
    EXPECT_EQ(v["bound"], true);
    EXPECT_EQ(v["lastHeartbeat"], 1767225600);
    EXPECT_DOUBLE_EQ(v["voltage"].get<double>(), 12.4);
    ASSERT_TRUE(v["position"].is_object());
    EXPECT_NEAR(v["position"]["lat"].get<double>(), 48.1173, 1e-3);
    EXPECT_NEAR(v["position"]["lon"].get<double>(), 11.5167, 1e-3);
    EXPECT_NEAR(v["speed"].get<double>(), 22.4 * 1.852, 1e-6);
    EXPECT_EQ(v["streamingChannels"], 1);
    json w = j["vehicles"][1];
    EXPECT_EQ(w["id"], "VEH00002");
    EXPECT_EQ(w["driver"], "Unknown");
    EXPECT_EQ(w["bound"], false);
    EXPECT_TRUE(w["position"].is_null());

    // bob's device list holds VEH00001 only: the other vehicle is not in his list and looks
    // like an unknown one when asked for.
    r = Get(web_port_, "/api/v1/vehicles", "bob:bobpw");
    ASSERT_EQ(r.status, 200);
    j = json::parse(r.body);
    ASSERT_EQ(j["vehicles"].size(), 1u);
    EXPECT_EQ(j["vehicles"][0]["id"], "VEH00001");
    EXPECT_EQ(Get(web_port_, "/api/v1/vehicles/VEH00002", "bob:bobpw").status, 404);
    EXPECT_EQ(Get(web_port_, "/api/v1/vehicles/VEH00001", "bob:bobpw").status, 200);
    json s = json::parse(Get(web_port_, "/api/v1/session", "bob:bobpw").body);
    EXPECT_EQ(s["admin"], false);
    EXPECT_EQ(s["devices"], json::array({"VEH00001"}));
}

TEST_F(WebApi, SignInIsRequiredAndChecked)
{
    struct Case {
        const char* auth;
        const char* extra;
    };
    const Case cases[] = {
        {"", ""},
        {"admin:wrong", ""},
        {"bob:BOBPW", ""},
        {"", "Authorization: Bearer abc\r\n"},
        {"", "Authorization: Basic !!!!\r\n"},
        {"nobody:", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.auth) + c.extra);
        Reply r = Get(port_, "/api/v1/vehicles", c.auth, c.extra);
        EXPECT_EQ(r.status, 401);
        EXPECT_NE(r.head.find("WWW-Authenticate: Basic"), std::string::npos);
        EXPECT_TRUE(json::parse(r.body).contains("error"));
        EXPECT_EQ(r.body.find("VEH0000"), std::string::npos);
    }
}

// Sign-in with a form or JSON gives a session cookie that stands for the pair on every API
// path; a page's request (a cookie or X-Requested-With) is refused without the Basic challenge,
// so the page shows its own form; sign-out and a changed password end the session.
TEST_F(WebApi, SignInGivesASessionCookieUntilSignOutOrAPasswordChange)
{
    Reply in = Post(port_, "/api/v1/signin", "application/x-www-form-urlencoded",
                    "user=bob&password=bobpw");
    ASSERT_EQ(in.status, 200) << in.body;
    json j = json::parse(in.body);
    EXPECT_EQ(j["user"], "bob");
    EXPECT_EQ(j["admin"], false);
    std::string token = SessionCookieOf(in);
    ASSERT_GE(token.size(), 32u) << in.head;  // 128 random bits or more, as hex
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(in.head.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << in.head;
    EXPECT_EQ(in.body.find("bobpw"), std::string::npos);
    const std::string cookie = "Cookie: pzsession=" + token + "\r\n";

    for (int port : {port_, web_port_}) {
        SCOPED_TRACE(port);
        Reply r = Get(port, "/api/v1/vehicles", "", cookie);
        ASSERT_EQ(r.status, 200) << r.body;
        j = json::parse(r.body);
        ASSERT_EQ(j["vehicles"].size(), 1u);
        EXPECT_EQ(j["vehicles"][0]["id"], "VEH00001");
        EXPECT_EQ(Get(port, "/api/v1/vehicles/VEH00002", "", cookie).status, 404);
    }
    // A second sign-in (the administrator, as JSON) is a session of its own.
    Reply admin = Post(web_port_, "/api/v1/signin", "application/json",
                       R"({"user":"admin","password":"adminpw"})");
    ASSERT_EQ(admin.status, 200) << admin.body;
    EXPECT_EQ(json::parse(admin.body)["admin"], true);
    std::string admin_cookie = "Cookie: pzsession=" + SessionCookieOf(admin) + "\r\n";
    EXPECT_EQ(json::parse(Get(port_, "/api/v1/vehicles", "", admin_cookie).body)["vehicles"].size(),
              2u);

    struct Refused {
        const char* what;
        std::string extra;
        bool challenge;  // WWW-Authenticate: Basic expected
    };
    std::string forged = token;
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    const Refused refused[] = {
        {"nothing", "", true},
        {"nothing, from a script", "X-Requested-With: fetch\r\n", false},
        {"a forged token", "Cookie: pzsession=" + forged + "\r\n", false},
        {"a short token", "Cookie: pzsession=" + token.substr(0, 31) + "\r\n", false},
        {"another cookie only", "Cookie: theme=dark\r\n", false},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        Reply r = Get(port_, "/api/v1/session", "", c.extra);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.head.find("WWW-Authenticate") != std::string::npos, c.challenge) << r.head;
        EXPECT_TRUE(json::parse(r.body).contains("error"));
    }

    // Wrong sign-ins: no cookie, no challenge, a JSON error.
    struct BadSignIn {
        const char* type;
        std::string body;
        int status;
    };
    const BadSignIn bad[] = {
        {"application/x-www-form-urlencoded", "user=bob&password=wrong", 401},
        {"application/x-www-form-urlencoded", "user=bob&password=BOBPW", 401},
        {"application/x-www-form-urlencoded", "user=nobody&password=x", 401},
        {"application/x-www-form-urlencoded", "user=bob", 400},
        {"application/x-www-form-urlencoded", "user=&password=", 400},
        {"application/x-www-form-urlencoded", "user=bob&password=%zz", 400},
        {"application/x-www-form-urlencoded", "user=" + std::string(40, 'b') + "&password=x", 401},
        {"application/json", R"({"user":"bob","password":1})", 400},
        {"application/json", R"({"user":"bob","password":"bobpw")", 400},
        {"application/json", "[\"bob\",\"bobpw\"]", 400},
        {"text/plain", "user=bob&password=bobpw", 415},
    };
    for (const BadSignIn& c : bad) {
        SCOPED_TRACE(c.body);
        Reply r = Post(port_, "/api/v1/signin", c.type, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(SessionCookieOf(r), "");
        EXPECT_EQ(r.head.find("WWW-Authenticate"), std::string::npos);
        EXPECT_TRUE(json::parse(r.body).contains("error"));
    }
    EXPECT_EQ(Get(port_, "/api/v1/signin").status, 405);
    EXPECT_EQ(Post(port_, "/api/v1/vehicles", "application/json", "{}", cookie).status, 405);
    EXPECT_EQ(Post(port_, "/healthz", "application/json", "{}").status, 405);
    EXPECT_EQ(Post(port_, "/", "application/json", "{}").status, 405);

    // Sign-out ends that session only; the cookie is cleared.
    Reply out = Post(port_, "/api/v1/signout", "application/json", "", cookie);
    EXPECT_EQ(out.status, 200);
    EXPECT_NE(out.head.find("Set-Cookie: pzsession=; Path=/"), std::string::npos) << out.head;
    EXPECT_NE(out.head.find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(Get(port_, "/api/v1/vehicles", "", cookie).status, 401);
    EXPECT_EQ(Get(port_, "/api/v1/vehicles", "", admin_cookie).status, 200);

    // The administrator's password changes: the session's pair no longer holds.
    std::ofstream(root_ + "/etc/config/password") << "config login 'admin'\n"
                                                      "\toption name 'admin'\n"
                                                      "\toption password 'newpw'\n";
    EXPECT_TRUE(WaitFor([&] {
        return Get(port_, "/api/v1/vehicles", "", admin_cookie).status == 401;
    }, 5000));
    EXPECT_EQ(Get(port_, "/api/v1/vehicles", "admin:newpw").status, 200);
}

// The playback URL of a recording: a token, never the password; video.cgi and ws.cgi take it
// and hand the request to playback with the time, speed and channel asked for.
TEST_F(WebApi, PlaybackUrlsHandTheAskedRecordingToPlayback)
{
    Reply in = Post(port_, "/api/v1/signin", "application/x-www-form-urlencoded",
                    "user=bob&password=bobpw");
    const std::string cookie = "Cookie: pzsession=" + SessionCookieOf(in) + "\r\n";
    Reply r = Get(port_,
                  "/api/v1/vehicles/VEH00001/playback?channel=2&start=2026-01-05T08:00:30&speed=4",
                  "", cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["id"], "VEH00001");
    EXPECT_EQ(j["channel"], 2);
    EXPECT_EQ(j["start"], "2026-01-05 08:00:30");
    EXPECT_EQ(j["speed"], 4);
    EXPECT_EQ(j["minutes"], 60);
    EXPECT_GT(j["expires"].get<int64_t>(), int64_t(time(nullptr)));
    int stream_id = j["streamId"];
    EXPECT_GE(stream_id, 1 << 24);
    for (const char* kind : {"mp4", "ws"}) {
        std::string url = j[kind];
        SCOPED_TRACE(url);
        EXPECT_EQ(url.find("bobpw"), std::string::npos);
        EXPECT_NE(url.find("password=~"), std::string::npos);
        gHandedCount = 0;
        int c = Connect(port_);
        std::string req = "GET " + url + " HTTP/1.1\r\nHost: x\r\n";
        if (std::string(kind) == "ws") {
            req += "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        }
        req += "\r\n";
        SendAll(c, req.data(), req.size());
        ASSERT_TRUE(WaitFor([&] { return gHandedCount.load() == 1; }, 5000));
        close(c);
        HandedPlayback h = LastHanded();
        EXPECT_EQ(h.id, "VEH00001");
        EXPECT_EQ(h.date.substr(0, 10), "2026-01-05");
        EXPECT_EQ(h.date.substr(11), "08:00:30");
        EXPECT_EQ(h.speed, 4.0);
        EXPECT_EQ(h.channel, 2);
        EXPECT_EQ(h.streamId, stream_id);
        EXPECT_EQ(h.streamType, std::string(kind) == "ws" ? 2 : 1);
    }
    // Defaults: channel 1, speed 1; the space form of the time.
    r = Get(port_, "/api/v1/vehicles/VEH00001/playback?start=2026-01-05+08:01:00&minutes=5",
            "bob:bobpw");
    ASSERT_EQ(r.status, 200) << r.body;
    j = json::parse(r.body);
    EXPECT_EQ(j["channel"], 1);
    EXPECT_EQ(j["speed"], 1);
    EXPECT_EQ(j["minutes"], 5);
    EXPECT_NE(j["streamId"], stream_id);
    // A minute the day map shows nothing for, or GPS only, has nothing to play.
    for (const char* t : {"2026-01-05+09:00:00", "2026-01-05+08:15:00"}) {
        SCOPED_TRACE(t);
        r = Get(port_, std::string("/api/v1/vehicles/VEH00001/playback?start=") + t, "bob:bobpw");
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(json::parse(r.body)["error"]["code"], "not_recorded");
    }
    EXPECT_EQ(Get(port_, "/api/v1/vehicles/VEH00002/playback?start=2026-01-05+08:00:00",
                  "bob:bobpw").status, 404);
}

TEST_F(WebApi, TrackAndEventsOfARangeWithinRights)
{
    AddGps("VEH00001", "2026-01-05 10:00:00", 48.1, 11.5);
    AddGps("VEH00001", "2026-01-05 10:00:30", 48.2, 11.6);
    AddGps("VEH00001", "2026-01-05 12:00:00", 48.3, 11.7);  // after the range
    AddGps("VEH00002", "2026-01-05 10:00:10", 40.0, 10.0);  // another vehicle
    ASSERT_EQ(LIB_insertEventsTableVehicle(db_, "VEH00001", 3, "2026-01-05 10:00:05", 1, 2), 0);
    ASSERT_EQ(LIB_insertEventsTableVehicle(db_, "VEH00001", 7, "2026-01-05 10:00:06", 1, 2), 0);
    const std::string range = "from=2026-01-05+09%3A00%3A00&to=2026-01-05T11:00:00";
    Reply r = Get(port_, "/api/v1/vehicles/VEH00001/track?" + range, "bob:bobpw");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    ASSERT_EQ(j["points"].size(), 2u);
    EXPECT_EQ(j["points"][0]["time"], "2026-01-05 10:00:00");
    EXPECT_DOUBLE_EQ(j["points"][1]["lat"].get<double>(), 48.2);
    EXPECT_EQ(j["truncated"], false);
    r = Get(port_, "/api/v1/vehicles/VEH00001/events?" + range + "&type=7", "admin:adminpw");
    ASSERT_EQ(r.status, 200) << r.body;
    j = json::parse(r.body);
    ASSERT_EQ(j["events"].size(), 1u);
    EXPECT_EQ(j["events"][0]["type"], 7);
    EXPECT_EQ(Get(port_, "/api/v1/vehicles/VEH00002/track?" + range, "bob:bobpw").status, 404);
    r = Get(port_, "/api/v1/vehicles/VEH00002/track?" + range, "admin:adminpw");
    EXPECT_EQ(json::parse(r.body)["points"].size(), 1u);
}

// The console's video URL: a token, never the password, that video.cgi takes for the user's
// rights; a changed token is refused like a wrong password.
TEST_F(WebApi, LiveUrlCarriesATokenThatVideoCgiTakes)
{
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_TRUE(WaitFor([&] { return Slot(0)->Sock[1] != 0; }));
    Reply r = Get(port_, "/api/v1/vehicles/VEH00001/live?channel=1", "bob:bobpw");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    std::string url = j["mp4"];
    EXPECT_EQ(url.find("bobpw"), std::string::npos);
    EXPECT_EQ(url.compare(0, 11, "/video.cgi?"), 0) << url;
    EXPECT_EQ(Get(port_, "/api/v1/vehicles/VEH00002/live", "bob:bobpw").status, 404);
    EXPECT_EQ(Get(port_, "/api/v1/vehicles/VEH00001/live?channel=9", "bob:bobpw").status, 400);

    std::string bad = url;
    size_t at = bad.find("password=~") + 10;
    bad[at] = bad[at] == '0' ? '1' : '0';
    int refused = Connect(port_);
    std::string req = "GET " + bad + " HTTP/1.1\r\nHost: x\r\n\r\n";
    SendAll(refused, req.data(), req.size());
    EXPECT_TRUE(ClosedByPeer(refused));
    close(refused);
    EXPECT_EQ(Live(0), 0u);

    int viewer = Keep(Connect(port_));
    req = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
    SendAll(viewer, req.data(), req.size());
    EXPECT_TRUE(WaitFor([&] { return Live(0) == 1; }));
}

TEST_F(WebApi, DayMapOfAVehicleAndDate)
{
    Reply r = Get(port_, "/api/v1/vehicles/VEH00001/daymap?date=2026-01-05", "bob:bobpw");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    ASSERT_EQ(j["minutes"].size(), 1440u);
    EXPECT_EQ(j["minutes"][480], 1);
    EXPECT_EQ(j["minutes"][482], 2);
    EXPECT_EQ(j["minutes"][495], 3);
    EXPECT_EQ(j["minutes"][0], 0);
    gDayMapCalls = 0;
    const char* bad[] = {"date=2026-1-5", "date=2026-02-30", "date=", "", "date=2026-01-05x"};
    for (const char* q : bad) {
        SCOPED_TRACE(q);
        EXPECT_EQ(Get(port_, std::string("/api/v1/vehicles/VEH00001/daymap?") + q,
                      "bob:bobpw").status, 400);
    }
    EXPECT_EQ(Get(port_, "/api/v1/vehicles/VEH00002/daymap?date=2026-01-05", "bob:bobpw").status,
              404);
    EXPECT_EQ(gDayMapCalls, 0);  // refused before the day files are read
}

TEST_F(WebApi, BadInputGetsA4xxJsonErrorAndChangesNothing)
{
    AddGps("VEH00001", "2026-01-05 10:00:00", 48.1, 11.5);
    const std::string ok = "from=2026-01-05+09:00:00&to=2026-01-05+11:00:00";
    struct Case {
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"/api/v1/vehicles/VEH00001/track", 400},                               // no range
        {"/api/v1/vehicles/VEH00001/track?from=yesterday&to=today", 400},
        {"/api/v1/vehicles/VEH00001/track?from=2026-02-31+00:00:00&to=2026-03-01+00:00:00", 400},
        {"/api/v1/vehicles/VEH00001/track?from=2016-01-01+00:00:00&to=2026-01-01+00:00:00", 400},
        {"/api/v1/vehicles/VEH00001/track?from=2026-01-05+11:00:00&to=2026-01-05+09:00:00", 400},
        {"/api/v1/vehicles/VEH00001/track?from=2026-01-05+09:00:00%00&to=x", 400},
        {"/api/v1/vehicles/VEH00001/events?" + ok + "&type=1%20OR%201=1", 400},
        {"/api/v1/vehicles/VEH'%3BDROP/track?" + ok, 400},
        {"/api/v1/vehicles/VEH';DROP%20TABLE%20GPSLocations;--/track?" + ok, 400},
        {"/api/v1/vehicles/../../etc/passwd", 400},
        {"/api/v1/vehicles/VEH00001/../../x", 404},
        {"/api/v1/vehicles/VEH00001/nothing", 404},
        {"/api/v1/nothing", 404},
        {"/api/v1/vehicles/VEH00001/track?" + std::string(3000, 'a'), 414},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 100));
        Reply r = Get(web_port_, c.target, "admin:adminpw");
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.status, c.status) << r.body;
        json j = json::parse(r.body, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.body;
        EXPECT_TRUE(j.contains("error"));
    }
    EXPECT_EQ(GpsRows(), 1);
    char reg[1024] = "";
    LIB_uci_get_list("car.reg.id", reg, sizeof reg);
    EXPECT_STREQ(reg, "VEH00001 VEH00002");
}

// Bad input for playback and export: a 4xx JSON error, and nothing is looked up (no day map
// read), no stream URL is handed out and nothing reaches playback.
TEST_F(WebApi, BadPlaybackAndExportRequestsAreRefusedBeforeAnythingHappens)
{
    const std::string pb = "/api/v1/vehicles/VEH00001/playback?";
    const std::string ex = "/api/v1/vehicles/VEH00001/export?";
    const std::string from = "from=2026-01-05+08:00:00";
    struct Case {
        std::string target;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {pb, 400, "bad_time"},
        {pb + "start=yesterday", 400, "bad_time"},
        {pb + "start=2026-02-30T08:00:00", 400, "bad_time"},
        {pb + "start=2026-01-05T25:00:00", 400, "bad_time"},
        {pb + "start=2026-01-05T08:00", 400, "bad_time"},
        {pb + "start=2026-01-05T08:00:00%00", 400, "bad_time"},
        {pb + "start=2026-01-05T08:00:00';--", 400, "bad_time"},
        {pb + "start=2099-01-05T08:00:00", 400, "bad_time"},
        {pb + "start=2026-01-05T08:00:00&channel=0", 400, "bad_channel"},
        {pb + "start=2026-01-05T08:00:00&channel=9", 400, "bad_channel"},
        {pb + "start=2026-01-05T08:00:00&channel=1'", 400, "bad_channel"},
        {pb + "start=2026-01-05T08:00:00&speed=2", 400, "bad_speed"},
        {pb + "start=2026-01-05T08:00:00&speed=-1", 400, "bad_speed"},
        {pb + "start=2026-01-05T08:00:00&speed=%zz", 400, "bad_speed"},
        {pb + "start=2026-01-05T08:00:00&minutes=0", 400, "bad_minutes"},
        {pb + "start=2026-01-05T08:00:00&minutes=61", 400, "bad_minutes"},
        {pb + "start=2026-01-05T08:00:00&minutes=1e3", 400, "bad_minutes"},
        {ex, 400, "bad_time"},
        {ex + from, 400, "bad_time"},
        {ex + from + "&to=2036-01-05+08:00:00", 400, "bad_range"},   // ten years
        {ex + from + "&to=2026-01-05+08:05:01", 400, "bad_range"},   // one second too long
        {ex + from + "&to=2026-01-05+08:00:00", 400, "bad_range"},   // empty
        {ex + from + "&to=2026-01-05+07:59:00", 400, "bad_range"},   // backwards
        {ex + from + "&to=2026-01-05+08:01:00&redirect=2", 400, "bad_redirect"},
        {ex + from + "&to=2026-01-05+08:01:00&channel=10", 400, "bad_channel"},
        {"/api/v1/vehicles/VEH'--/playback?start=2026-01-05T08:00:00", 400, "bad_id"},
        {"/api/v1/vehicles/VEH00001\"/export?" + from, 400, "bad_id"},
        {"/api/v1/vehicles/../../etc/passwd/export?" + from, 400, "bad_id"},
        {"/api/v1/vehicles/VEH000010000000/playback?start=2026-01-05T08:00:00", 400, "bad_id"},
        {"/api/v1/vehicles/VEH00002/playback?start=2026-01-05T08:00:00", 404, "not_found"},
        {"/api/v1/vehicles/VEH00002/export?" + from + "&to=2026-01-05+08:01:00", 404,
         "not_found"},
        {pb + "start=2026-01-05T08:00:00&x=" + std::string(3000, 'a'), 414, ""},
        {ex + from + "&to=" + std::string(300, '9'), 400, "bad_time"},
    };
    gDayMapCalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 120));
        Reply r = Get(port_, c.target, "bob:bobpw");
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.status, c.status) << r.body;
        json j = json::parse(r.body, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.body;
        ASSERT_TRUE(j.contains("error"));
        if (c.code[0] != 0) {
            EXPECT_EQ(j["error"]["code"], c.code);
        }
        EXPECT_EQ(r.body.find("password"), std::string::npos);
        EXPECT_EQ(r.head.find("Location:"), std::string::npos);
    }
    EXPECT_EQ(gDayMapCalls, 0);
    EXPECT_EQ(gHandedCount, 0);
    // Without a sign-in, or with a wrong one, nothing either.
    for (const char* auth : {"", "bob:wrong"}) {
        Reply r = Get(port_, pb + "start=2026-01-05T08:00:00", auth);
        EXPECT_EQ(r.status, 401);
        r = Get(port_, ex + from + "&to=2026-01-05+08:01:00", auth);
        EXPECT_EQ(r.status, 401);
    }
    EXPECT_EQ(gDayMapCalls, 0);
}

// The export of a range: a redirect to the stream port's range download of its whole minutes,
// which video.cgi hands to playback as such; redirect=0 gives the same URL as JSON.
TEST_F(WebApi, ExportRedirectsToTheRangeDownloadOfItsMinutes)
{
    Reply r = Get(port_,
                  "/api/v1/vehicles/VEH00001/export?channel=2&from=2026-01-05+08:00:10"
                  "&to=2026-01-05T08:02:40",
                  "bob:bobpw");
    ASSERT_EQ(r.status, 302) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["minutes"], 3);
    EXPECT_EQ(j["from"], "2026-01-05 08:00:10");
    EXPECT_EQ(j["to"], "2026-01-05 08:03:10");
    std::string url = j["mp4"];
    EXPECT_NE((r.head + "\r\n").find("\r\nLocation: " + url + "\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(url.find("bobpw"), std::string::npos);
    int c = Connect(port_);
    std::string req = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
    SendAll(c, req.data(), req.size());
    ASSERT_TRUE(WaitFor([&] { return gHandedCount.load() == 1; }, 5000));
    close(c);
    HandedPlayback h = LastHanded();
    EXPECT_EQ(h.id, "VEH00001");
    EXPECT_EQ(h.date.substr(11), "08:00:10");
    EXPECT_EQ(h.speed, -1.0);
    EXPECT_EQ(h.minutes, 3);
    EXPECT_EQ(h.channel, 2);
    EXPECT_EQ(h.streamType, 1);

    r = Get(port_,
            "/api/v1/vehicles/VEH00001/export?from=2026-01-05+08:00:00&to=2026-01-05+08:05:00"
            "&redirect=0",
            "bob:bobpw");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["minutes"], 5);
    EXPECT_EQ(r.head.find("Location:"), std::string::npos);
    r = Get(port_,
            "/api/v1/vehicles/VEH00001/export?from=2026-01-05+09:00:00&to=2026-01-05+09:01:00",
            "bob:bobpw");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body)["error"]["code"], "not_recorded");
}

TEST_F(WebApi, SwitchedOffTheStreamPortRefusesAsBefore)
{
    std::ofstream(root_ + "/etc/config/protocol") << "config web 'web'\n\toption enable '0'\n";
    Reply r = Get(port_, "/healthz");
    EXPECT_FALSE(r.answered);
    // The chain's other logins are untouched.
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
}

TEST_F(WebApi, MetricsParseWithThePrometheusClient)
{
    int64_t reply = 0;
    int vehicle = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_TRUE(WaitFor([&] { return Slot(0)->Sock[1] != 0; }));
    Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return Live(0) == 1; }));
    // The viewer gets what the vehicle sends: both byte counters move by at least that much.
    auto counter = [&](const char* name) {
        std::string body = Get(port_, "/metrics").body;
        size_t at = body.find(std::string("\n") + name + " ");
        return at == std::string::npos ? -1.0 : std::atof(body.c_str() + at + std::strlen(name) + 2);
    };
    double in0 = counter("pzapp_bytes_received_total");
    double out0 = counter("pzapp_bytes_sent_total");
    ASSERT_GE(in0, 0);
    ASSERT_GE(out0, 0);
    std::vector<uint8_t> payload(400, 0x41);
    payload[0] = 0;
    payload[1] = 0;
    payload[2] = 0;
    payload[3] = 1;
    payload[4] = 0x65;
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> f = MakeFrame(1, 'V', payload, uint32_t(i));
        ASSERT_TRUE(SendAll(vehicle, f.data(), f.size()));
    }
    const double frame_bytes = 5.0 * double(kFrameHeadSize + payload.size());
    EXPECT_TRUE(WaitFor([&] { return counter("pzapp_bytes_received_total") >= in0 + frame_bytes; }));
    EXPECT_TRUE(WaitFor([&] { return counter("pzapp_bytes_sent_total") >= out0 + 5 * 400.0; }));
    // A command-service count and a signed-in session show.
    Post(port_, "/api/v1/signin", "application/x-www-form-urlencoded", "user=bob&password=bobpw");
    Reply r = Get(port_, "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    std::string path = root_ + "/metrics.txt";
    std::ofstream(path) << r.body;
    std::string script = root_ + "/parse.py";
    std::ofstream(script)
        << "import sys\n"
           "from prometheus_client.parser import text_string_to_metric_families\n"
           "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
           "    for s in f.samples:\n"
           "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
           "        print(f.type, s.name, labels, s.value)\n";
    std::string out;
    FILE* p = popen(("/usr/bin/python3 " + script + " " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    ASSERT_EQ(pclose(p), 0) << out;
    const char* expected[] = {
        "counter pzapp_bytes_received_total ",
        "counter pzapp_bytes_sent_total ",
        "gauge pzapp_bytes_received_per_second ",
        "gauge pzapp_bytes_sent_per_second ",
        "histogram pzapp_recorder_flush_seconds_bucket le=0.001 ",
        "histogram pzapp_recorder_flush_seconds_bucket le=+Inf ",
        "histogram pzapp_recorder_flush_seconds_count ",
        "histogram pzapp_recorder_flush_seconds_sum ",
        "gauge pzapp_recorder_flush_max_seconds ",
        "gauge pzapp_command_clients  7.0\n",
        "gauge pzapp_web_sessions  1.0\n",
        "gauge pzapp_vehicles_bound  1.0\n",
        "gauge pzapp_vehicles_streaming  1.0\n",
        "gauge pzapp_viewers kind=application 1.0\n",
        "gauge pzapp_viewers kind=http_mp4 0.0\n",
        "gauge pzapp_viewers kind=playback 3.0\n",
        "gauge pzapp_alive  1.0\n",
        "counter pzapp_ring_refused_frames_total ",
        "counter pzapp_recorder_frames_written_total ",
        "gauge pzapp_gps_rows  0.0\n",
        "gauge pzapp_database_errors ",
    };
    for (const char* e : expected) {
        EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
    }
}

// The console in a real browser: signed in with the browser's Basic credentials, it lists the
// user's vehicles and draws the track. The screenshot stays in the build tree as an artefact.
TEST_F(WebApi, ConsoleListsTheVehiclesInChromium)
{
    const char* browser = "/usr/bin/chromium";
    if (access(browser, X_OK) != 0) {
        GTEST_SKIP() << "chromium missing";
    }
    time_t now = time(nullptr);
    char t1[32], t2[32];
    struct tm tmv {};
    localtime_r(&now, &tmv);
    tmv.tm_min -= 10;
    mktime(&tmv);
    strftime(t1, sizeof t1, "%Y-%m-%d %H:%M:%S", &tmv);
    tmv.tm_min += 5;
    mktime(&tmv);
    strftime(t2, sizeof t2, "%Y-%m-%d %H:%M:%S", &tmv);
    AddGps("VEH00001", t1, 48.10, 11.50);
    AddGps("VEH00001", t2, 48.12, 11.56);

    Reply page = Get(port_, "/", "bob:bobpw");
    ASSERT_EQ(page.status, 200);
    EXPECT_LT(page.body.size(), 100u * 1024);
    EXPECT_EQ(page.body.find("http://"), std::string::npos);  // nothing from elsewhere
    EXPECT_EQ(page.body.find("https://"), std::string::npos);
    // Served to anybody (it shows its own sign-in form) but holds nothing of the fleet.
    Reply anon = Get(port_, "/");
    EXPECT_EQ(anon.status, 200);
    EXPECT_EQ(anon.body.find("VEH0000"), std::string::npos);
    EXPECT_EQ(Get(port_, "/api/v1/vehicles").status, 401);

    std::string shot = std::string(PZ_BINARY_DIR) + "/web-console.png";
    // The browser's own Basic dialog signs in (the URL's user answers it).
    std::string url = "http://bob:bobpw@127.0.0.1:" + std::to_string(port_) + "/?auth=basic";
    EXPECT_EQ(Get(port_, "/?auth=basic").status, 401);
    EXPECT_EQ(Get(port_, "/?auth=basic", "bob:bobpw").status, 200);
    std::string common = std::string("timeout 60 ") + browser +
                         " --headless --no-sandbox --disable-gpu --no-first-run"
                         " --user-data-dir=" + root_ + "/chromium --virtual-time-budget=4000"
                         " --window-size=1280,800 ";
    std::string dom;
    FILE* p = popen((common + "--dump-dom '" + url + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        dom.append(buf, n);
    }
    pclose(p);
    EXPECT_NE(dom.find("Bus 12"), std::string::npos) << dom.substr(0, 2000);
    EXPECT_EQ(dom.find("VEH00002"), std::string::npos);   // not bob's
    EXPECT_NE(dom.find("<polyline"), std::string::npos);  // the track
    EXPECT_NE(dom.find("2 positions"), std::string::npos);
    // Two cameras of the vehicle, each on video.cgi with a token; the password is nowhere.
    size_t v1 = dom.find("src=\"http://127.0.0.1:" + std::to_string(port_) +
                         "/video.cgi?deviceid=VEH00001&amp;user=bob&amp;password=~");
    EXPECT_NE(v1, std::string::npos) << dom.substr(dom.find("id=\"grid\""), 1500);
    EXPECT_NE(dom.find("channel=2\""), std::string::npos);
    EXPECT_EQ(dom.find("bobpw"), std::string::npos);
    std::remove(shot.c_str());
    int rc = std::system((common + "--screenshot=" + shot + " '" + url + "' >/dev/null 2>&1")
                             .c_str());
    EXPECT_EQ(rc, 0);
    struct stat st {};
    EXPECT_EQ(stat(shot.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 10000);
}

}  // namespace
