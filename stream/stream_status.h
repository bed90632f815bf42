// Stream status report: a snapshot of streaming vehicles, their viewers and the byte rates,
// written as JSON to "/tmp/record-and-stream-status.json" (through PlatformPath) for other
// programs of the recorder, and the rates and counts published for the hourly status report.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct StreamMgr;

constexpr size_t kStatusJsonSize = 65536;
constexpr size_t kStatusPieceSize = 1024;
constexpr const char* kStreamStatusFile = "/tmp/record-and-stream-status.json";

extern char gStatusJSON[kStatusJsonSize];  // main thread (supervision or console) only
extern size_t gOffset;                     // bytes used in gStatusJSON

// Published by StreamManagerWalk, read by other threads without a lock. The three rates are
// replaced only by non-zero values.
extern std::atomic<int32_t> gDevStreamNum;  // vehicles streaming
extern std::atomic<int32_t> gLiveCount;     // live viewers of streaming vehicles
extern std::atomic<int32_t> gHddBps;        // bytes per second written to disk
extern std::atomic<int32_t> gUploadBps;     // bytes per second sent to viewers
extern std::atomic<int32_t> gDownloadBps;   // bytes per second received from vehicles
// Byte counters since start (relaxed atomics, any thread): what the device threads read from
// vehicles' live channel connections, and what was sent to live viewers of every kind.
extern std::atomic<uint64_t> gStreamBytesReceived;
extern std::atomic<uint64_t> gStreamBytesSent;

// Takes the snapshot, rewrites the status file, drops audio viewers silent for more than 10 s
// and tells vehicles to stop talk or listen audio nobody uses. Runs on the main thread (the
// supervision loop or the console); takes each list's lock while walking it. 1.
int StreamManagerWalk(StreamMgr* mgr);
// Formats into a 1024-byte piece (longer output is cut) and appends it to gStatusJSON unless
// the buffer would then hold more than 65535 bytes (the piece is dropped).
void PackJSON(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// text (at most max bytes, NUL ends it earlier) as the inside of a JSON string: quote,
// backslash and control characters escaped. Writes at most out_size - 1 characters (whole
// escapes only) and a NUL.
void StatusJsonEscape(const char* text, size_t max, char* out, size_t out_size);
