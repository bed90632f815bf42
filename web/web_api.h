// The web side of the server: JSON API under /api/v1/, /metrics (Prometheus text format),
// /healthz, served on the stream port (handed over by its text-login chain) and optionally on a
// port of its own.
//
// Wiring: start-up hands WebServerStart one table of what the web side reads (WebServices); no
// other module is called except through it or through the users' login check. Every request
// value is untrusted: it is decoded with bounds, checked against a strict form, bound as an SQL
// value, and never reaches a path or the configuration store.
//
// Sign-in: every /api/v1/ path takes HTTP Basic or the "pzsession" cookie that
// POST /api/v1/signin gives (form or JSON user and password; POST /api/v1/signout ends it).
// A refusal is 401 with a JSON error; the Basic challenge goes only to requests that are not a
// page's script (X-Requested-With) and carry no cookie. "/" is served without sign-in
// ("/?auth=basic" asks the browser's own dialog first). Stream URLs handed out carry a
// short-lived token of the users module, never the password.
//
// Routes of /api/v1/ (GET unless said; {id} a vehicle in the user's device list, else 404):
//   session                          who is signed in and the rights
//   vehicles, vehicles/{id}          registry, binding, position, streaming, viewers
//   vehicles/{id}/track, /events     from=..&to=.. (at most 31 days; events also type=N)
//   vehicles/{id}/daymap             date=YYYY-MM-DD: 1440 minutes (1 video, 2 event, 3 GPS)
//   vehicles/{id}/live               channel=N: video.cgi and ws.cgi URLs
//   vehicles/{id}/playback           start=..&channel=N&speed=1|4&minutes=M: the same for a
//                                    recorded minute (404 when the day map shows no video)
//   vehicles/{id}/export             from=..&to=..&channel=N: 302 to the stream port's MP4
//                                    download of the whole minutes from "from" (at most
//                                    kWebExportMaxMinutes); redirect=0 answers the URL as JSON
//   POST signin, POST signout        see above
// Times are local, "YYYY-MM-DD HH:MM:SS" or with "T".
//
// Settings (package "protocol", section "web"):
//   key                    type  default  range      meaning
//   "protocol.web.enable"  int   1        0..1       0: the stream port refuses these paths
//   "protocol.web.port"    int   0        0..65535   also listen on this port (0: none)
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>

#include "web/web_http.h"

struct BindManager;
struct StreamMgr;
struct sqlite3;

struct WebServices {
    BindManager* bind = nullptr;   // bound vehicles (BindMutex); null: none bound
    StreamMgr* stream = nullptr;   // device slots and viewers; null: none
    sqlite3* db = nullptr;         // GPS/event database; null: track and events answer 503
    // Liveness of the supervision's checks; null counts as alive.
    bool (*alive)() = nullptr;
    // Login check (CheckUserGetList of the users module); 1 administrator, else 0 with the
    // device list in out (1024 bytes) for a user, "" for no match.
    int (*checkUser)(char* out, const char* user, const char* password) = nullptr;
    // Recorded minutes of a vehicle on a local date: minutes[h * 60 + m] = 1 continuous,
    // 2 event, 3 GPS only, 0 nothing (the command service's day map). False when it cannot be
    // read. Null: the day map answers 503.
    bool (*dayMap)(const char* id, int year, int month, int day, uint8_t minutes[1440]) = nullptr;
    // Receivers of the running playback sessions. Null: not exported.
    int (*playbackViewers)() = nullptr;
    // Connected clients of the command service. Null: not exported.
    int (*commandClients)() = nullptr;
};

// The range download of /api/v1/vehicles/{id}/export: whole minutes from its start, as the
// stream port's download takes them.
constexpr int kWebExportMaxMinutes = 5;

struct WebResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::string extraHeaders;  // whole lines, each ending in "\r\n"
};

// Answers one parsed request (routes "/healthz", "/metrics", "/api/v1/..."). Any thread.
void WebHandleRequest(const WebServices& s, const WebRequest& req, WebResponse* out);
// The HTTP response head for r and its body length.
std::string WebResponseHead(const WebResponse& r, bool keep_alive);
// True when the request line at text names one of the web side's paths ("/", "/api/v1/...",
// "/metrics", "/healthz", "/favicon.ico").
bool WebIsWebRequest(const char* text, size_t len);

// The console page served at "/" (web_console.cpp): static text of *len bytes.
const char* WebConsolePage(size_t* len);

// ---- the server thread (web_server.cpp) -----------------------------------------------------
constexpr int kWebMaxConnections = 32;      // open connections; the oldest idle one goes first
constexpr int kWebHandOverQueue = 16;       // sockets from the stream port waiting for the thread
constexpr int kWebIdleTimeoutMs = 5000;     // a connection with no complete request is closed
constexpr size_t kWebOutMaxBytes = 4 << 20; // one response at most

// Starts the web thread with the services (kept). port > 0: also listens on 127.0.0.1..any
// address at that port; port 0 reads "protocol.web.port"; port -1 picks a free port (tests).
// True when the thread runs.
bool WebServerStart(const WebServices& services, int port);
void WebServerStop();
// The port of the web side's own listener (0 when none).
int WebServerPort();
// The stream port's hand-over (a StreamLoginFn): buf holds the request text read so far,
// NUL-terminated. False when the request is not the web side's (or the web side is switched
// off); true when the socket was taken (it then belongs to the web thread, or was closed).
bool StreamServer_WebLogin(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr);
