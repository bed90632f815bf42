// Recording index map: which channel (0-19) of an rdb day file a vehicle has.
// Recording mode (date null): finds or assigns the vehicle's slot in today's live day file on
// the disk being recorded (creating the file), stores it as the slot's map index and returns
// it. Playback mode (date "Y-M-D+h:m:s"): searches the day files of that date on all recording
// disks for the channel under which the vehicle has a recording at that minute.
// Thread: the listener and the device threads (logins), playback callers; updates of a day file
// are made under its BktRdbLock (storage/bkt_rec.h).
#pragma once

struct StreamDevice;

// Channel 0-19, or -1. Only dev->id is read; in recording mode dev->mapIndex is written (the
// caller holds the slot's DeviceMutex as for any slot field). cover 1: "_COVER" files.
int StreamMapIdx(StreamDevice* dev, const char* date, int cover);
