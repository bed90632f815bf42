// Read-only scanners of recorded files for inspection tools, tests and fuzzing: frames of a
// basket, entries of an index, channels and minutes of an rdb day file. They apply the rules
// every reader applies to untrusted disk bytes (a frame ends the scan when its id is not a
// frame kind, its time goes backwards, or its length does not fit); they never write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "storage/bkt_format.h"

// Reads exactly n bytes at off into buf; false when they are not all there.
using BktReadFn = std::function<bool(int64_t off, void* buf, size_t n)>;

struct BktFrameInfo {
    int64_t pos = 0;              // offset of the StreamHeader
    StreamHeader sh;
    VideoStreamHeader vh;         // video frames only
    AudioStreamHeader ah;         // audio frames only
    int64_t payload_pos = 0;
};

enum class BktScanEnd {
    kEndOfData,                   // a header that is not a frame (or zeros)
    kEndMarker,                   // 0xFFFFFFFF: the basket was closed as full
    kTimeBackwards,
    kBadLength,                   // framesize negative, too large, or past the file end
    kShortRead,
    kStopped,                     // the callback asked to stop
};

struct BktScanResult {
    int64_t frames = 0;
    int64_t end_pos = 0;          // offset after the last accepted frame
    BktScanEnd why = BktScanEnd::kEndOfData;
};

// Walks frames from `from` (352 for a whole basket) up to file_size. cb may be empty; it
// returns false to stop.
BktScanResult BktScanBasket(const BktReadFn& read, uint64_t file_size, int64_t from,
                            const std::function<bool(const BktFrameInfo&)>& cb);

// Index entries from offset 336 of an index image while they are entries in time and fpos
// order; stops at the first that is not.
std::vector<IndexEntry> BktScanIndex(const uint8_t* data, size_t n);

// One channel of a day file: its id and its marked minutes.
struct BktDayChannel {
    char devid[17] = {};
    int minutes = 0;              // minutes with a non-zero evts byte and a non-zero bid
    int first_minute = -1;
    int last_minute = -1;
};
// Parses a whole day file image; false when it is not 3139520 bytes long.
bool BktParseDayFile(const uint8_t* data, size_t n, BktDayChannel out[kBktChannels]);
