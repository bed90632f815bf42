// Talk relay: UDP on the stream port's number carries two-way audio between a vehicle and the
// audio viewers of its stream slot. A vehicle registers its talk address (type 133) and sends
// audio (type 132), which goes to the slot's listeners; talkers' audio blocks read from their
// TCP connections go to the vehicle (type 131, 1180 bytes).
//
// Datagram (integers u32 LE):
//   0   8    head, echoed back unchanged
//   8   4    type: 133 register, 132 audio from the vehicle, 131 audio to the vehicle
//   12  4    size (132 in the server's datagrams)
//   16  12   device id
//   28  120  further head fields, echoed (the server sets bytes 144, 145, 146 to 2, '0', 1)
//   148 36   audio block head: payload length at block offset 16, format at 24 (833 accepted)
//   184 ...  payload
// A vehicle's datagrams are accepted only from the address it last sent heartbeats from.
#pragma once

#include <cstddef>
#include <cstdint>

struct StreamMgr;
struct StreamDevice;
struct list_t;

constexpr size_t kTalkHeadSize = 148;
constexpr size_t kTalkBlockHeadSize = 36;
constexpr size_t kTalkMinSize = kTalkHeadSize + kTalkBlockHeadSize;
constexpr size_t kTalkBlockMax = 1032;
constexpr size_t kTalkToVehicleSize = kTalkHeadSize + kTalkBlockMax;
static_assert(kTalkToVehicleSize == 1180);
constexpr uint32_t kTalkTypeRegister = 133;
constexpr uint32_t kTalkTypeFromVehicle = 132;
constexpr uint32_t kTalkTypeToVehicle = 131;
constexpr uint32_t kTalkFormatClient = 833;

// What the relay uses of the rest of the server (start-up hands the real ones over).
struct TalkServices {
    StreamMgr* mgr = nullptr;  // the 60 stream slots
    int port = 8900;           // the stream port's number; tests: 0 takes a free port
    // The heartbeat source address (network order) of bound vehicle id; false when not bound.
    bool (*vehicleAddr)(const char* id, uint32_t* ip_be) = nullptr;
    // Sets talkActive of the bound vehicle id (takes BindMutex; no slot lock is held).
    void (*setTalkActive)(const char* id, int on) = nullptr;
    // Drops the viewer at pos (caller holds the list's lock) and marks the status report.
    void (*dropClient)(StreamDevice* dev, list_t* list, unsigned pos) = nullptr;
    // Marks the status report for a rewrite (gUpdateJSON).
    void (*markUpdate)() = nullptr;
};

// Binds the port and starts AudioThdRoutine. 1 started, 0 on failure (ends start-up).
int AudioMgrStart(const TalkServices* services);
// Sets gAudioStop and joins the thread (tests, console shutdown). Safe when none runs.
void AudioMgrQuit();
int AudioMgrPort();

// Relays one vehicle datagram (already checked with TalkParse) for slot dev: its audio block to
// every listener, talkers' blocks to the vehicle from sock. Takes the slot's AudioMutex.
// 1 when a block went to the vehicle, else 0.
int AudioSendClient(StreamDevice* dev, const uint8_t* dgram, size_t len, int sock);

struct TalkDatagram {
    uint32_t type = 0;
    uint32_t size = 0;
    char id[13] = {};
    uint32_t payloadLen = 0;
    uint32_t format = 0;
};
// False when len is below 184 or the block announces more payload than the datagram holds.
bool TalkParse(const uint8_t* d, size_t len, TalkDatagram* out);
// The 1180-byte datagram to the vehicle: head from the vehicle's datagram (148 bytes), type
// 131, size 132, bytes 144-146 = 2, '0', 1, then block (at most 1032 bytes) zero-padded.
void TalkBuildToVehicle(const uint8_t head[kTalkHeadSize], const uint8_t* block, size_t block_len,
                        uint8_t out[kTalkToVehicleSize]);
