// Internals shared by the command service's files (manager, dispatch, registry, queries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "command/app_manager.h"

// ---- output queue (app_output.cpp) --------------------------------------------------------
// Queues one whole reply (bytes already framed) and sends what the kernel takes at once; never
// waits. 1 taken; 0 when the connection failed or the reply would pass the bound (logged once
// with what, the client is closed by the service thread).
int AppConnPut(AppConn* c, const uint8_t* bytes, size_t len, const char* what);
// Service thread, the socket writable: sends what the kernel takes of the queue.
void AppConnFlush(AppConn* c);
// The client is closed (service thread, Quit): the queue is dropped, waits of a streamed reply
// end. Call before shutting the socket down.
void AppConnShut(AppConn* c);
// Service thread, before a WebSocket handshake: true when nothing is queued or streaming and
// the kernel takes bytes now (the handshake then goes out ahead of any reply, without a wait).
// Holds outMutex until AppConnEndDirect, which is called whatever the answer.
bool AppConnBeginDirect(AppConn* c);
void AppConnEndDirect(AppConn* c);
// The close reason of a state other than kAppOutOpen, for the log.
const char* AppOutStateText(uint8_t state);

// A streamed reply of a record-query thread: the blocks of one reply in order, each as it would
// go out with Relay_SendRBack (WebSocket mode: a frame each), gathered into larger pieces and
// queued. The connection's sendMutex is held from the header to the last block; replies queued
// by the service thread meanwhile follow this one whole. A piece waits (on this client's socket
// only) while more than half the bound is queued, at most kAppSendTimeoutSec without progress;
// the other half stays free for the service thread's replies. After a failure the rest of the
// reply is dropped and the client closed; the failure is logged once. Query threads only.
class AppReplySender {
public:
    AppReplySender(AppConn* conn, const char* what);
    ~AppReplySender();
    AppReplySender(const AppReplySender&) = delete;
    AppReplySender& operator=(const AppReplySender&) = delete;
    void Block(const void* data, size_t len);
    bool ok() const { return ok_; }

private:
    void Flush();
    AppConn* conn_;
    const char* what_;
    std::vector<uint8_t> buf_;
    bool ok_ = true;
};

// Header (and payload when len > 0) as one reply: two blocks, or one when one_block is set;
// queued whole with AppConnPut (any thread, never waits).
void AppReply(AppConn* conn, const RelayHead& req, uint32_t code, uint32_t result,
              uint32_t item_size, uint32_t count, const uint8_t* payload, size_t len,
              const char* what, bool one_block = false);
inline void AppReplyOk(AppConn* conn, const RelayHead& req, const char* what)
{
    AppReply(conn, req, kRelayReplyCode, 0, 0, 0, nullptr, 0, what);
}
inline void AppReplyError(AppConn* conn, const RelayHead& req, const char* what)
{
    AppReply(conn, req, kRelayReplyCode, 1, 0, 0, nullptr, 0, what);
}

// ---- request payloads ------------------------------------------------------------------------
// What a request takes of the socket behind its header, known from the header alone: a form of
// `form` bytes the command reads, then `drain` bytes read and discarded (only once the form is
// whole). The bytes of a request the command does not read stay in the socket (they start the
// next header). level: the caller's login (2 administrator, 1 user, 0 refused; codes no command
// uses are not looked up), handed on to the dispatch.
struct AppPayloadPlan {
    uint32_t form = 0;
    uint32_t drain = 0;
    int level = 0;
};
AppPayloadPlan AppPlanPayload(const RelayHead& head);

// Runs the command of one complete request whose payload was assembled (client->payload: the
// form bytes that arrived, as the client sent them; the drain already done).
void AppDispatch(AppMgr* mgr, AppClient* client, const RelayHead& head, const uint8_t mask[4]);

// The caller's rights to one device (administrator, or id a whole entry of the user's list).
bool AppUserHasDevice(const RelayHead& head, const char* id);

// Record queries (record_query.cpp). kind: the command code. Returns 1 when the thread started
// (it answers), 0 when it could not start.
int AppStartQuery(AppMgr* mgr, AppClient* client, const RelayHead& head, uint32_t kind,
                  const uint8_t* form, size_t form_len);

// Device ids compared as the command service does: first 12 characters, or failing that the
// first 8.
bool AppIdMatch(const char* a, const char* b);

// The default event-queue access of AppManagerDefaultServices (the bind manager's list).
int AppTakeBindEvents(AppMgr* mgr, EventItem* out, int max, uint64_t base);
uint64_t AppWaitingBindEvents(AppMgr* mgr);
