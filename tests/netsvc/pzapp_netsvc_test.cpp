// The network services inside a sandboxed pzapp with a simulated vehicle: the WAN address from
// a loopback check server, a NO-IP update to a loopback fake, a discovery reply, the status
// file listing the vehicle and its viewers, and talk audio both ways through the relay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "foundation/bytes.h"
#include "netsvc/searcher.h"
#include "netsvc/talk_relay.h"
#include "netsvc_fakes.h"
#include "server/server_test_util.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"

extern char** environ;

namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        s.replace(at, from.size(), to);
    }
    return s;
}

int AppLogin(int port, int source, uint32_t* reply)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    AppItem item;
    item.head.type = kServiceTypeApp;
    item.head.length = 164;
    snprintf(item.name, sizeof item.name, "op-%d", source);
    snprintf(item.user_id, sizeof item.user_id, "admin");
    snprintf(item.password, sizeof item.password, "admin");
    snprintf(item.device_id, sizeof item.device_id, "TT000001");
    item.source = uint8_t(source);
    item.channel = 1;
    uint8_t out[kAppItemSize];
    AppItemEncode(item, out);
    send(s, out, sizeof out, MSG_NOSIGNAL);
    uint8_t r[kStreamReplySize];
    size_t got = 0;
    while (got < sizeof r) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) {
            break;
        }
        ssize_t n = recv(s, r + got, sizeof r - got, 0);
        if (n <= 0) {
            break;
        }
        got += size_t(n);
    }
    *reply = got == sizeof r ? GetU32LE(r + 8) : 0;
    return s;
}

std::vector<uint8_t> TalkDgram(uint32_t type, const std::string& payload)
{
    std::vector<uint8_t> d(kTalkMinSize + payload.size(), 0);
    memcpy(d.data(), "HEAD0001", 8);
    PutU32LE(d.data() + 8, type);
    PutU32LE(d.data() + 12, 132);
    memcpy(d.data() + 16, "TT000001", 8);
    PutU32LE(d.data() + kTalkHeadSize + 16, uint32_t(payload.size()));
    memcpy(d.data() + kTalkMinSize, payload.data(), payload.size());
    return d;
}

}  // namespace

