// Event notifier: client applications poll UDP 24681 with a 56-byte datagram; while vehicle
// events wait in the bind manager's event list, each poll is answered three times with the
// same 56 bytes, the word at 12 set to 0x8002 and the 64-bit counter at 48 one higher in each
// copy (all little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kEventPort = 24681;
constexpr size_t kEventPollSize = 56;
constexpr uint32_t kEventAnswerCode = 32770;

// What the notifier reads from the rest of the server (start-up hands the real ones over).
struct EventServices {
    int (*pendingEvents)() = nullptr;  // entries in the event list
    int port = kEventPort;             // tests: 0 takes a free port (read back with EventMgrPort)
};

// Binds the port and starts EventThdRoutine. 1 started; 0 on a socket, bind or thread failure
// (a bind failure ends start-up: the port is the client applications' fixed one).
int EventMgrStart(const EventServices* services);
// Sets gEventStop, wakes and joins the thread at once, "<Event> Quit ok". 1.
int EventMgrQuit();
int EventMgrPort();

// The answer to poll (56 bytes): code and counter + n (n = 1, 2, 3 for the three copies).
void EventBuildAnswer(const uint8_t poll[kEventPollSize], uint64_t n, uint8_t out[kEventPollSize]);
