// Thread wrapper: every long-lived activity of the server is created through OSA_thrCreate with
// real-time FIFO scheduling at a clamped priority. Where the system refuses real-time
// scheduling (EPERM: containers, desktops) the thread is created with the default policy and
// that is logged once, so the server still starts there.
#pragma once

#include <cstdint>
#include <pthread.h>

using OSA_ThrEntryFunc = void* (*)(void*);

struct OSA_ThrHndl {
    pthread_t hndl{};
};

// Creates a joinable thread running entry(prm) at FIFO priority pri (clamped to the system's
// FIFO range); stack_size 0 keeps the default. Returns 0 on success, else the failing step's code.
int OSA_thrCreate(OSA_ThrHndl* thr, OSA_ThrEntryFunc entry, uint32_t pri, uint32_t stack_size,
                  void* prm);
// pri clamped to the system's FIFO range (what OSA_thrCreate asks for).
int OSA_thrClampPri(uint32_t pri);
// The middle of the FIFO range: minimum plus half the distance to the maximum, rounded down.
uint32_t OSA_thrMiddlePri();
// Sleeps the calling thread for us microseconds (real time).
void OSA_waitUs(uint32_t us);
