// Helpers shared by the stream manager's own files (not part of the module's public face).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/stream_manager.h"

// Monotonic time in microseconds (deadlines of waits; never the time of day).
int64_t StreamMonotonicUs();
// Milliseconds left of a budget of budget_ms that started at start_us (StreamMonotonicUs), or
// 0 when it is spent.
int StreamBudgetLeftMs(int64_t start_us, int budget_ms);
// Reads exactly n bytes within timeout_ms (one deadline for the whole read). Returns the number
// of bytes received (less than n on time-out, orderly close or error).
int StreamRecvFull(int sock, void* buf, int n, int timeout_ms);
// The login handlers' read of buf[at, at + n): what the listener's door already read for this
// connection (mgr->loginHave) first, the rest from the socket within timeout_ms. Returns the
// bytes of that range now in buf (less than n on time-out, orderly close or error).
int StreamLoginRecv(StreamMgr* mgr, int sock, uint8_t* buf, size_t at, int n, int timeout_ms);
// Sends all n bytes (MSG_NOSIGNAL) waiting at most timeout_ms for room in total. 1 sent, 0 not.
int StreamSendAll(int sock, const void* data, int n, int timeout_ms);
// Device-id match of the stream side: first 12 characters equal, or failing that the first 8.
// An empty id never matches.
// The first 8 count only when one of the two ids is 8 characters long.
bool StreamIdMatch(const char* slot_id, const char* id);
// First 12 characters equal (and not empty).
bool StreamIdExact(const char* slot_id, const char* id);
// The last slot in slot order whose id equals id exactly, failing that the last that matches
// (StreamIdMatch); online: only slots with a channel connection. nullptr when none.
StreamDevice* StreamFindSlotById(StreamMgr* mgr, const char* id, bool online);
// Channel count as served by the device thread: >= 10 counts as 1, < 0 as 1, 0 = none.
int StreamServedChannels(int count);
// True when the slot has a socket on any channel 1..count (count taken as 1 when < 0 or > 9).
bool StreamSlotOnline(const StreamDevice* dev);
// True when no Sock entry (channel or clip) is in use. Caller holds DeviceMutex.
bool StreamSlotFree(const StreamDevice* dev);
// The stream module's integer settings (configuration store, table in stream_settings.cpp:
// key, default, range; an out-of-range value is logged with its key and the default used).
enum class StreamSetting {
    kViewerQueueBytes,   // "protocol.stream.viewer_queue_bytes"
    kViewerBehindMs,     // "protocol.stream.viewer_behind_ms"
    kGopCache,           // "protocol.stream.gop_cache"
    kLoginPendingMax,    // "protocol.stream.login_pending_max"
    kCount
};
int StreamSettingInt(StreamSetting s);
// Reads "car.<id>.<option>" as an integer; def when missing or when id is not a valid key name
// (ids come from vehicles and clients and never address another key).
int StreamDeviceKeyInt(const char* id, const char* option, int def);
// Wakes the slot's device thread (a socket was stored or quit was set).
void StreamWakeDevice(StreamDevice* dev);
// The BindMutex the stream side takes around bound-device lookups.
OSA_MutexHndl* StreamBindMutex(StreamMgr* mgr);
// Copies the bound device's position text (80 bytes, NUL-padded) and event mark for id under
// BindMutex. False when id is not bound.
bool StreamBindPosition(StreamMgr* mgr, const char* id, uint8_t gps80[80], uint8_t* event_mark);
// Peer address as text and host-order port ("0.0.0.0" and 0 without a peer).
void StreamPeerText(const sockaddr_in* peer, char ip[INET_ADDRSTRLEN], int* port);
// Names a free slot after id (12 characters, NUL-padded); a slot renamed to another vehicle
// forgets its parameter sets. Caller holds the slot's DeviceMutex.
void StreamSlotNameLocked(StreamDevice* dev, const char* id);
// True when id is in the bound-device table (takes BindMutex; caller holds no slot lock).
bool StreamIdIsBound(StreamMgr* mgr, const char* id);
// Reserves a slot for a bound but silent vehicle in the range its own login will use (0-19
// registered, 20-59 otherwise) so that its frames reach the viewer: one already named after it
// first, else the first with no connection. The id (12 characters) is written under the
// slot's DeviceMutex; nullptr when no slot of the range is free.
StreamDevice* StreamClaimSilentSlot(StreamMgr* mgr, const char* id);
// A new viewer record with login time, byte window and flag set; makes sock blocking with the
// 10 s send and receive limits. user: at most 63 characters are kept, never a password.
StreamClient StreamViewerRecord(int sock, const sockaddr_in* peer, const char* user, int channel,
                                int type, OSA_MutexHndl* list_lock);
// Hex dump of received login bytes (through PutLogs) with the bytes of the secret field at
// [secret_at, secret_at + secret_len) shown as '*': refused logins are dumped for the field
// engineer, never their passwords.
void StreamHexDumpMasked(const uint8_t* buf, int len, size_t secret_at, size_t secret_len);

// The audio list's sweep (listen and talk viewers): drops those whose peer closed, whose
// connection failed, or that got nothing for more than 20 s (from login when never). Takes
// AudioMutex.
void StreamSweepAudioList(StreamDevice* dev);
// Takes a channel socket out of use (caller holds DeviceMutex and has already cleared or
// replaced the Sock entry): closes it, or, when the device thread owns it, shuts it down and
// leaves the close to that thread.
void StreamRetireSocketLocked(StreamDevice* dev, int ch, int fd);

// Adds a viewer to the slot's live list (live true) or audio list; makes sock blocking with
// 10 s send/receive limits. user: at most 64 characters, never a password. True.
bool StreamServer_LoginAddClient(int sock, const sockaddr_in* peer, const char* user,
                                 StreamDevice* dev, int channel, int live_total, int type,
                                 bool live, uint8_t source = 0, const char* asked_id = nullptr);
// Live fan-out to application viewers (type 1) of channel ch: frame = head + payload.
void StreamSendClient(StreamDevice* dev, const uint8_t* frame, int len, int ch);
// Drops the viewer at pos (release its MP4 writer, close its socket, delete, gUpdateJSON when
// set_update); caller holds the list lock. The next viewer then sits at pos.
void StreamDropClientAt(StreamDevice* dev, list_t* list, unsigned pos, bool set_update = true);
// The stale rule for senders: last send more than 3 s ago and login more than 10 s ago.
bool StreamClientIsStale(const StreamClient* c, time_t now);
// Counts bytes into the viewer's 10-minute window and notes the send time (and the slot's last
// live send when dev is not null).
void StreamClientCountSend(StreamDevice* dev, StreamClient* c, int len, time_t now);
// Total of the 60 live lists' counts (advisory, read without locks).
int StreamLiveTotal(StreamMgr* mgr);