TEST(PzappNetsvc, SimulatedVehicleStatusDiscoveryDdnsAndTalk)
{
    std::string pzsim = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    ASSERT_EQ(access(pztest::PzappPath().c_str(), X_OK), 0) << "pzapp not built";
    ASSERT_EQ(access(pzsim.c_str(), X_OK), 0) << "pzsim not built";
    pztest::Sandbox sb;
    ASSERT_TRUE(sb.ok());
    int hb = pztest::FreePort(SOCK_DGRAM);
    int st = pztest::FreePort(SOCK_STREAM);
    int cmd = pztest::FreePort(SOCK_STREAM);
    int disc = pztest::FreePort(SOCK_DGRAM);
    sb.SetPorts(hb, cmd, st);
    int reply_port = 0;
    int reply_rx = BindLoopback(SOCK_DGRAM, "127.0.0.1", &reply_port);
    FakeHttp check({"HTTP/1.1 200 OK\r\n\r\nCurrent IP Address: 127.0.0.1</body>"});
    FakeHttp noip({"HTTP/1.1 200 OK\r\n\r\ngood 127.0.0.1"});
    std::string net = pztest::ReadFile(sb.path("/etc/config/network"));
    net = Replace(net, "option server0 '127.0.0.1:18480'",
                  "option server0 '127.0.0.1:" + std::to_string(check.port()) + "'");
    net = Replace(net, "option noip_host '127.0.0.1:18482'",
                  "option noip_host '127.0.0.1:" + std::to_string(noip.port()) + "'");
    net = Replace(net,
                  "\toption enable '0'\n\toption type '0'\n\toption server ''\n"
                  "\toption user ''\n\toption pass ''\n",
                  "\toption enable '1'\n\toption type '1'\n\toption server '127.0.0.2'\n"
                  "\toption user 'sandbox'\n\toption pass 'sandbox-pass'\n");
    net = Replace(net, "option reply_ip '127.0.0.1'\n",
                  "option reply_ip '127.0.0.1'\n\toption port '" + std::to_string(disc) +
                      "'\n\toption reply_port '" + std::to_string(reply_port) + "'\n");
    pztest::WriteFile(sb.path("/etc/config/network"), net);

    pztest::Child app({"--root", sb.dir()});
    ASSERT_TRUE(app.WaitFor("<GetWanIp> Wan Ip = [127.0.0.1]", 10000));
    ASSERT_TRUE(app.WaitFor("<Searcher> Init ok", 10000));
    // Keeps the server's output pipe drained (it logs per frame; a full pipe would stall it).
    auto pump = [&] { app.WaitFor("\x01", 20); };

    // DDNS: the stale name gets one NO-IP update at the loopback fake.
    ASSERT_TRUE(WaitFor(
        [&] {
            pump();
            return noip.count() >= 1;
        },
        10000));
    EXPECT_EQ(noip.requests()[0].rfind("GET /nic/update?hostname=127.0.0.2&myip=127.0.0.1 "
                                       "HTTP/1.1\r\n",
                                       0),
              0u);
    ASSERT_TRUE(app.WaitFor("<DDNS> NO-IP, 127.0.0.2 -> 127.0.0.1 update ok", 5000));

    // Discovery over loopback.
    int q = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(disc));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::string query;
    SearcherPutItem(&query, 1, "who");
    SearcherPutItem(&query, kSearcherCodeQuery, "");
    std::string reply;
    ASSERT_TRUE(WaitFor(
        [&] {
            pump();
            sendto(q, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{reply_rx, POLLIN, 0};
            if (poll(&p, 1, 200) != 1) {
                return false;
            }
            char buf[2048];
            ssize_t n = recv(reply_rx, buf, sizeof buf, 0);
            reply.assign(buf, n > 0 ? size_t(n) : 0);
            return true;
        },
        5000));
    std::string host_item;
    SearcherPutItem(&host_item, 601, "PZAPP-SANDBOX");
    EXPECT_NE(reply.find(host_item), std::string::npos);
    close(q);

    // A simulated vehicle streams; its heartbeats come from 127.0.0.1.
    std::vector<std::string> args = {pzsim,
                                     "--server",
                                     "127.0.0.1",
                                     "--bind-port",
                                     std::to_string(hb),
                                     "--stream-port",
                                     std::to_string(st),
                                     "--id",
                                     "TT000001",
                                     "--channels",
                                     "2",
                                     "--seconds",
                                     "40",
                                     "--dialect",
                                     "vcp",
                                     "--direct",
                                     "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t sim = 0;
    ASSERT_EQ(posix_spawn(&sim, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    std::string status_path = sb.path("/tmp/record-and-stream-status.json");
    EXPECT_TRUE(WaitFor(
        [&] {
            pump();
            return pztest::ReadFile(status_path).find("\"deviceId\":\"TT000001\"") !=
                   std::string::npos;
        },
        20000));
    ASSERT_TRUE(app.WaitFor("<Bind>", 1));
    uint32_t r = 0;
    int viewer = AppLogin(st, 1, &r);
    EXPECT_EQ(r, uint32_t(kStreamReplyAccepted));
    int listener = AppLogin(st, 19, &r);
    EXPECT_EQ(r, uint32_t(kStreamReplyAccepted));
    int talker = AppLogin(st, 33, &r);
    EXPECT_EQ(r, uint32_t(kStreamReplyAccepted));
    EXPECT_TRUE(WaitFor(
        [&] {
            pump();
            std::string f = pztest::ReadFile(status_path);
            return f.find("[\"Ocx\",\"op-1\",") != std::string::npos &&
                   f.find("[\"Voice\",\"op-19\",") != std::string::npos &&
                   f.find("[\"Talk\",\"op-33\",") != std::string::npos;
        },
        20000))
        << pztest::ReadFile(status_path);

    // Talk: the "vehicle" (from its heartbeat address) registers and sends audio; the listener
    // hears it; the talker's block reaches the vehicle as a 1180-byte datagram.
    int port = 0;
    int car = BindLoopback(SOCK_DGRAM, "127.0.0.1", &port);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(uint16_t(st));
    inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
    auto reg = TalkDgram(kTalkTypeRegister, "");
    std::string block(kTalkBlockHeadSize, '\0');
    PutU32LE(reinterpret_cast<uint8_t*>(block.data()) + 16, 64);
    PutU32LE(reinterpret_cast<uint8_t*>(block.data()) + 24, kTalkFormatClient);
    block += std::string(64, 't');
    bool heard = false;
    bool spoke = false;
    std::string heard_bytes;
    WaitFor(
        [&] {
            pump();
            // Registered again each round: it counts only once the vehicle's heartbeat bound it.
            sendto(car, reg.data(), reg.size(), 0, reinterpret_cast<sockaddr*>(&relay),
                   sizeof relay);
            if (!spoke) {
                send(talker, block.data(), block.size(), MSG_NOSIGNAL);
            }
            auto audio = TalkDgram(kTalkTypeFromVehicle, "car-voice");
            sendto(car, audio.data(), audio.size(), 0, reinterpret_cast<sockaddr*>(&relay),
                   sizeof relay);
            pollfd p[2] = {{listener, POLLIN, 0}, {car, POLLIN, 0}};
            if (poll(p, 2, 200) > 0) {
                char buf[4096];
                if (p[0].revents & POLLIN) {
                    ssize_t n = recv(listener, buf, sizeof buf, 0);
                    heard_bytes.append(buf, n > 0 ? size_t(n) : 0);
                    heard = heard_bytes.find("car-voice") != std::string::npos;
                }
                if (p[1].revents & POLLIN) {
                    ssize_t n = recv(car, buf, sizeof buf, 0);
                    spoke = spoke ||
                            (n == ssize_t(kTalkToVehicleSize) &&
                             GetU32LE(reinterpret_cast<uint8_t*>(buf) + 8) == kTalkTypeToVehicle &&
                             std::string(buf + kTalkHeadSize, block.size()) == block);
                }
            }
            return heard && spoke;
        },
        20000);
    EXPECT_TRUE(heard) << "the listener hears the vehicle";
    EXPECT_TRUE(spoke) << "the vehicle gets the talker's block";
    if (!spoke) {
        app.WaitFor("\x01", 2000);
        std::string out = app.output();
        for (size_t at = out.find("<Audio>"); at != std::string::npos;
             at = out.find("<Audio>", at + 1)) {
            ADD_FAILURE() << out.substr(at, out.find('\n', at) - at);
        }
    }

    for (int fd : {viewer, listener, talker, car, reply_rx}) {
        close(fd);
    }
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    kill(app.pid(), SIGTERM);
    int status = 0;
    bool exited = app.WaitExit(10000, &status);
    if (!exited && getenv("PZ_DEBUG_STACKS") != nullptr) {
        std::string c = "gdb -p " + std::to_string(app.pid()) +
                        " -batch -ex 'thread apply all bt' > /tmp/nsv/stacks.txt 2>&1";
        (void)system(c.c_str());
    }
    EXPECT_TRUE(exited);
    std::string out = app.WaitFor("sandbox-pass", 1) ? "leaked" : "";
    EXPECT_EQ(out, "") << "the DDNS password never reaches the log";
}

// Each DDNS type, in a sandboxed pzapp whose name is stale: QORADNS starts the client (the
// sandbox's stand-in records its arguments), NO-IP and MyOnlinePortal send their request to a
// loopback fake.
TEST(PzappNetsvc, EachDdnsTypeUpdatesAtLoopback)
{
    ASSERT_EQ(access(pztest::PzappPath().c_str(), X_OK), 0) << "pzapp not built";
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        pztest::Sandbox sb;
        ASSERT_TRUE(sb.ok());
        sb.SetPorts(pztest::FreePort(SOCK_DGRAM), pztest::FreePort(SOCK_STREAM),
                    pztest::FreePort(SOCK_STREAM));
        FakeHttp check({"Current IP Address: 127.0.0.1</body>"});
        FakeHttp update({"HTTP/1.1 200 OK\r\n\r\ngood"});
        std::string up = "127.0.0.1:" + std::to_string(update.port());
        std::string net = pztest::ReadFile(sb.path("/etc/config/network"));
        net = Replace(net, "option server0 '127.0.0.1:18480'",
                      "option server0 '127.0.0.1:" + std::to_string(check.port()) + "'");
        net = Replace(net, "option noip_host '127.0.0.1:18482'", "option noip_host '" + up + "'");
        net = Replace(net, "option mop_host '127.0.0.1:18483'", "option mop_host '" + up + "'");
        net = Replace(net,
                      "\toption enable '0'\n\toption type '0'\n\toption server ''\n"
                      "\toption user ''\n\toption pass ''\n",
                      "\toption enable '1'\n\toption type '" + std::to_string(type) +
                          "'\n\toption server '127.0.0.2'\n"
                          "\toption user 'sandbox'\n\toption pass 'sandbox-pass'\n");
        pztest::WriteFile(sb.path("/etc/config/network"), net);
        pztest::Child app({"--root", sb.dir()});
        auto pump = [&] { app.WaitFor("\x01", 20); };
        if (type == 0) {
            EXPECT_TRUE(WaitFor(
                [&] {
                    pump();
                    return pztest::ReadFile(sb.path("/tmp/tools.log"))
                               .find(
                                   "ez-ipupdate -i eth0 -h 127.0.0.2 -S gnudip -u "
                                   "sandbox:sandbox-pass -a 127.0.0.1 -s 127.0.0.1") !=
                           std::string::npos;
                },
                10000))
                << pztest::ReadFile(sb.path("/tmp/tools.log"));
        } else {
            EXPECT_TRUE(WaitFor(
                [&] {
                    pump();
                    return update.count() >= 1;
                },
                10000));
            if (update.count() >= 1) {
                std::string line = type == 1 ? "GET /nic/update?hostname=127.0.0.2&myip=127.0.0.1 "
                                             : "GET /updateddns?hostname=127.0.0.2&ip=127.0.0.1 ";
                EXPECT_EQ(update.requests()[0].rfind(line, 0), 0u) << update.requests()[0];
            }
        }
        kill(app.pid(), SIGTERM);
        int status = 0;
        EXPECT_TRUE(app.WaitExit(10000, &status));
        EXPECT_EQ(app.output().find("sandbox-pass"), std::string::npos);
    }
}
