// Remote playback: ten playback slots that read recordings with the basket reader and pace them
// to their receivers (the client application's stream, HTTP-MP4 stream or download, WebSocket,
// RTSP). The stream server hands each playback request to MediaPlaybackRequest together with its
// socket; from then on the socket belongs to playback.
//
// Threads: one reader thread per slot (Rmp_ReadFrameThd), started by RmpInit and stopped and
// joined by RmpQuit. An idle reader thread waits on its slot's condition; a request starts it
// at once. Requests and speed changes run on the caller's thread (stream listener, WebSocket
// sessions).
//
// Settings: "car.%s.channel" (read by the stream side and handed over as the channel count);
// the WebSocket scramble settings of foundation/websocket.h (the same as for live viewers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct sqlite3;

constexpr int kRmpSlotCount = 10;
// Stream types of a playback request.
constexpr int kRmpStreamApp = 0;
constexpr int kRmpStreamMp4 = 1;
constexpr int kRmpStreamWs = 2;
constexpr int kRmpStreamRtsp = 3;
// Speeds with a meaning of their own.
constexpr float kRmpSpeedPause = 0;
constexpr float kRmpSpeedRangeDownload = -1;   // MP4 file of the asked minutes
constexpr float kRmpSpeedClipDownload = -2;    // MP4 file of an event clip
constexpr float kRmpSpeedMax = 16;
constexpr const char* kRmpBackupDir = "/media/sda1/backup";

// Creates the ten slots, their locks and reader threads. 1, or 0 after a logged failure
// (what was created is undone).
int RmpInit();
// Stops and joins the reader threads, closes every receiver and reader. 1. Safe after a failed
// or missing RmpInit.
int RmpQuit();
// The GPS/event database the GPS list of a playback is read from (null: no GPS list).
void RmpSetGpsDatabase(sqlite3* db);

// Hands a playback request to a slot (see the stream server for who calls it with what):
// sock is owned by playback from now on, except when all ten slots belong to other clients
// (refused; logged) or the arguments are unusable, in which case it is closed here.
// date: "YYYY-MM-DD HH:MM:SS" ('+' or any one character between date and time); map_idx: the
// recording channel 0-19; stream_type kRmpStream*; speed 0.1..16, 0 (= 1), -1 or -2; minutes:
// the length of a -1 download (1-5); event_clip 1 for the -2 form; dev_ch the vehicle channel
// (1-8); ch_count the vehicle's channel count.
void MediaPlaybackRequest(int sock, int client_id, const char* device_id, const char* date,
                          int map_idx, int stream_type, double speed, int minutes, int event_clip,
                          int dev_ch, int ch_count);
// WebSocket control of a running playback of client_id: skip 0 and dev_ch 1..8 selects the
// audio channel; skip 0 otherwise sets the speed (0 pauses); skip != 0 moves the playback by
// skip seconds, clamped to -10..+10. Nothing happens without a slot of that client.
void MediaPlaybackChangeSpeed(int client_id, const char* device_id, double speed, int skip,
                              int dev_ch);

// "YYYY-MM-DD HH:MM:SS" at fixed places to local time; false when a field is not two (four)
// decimal digits or out of range (the text is never guessed at).
bool Rmp_DateTimeStrToStructTm(const char* text, struct tm* out);
bool Rmp_DateTimeStrToTime(const char* text, time_t* out);

// Diagnostics (status and tests): the slot of a client id (-1 none), and what it is doing.
struct RmpSlotStatus {
    int client_id = 0;
    int reading = 0;          // next_state is START
    float speed = 0;
    int agents = 0;
    int32_t cur_sec = 0;      // time of the last frame read
    long bid = 0;
    uint64_t frames_sent = 0; // frames delivered to receivers since the slot was (re)started
};
int RmpFindSlot(int client_id);
// Position poll of the client application (registry item of type 3): for each slot playing for
// client_id, the position of the frames played (or of the GPS list at its cursor) into pos (at
// least 81 bytes); *result becomes 2 while the GPS list is being followed, and a result of 3
// from the client stops that. Returns 1.
int RmpPlaybackPosition(int client_id, char* pos, size_t pos_size, uint8_t* result);
bool RmpGetSlotStatus(int slot, RmpSlotStatus* out);
