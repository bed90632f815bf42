// Vehicle alarms and clip-download scheduling of the vehicle link: the event list the client
// application polls (at most 50 entries), the alarm marks and cloud pushes of the bound
// devices, the scheduling of clip and event-range uploads, and the marks of finished uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct BindManager;
struct sqlite3;

constexpr int kEventListMax = 50;
constexpr int kEventQueryMax = 799;       // items per CatchQueryEvent call
constexpr size_t kAppEventItemSize = 656;

// Type-4099 handler (receive thread): queues the event, marks the device, pushes the alarm.
// 0 when the packet is not an event notification.
int BindReq_EventNotify(BindManager* mgr, const uint8_t* pkt, size_t len,
                        const sockaddr_in* from, int sock, int is_vcp);
// Moves up to min(max_items, 799) queued events into out as APP_EventItem records (656 bytes
// each, numbered base + 1, base + 2, ...); out holds max_items * kAppEventItemSize bytes.
// Returns the number of records. Any thread (takes EventListMutex only).
int CatchQueryEvent(BindManager* mgr, uint8_t* out, int max_items, uint64_t base);
// Number of queued events (EventListMutex).
int BindEventCount(BindManager* mgr);
// Scheduling pass of the check cycle (receive thread, no lock held).
void BindChk_AskCover(BindManager* mgr);
// File-list pass of the check cycle (receive thread, no lock held).
void BindChk_GetFileList(BindManager* mgr);
// Asks one pending alarm clip of device id (the oldest-updated row with Download 0, Try <= 3
// and Type 2 or 3); 1 when a clip was asked.
int BindDownloadVideo(BindManager* mgr, const char* id);
// After an upload: the device's events between the two local date-time texts get Download + 1,
// UpdateTime now and Sec = sec. 0 on success, -1 on failure.
int Db_MarkEventDone(sqlite3* db, const char* id, const char* from, const char* to, int sec);
// Forgets the scheduling pass's cached download mode (BindManagerInitTables, tests).
void BindCoverReset();
