// Basket reader: finds the disk and basket that hold a recorded second, positions at the first
// I-frame at or after it through the day file and the index, and hands out stored frames one by
// one, crossing into the next basket and resynchronising on the index over damaged stretches.
// It reads the recorder's formats (storage/bkt_format.h) and never writes.
//
// Calling order (one playback client, under the client's own lock):
//   BKTRMP_Close (when open) -> BKTRMP_getTargetDisk -> BKTRMP_OpenSec -> BKTRMP_ReadNextFrame
//   ... -> BKTRMP_Close.
// A -1 from BKTRMP_ReadNextFrame while the context is still open (is_open 1) is not the end:
// the next basket was just opened, or the basket being recorded has no newer data yet; read
// again later. With is_open 0 the recording has ended (or failed).
//
// Filters: a frame is handed out only when its channel's ch_mask word is non-zero, its
// stream_kind is the one asked for, its vehicle channel equals dev_ch, its RecType belongs to
// the mode (clip mode: 100 and above; live mode: below 100) and, for video, the device id it
// carries (when it carries one) equals devid (when devid is set). Audio of a channel is handed
// out only while the last video frame met on that channel belonged to devid and to the mode.
// Every length read from disk is checked before use; a frame larger than the caller's buffer
// is never read into it (the reader skips to the next I-frame of the index instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "storage/bkt_format.h"

constexpr int kRmpEntrySearchBudgetMs = 5000;   // positioning scan of the index
constexpr int kRmpMaxSecGap = 2;                 // seconds between frames met in one read

// Reader context: the first part of a playback client record. Fields marked (client) are set
// by the owner before BKTRMP_OpenSec; the rest belongs to the reader.
struct BktReader {
    int hbkt = -1;                // open basket file, -1 when none
    int hidx = -1;                // open index file, -1 when none
    long bid = 0;                 // basket being read
    int64_t fpos = 0;             // basket offset after the last frame handed out
    int32_t sec = 0;              // sec of the last frame handed out (or the basket start)
    int is_open = 0;
    int totiframe = 0;            // index entries of the basket (live count while recorded)
    int curiframe = 0;            // number of the current index entry
    char target_path[64] = {};    // mount path of the disk being read (BKTRMP_getTargetDisk)
    int bkt_cnt = 0;
    int hdd_idx = -1;
    int next_hdd_idx = -1;
    int SearchDeep = 0;
    int ch_mask[kBktChannels] = {};   // (client) non-zero for each channel to play
    int ClientId = 0;                 // (client) for logs only
    int cover = 0;                    // (client) 1 uploaded clips, 0 live recordings
    int dev_ch = 0;                   // (client) vehicle channel to hand out
    char devid[17] = {};              // (client) vehicle whose frames are handed out; "" any
    // Reader-private.
    int sec_valid = 0;            // sec is the time of a frame or entry of this basket
    int64_t bkt_size = 0;         // basket file size at open
    int64_t last_fail_pos = -1;   // position of the last logged read failure (no repeats)
    uint8_t ch_owned[kBktChannels] = {};  // last video of the channel was devid's, in mode
};

// One frame handed out. The caller supplies buf and buf_size; the payload (the record as
// stored: frame head, media bytes, position trailer) is copied there.
struct PlaybackFrame {
    int key = 0;                  // 1 for an I-frame
    int ch = 0;
    int32_t sec = 0;
    int32_t usec = 0;
    uint32_t size = 0;            // payload bytes in buf
    uint16_t frame_rate = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    int frame_type = 0;           // 0 I-frame, 1 P-frame
    int kind = 0;                 // 1 video, 2 audio
    int rectype = 0;
    int sample_rate = 0;          // audio
    char devid[17] = {};          // copied for I-frames that carry one
    uint8_t* buf = nullptr;       // (caller)
    uint32_t buf_size = 0;        // (caller) capacity of buf
    long bid = 0;
    int64_t fpos = 0;             // basket position after the frame
    uint16_t vsh_word0 = 0;       // VideoStreamHeader first 16-bit word
    uint32_t vsh_word28 = 0;      // VideoStreamHeader word at offset 28
    int64_t timestamp_us = 0;     // vehicle time: dev_sec * 1000000 + dev_usec
    int dev_ch = 0;
};

// 1 when a mounted disk's day file (live, or "_COVER" in clip mode) marks any channel in the
// minute of t (the context's disk set), 0 when none does, -1 when that disk's basket manager
// cannot be read.
int BKTRMP_getTargetDisk(BktReader* c, time_t t, int cover);
// Positions at the first I-frame at or after t (live) or at the clip's first frame of the
// first recorded minute at or after t (clip). first_ch: the first channel looked at. 1 or -1.
int BKTRMP_OpenSec(BktReader* c, time_t t, int cover, int first_ch);
// Next frame passing the filters. speed: audio is handed out only while it is below 2.
// 1 a frame, -1 nothing this time (see the top of this file).
int BKTRMP_ReadNextFrame(BktReader* c, PlaybackFrame* f, int kind, int speed);
// Resynchronises on the index: the next usable I-frame after the position. 1 or -1.
int BKTRMP_ReadNextIFrame(BktReader* c, PlaybackFrame* f, int kind);
// After an end marker: opens the next basket and reads its first frame. 1 or -1.
int BKTRMP_ReadNextFirstFrame(BktReader* c, PlaybackFrame* f, int kind, int audio);
// Opens the next basket at its first frame: 1, or -1 with the context closed.
int BKTRMP_OpenContinueNext(BktReader* c);
// bid of the next basket holding live recording later on the day of the last second, -1 none.
long BKTRMP_SearchNextBID(BktReader* c);
// Closes both files and clears bid, positions, counters and the open flag. Safe when closed.
void BKTRMP_Close(BktReader* c);
