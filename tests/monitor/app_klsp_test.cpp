// KLSP status report: the byte layout, and the reporter's timing against a loopback receiver.
#include "monitor/app_klsp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/file_fixture.h"
#include "../netsvc/netsvc_fakes.h"

namespace {

TEST(KlspLayout, GoldenFieldsAndCuts)
{
    KlspReport r;
    snprintf(r.mac, sizeof r.mac, "02:00:00:00:00:01");
    snprintf(r.lan, sizeof r.lan, "10.0.0.5");
    r.freeMiB = 512;
    r.hddKiBps = 3;
    r.uploadKiBps = 4;
    r.downloadKiBps = 5;
    r.boundDevices = 6;
    r.registeredDevices = 7;
    r.streams = 8;
    r.liveSessions = 9;
    r.beats = 0x01020304;
    r.gpsErrors = 11;
    r.hddErrors = 12;
    r.cpu = 13;
    r.bootCount = 14;
    snprintf(r.version, sizeof r.version, "V1.2.3.4567890123456");  // 20 characters
    r.now = 1700000000;
    snprintf(r.zone, sizeof r.zone, "Asia/Taipei");
    uint8_t b[kKlspSize];
    // A non-zero fill exposes any byte the encoder fails to write, since the checks below expect
    // zeros in the unused parts.
    memset(b, 0xee, sizeof b);
    KlspEncode(r, b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 8), "KLSP0001");
    // The string is built up to the first zero byte, so the comparison also proves that the text
    // is terminated.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 8)), "02:00:00:00:00:01");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 28)), "10.0.0.5");
    for (int i = 44; i < 60; i++) {
        EXPECT_EQ(b[i], 0) << "no WAN address: all zero, offset " << i;
    }
    // Twelve 32-bit words fill offsets 60 to 107. The test assigns nothing for the first, 3600;
    // the others follow the order of the assignments above. The tenth, beats, lands at 60 + 4 * 9
    // = 96.
    const uint32_t words[] = {3600, 512, 3, 4, 5, 6, 7, 8, 9, 0x01020304, 11, 12};
    for (size_t i = 0; i < 12; i++) {
        EXPECT_EQ(GetU32LE(b + 60 + 4 * i), words[i]) << "offset " << 60 + 4 * i;
    }
    EXPECT_EQ(b[96], 0x04) << "little-endian";
    EXPECT_EQ(b[108], 13);
    EXPECT_EQ(b[109], 14);
    EXPECT_EQ(b[110], 0);
    EXPECT_EQ(b[111], 0);
    // The 20-character version is cut to 11 characters at offsets 112 to 122, so the zeros checked
    // next begin at 123 with the terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 112)), "V1.2.3.4567") << "11 characters";
    for (int i = 123; i < 136; i++) {
        EXPECT_EQ(b[i], 0);
    }
    EXPECT_EQ(GetU32LE(b + 136), 1700000000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 140)), "Asia/Taipei");
    EXPECT_EQ(b[171], 0);
}

class KlspReporter : public StoreSandbox {
protected:
    void TearDown() override
    {
        // The reporter is stopped before the clock is reset and the sandbox goes away, because it
        // uses both while running.
        KlspMgrQuit();
        ClockReset();
        StoreSandbox::TearDown();
    }
};

TEST_F(KlspReporter, FirstReportAfter120sThenHourly)
{
    int port = 0;
    // The receiver is bound first because its port number goes into the klsp server setting below.
    int rx = BindLoopback(SOCK_DGRAM, "127.0.0.1", &port);
    ASSERT_GE(rx, 0);
    std::filesystem::create_directories(root_ + "/proc");
    // 524288 kB free divided by 1024 gives the 512 expected at offset 64.
    WriteAll(root_ + "/proc/meminfo", "MemTotal: 1015808 kB\nMemFree:   524288 kB\n");
    // The data row has no value under S, so its fields sit one place to the left of the header:
    // the eighth is 0.0 and the ninth 12.5, reported as 12.
    WriteTool(root_, "top",
              "echo 'PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND'\n"
              "echo ' 42 root 20 0 1000 500 100 0.0 12.5 1.0 0:01.00 pzapp'\n");
    Write("network",
          "config interface 'eth0'\n\toption ip '10.0.0.5'\n"
          "config klsp 'klsp'\n\toption server '127.0.0.1:" +
              std::to_string(port) + "'\n");
    // 258 is 256 + 2, so a single byte keeps 2.
    Write("system",
          "config release 'release'\n\toption ver 'V1.2.3.4567890123456'\n"
          "config info 'info'\n\toption bootcnt '258'\n");
    ClockSet(1700000000);
    KlspSources src;
    // The callback supplies a counter the reporter takes from outside; its 2 is looked for at
    // offset 88.
    src.counters = [](KlspReport* r) { r->streams = 2; };
    ASSERT_EQ(KlspMgrStart(&src), 1);
    // Returns an empty vector when nothing arrives in time, so tests can assert silence. The
    // sender's address is left in from for the reply.
    auto recv_one = [&](int ms, sockaddr_in* from) {
        pollfd p{rx, POLLIN, 0};
        std::vector<uint8_t> d;
        if (poll(&p, 1, ms) == 1) {
            uint8_t buf[512];
            socklen_t fl = sizeof *from;
            ssize_t n = recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &fl);
            d.assign(buf, buf + (n > 0 ? n : 0));
        }
        return d;
    };
    sockaddr_in from{};
    // The clock is moved by hand, while recv_one waits in real time. 118 s plus the later 2 s
    // reach exactly 120 s.
    ClockAdvanceMs(118000);
    EXPECT_TRUE(recv_one(1500, &from).empty()) << "nothing before 120 s";
    ClockAdvanceMs(2000);
    auto d = recv_one(10000, &from);   // a deadline, not a wait: it returns on arrival
    ASSERT_EQ(d.size(), kKlspSize);
    EXPECT_EQ(GetU32LE(d.data() + 88), 2u);
    EXPECT_EQ(GetU32LE(d.data() + 64), 512u) << "MemFree / 1024";
    EXPECT_EQ(d[108], 12) << "column 9 when column 8 reads 0";
    EXPECT_EQ(d[109], 2) << "boot count low 8 bits";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data() + 112)), "V1.2.3.4567");
    const char reply[] = "ACK";
    // Length 3 leaves out the terminating zero, so the dump shows just 41 43 4b.
    sendto(rx, reply, 3, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    // The reply is hex-dumped (the reporter then waits for the next hour).
    EXPECT_TRUE(WaitFor([&] { return Log().find("41 43 4b") != std::string::npos; }));

    // Half an hour, then 1802 s more, puts the clock 3602 s past the first report, just over the
    // hour.
    ClockAdvanceMs(1800 * 1000);
    EXPECT_TRUE(recv_one(1500, &from).empty()) << "not within the hour";
    ClockAdvanceMs(1802 * 1000);
    EXPECT_EQ(recv_one(10000, &from).size(), kKlspSize) << "the second, about an hour later";
    sendto(rx, reply, 3, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    close(rx);
}

}  // namespace
