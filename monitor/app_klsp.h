// Hourly status report (KLSP): one 172-byte UDP datagram to the status server.
//
// Layout (integers u32 LE, texts NUL-padded, zero-filled first):
//   0 "KLSP" | 4 "0001" | 8 MAC[20] | 28 LAN address[16] | 44 WAN address[16] |
//   60 interval s (3600) | 64 free memory MiB | 68 disk KiB/s | 72 upload KiB/s |
//   76 download KiB/s | 80 bound devices | 84 registered devices | 88 vehicle streams |
//   92 live sessions | 96 heartbeats | 100 GPS store failures | 104 disk write errors |
//   108 CPU % (u8) | 109 boot count low 8 bits (u8) | 110 zero[2] | 112 version[24] (at most
//   11 characters) | 136 UTC seconds | 140 time-zone name[32]
//
// Settings: "network.klsp.server" (default "klsp.drivon.net", host[:port], port 41234), looked
// up before every report through "network.eth0.dns0", then ".dns1"; "system.info.mac_addr",
// "network.eth0.ip", "network.eth0.wanip", "system.info.bootcnt", "system.release.ver",
// "network.ntp.zonename".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kKlspSize = 172;
constexpr int kKlspPort = 41234;
constexpr int kKlspIntervalSec = 3600;
constexpr int kKlspFirstDelaySec = 120;

struct KlspReport {
    char mac[20] = {};
    char lan[16] = {};
    char wan[16] = {};
    uint32_t interval = kKlspIntervalSec;
    uint32_t freeMiB = 0;
    uint32_t hddKiBps = 0;
    uint32_t uploadKiBps = 0;
    uint32_t downloadKiBps = 0;
    uint32_t boundDevices = 0;
    uint32_t registeredDevices = 0;
    uint32_t streams = 0;
    uint32_t liveSessions = 0;
    uint32_t beats = 0;
    uint32_t gpsErrors = 0;
    uint32_t hddErrors = 0;
    uint8_t cpu = 0;
    uint8_t bootCount = 0;
    char version[24] = {};
    uint32_t now = 0;
    char zone[32] = {};
};
// Texts are cut to their field (version to 11 characters, the others to width - 1).
void KlspEncode(const KlspReport& r, uint8_t out[kKlspSize]);

// The process-wide figures the report carries, read by the reporter (start-up hands the real
// ones over; tests their own).
struct KlspSources {
    void (*counters)(KlspReport* r) = nullptr;  // rates, counts, error counters
};

// Starts Klsp_Routine: first report 120 s after the start, then one an hour. 1 started.
int KlspMgrStart(const KlspSources* sources);
// Stops and joins it (tests). Safe when none runs.
void KlspMgrQuit();
// Builds, sends one report and waits for a reply (hex-dumped). 1; 0 when no socket opens.
int Klsp_OpenAndSend();
