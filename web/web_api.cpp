// Routes and answers of the web side (see web_api.h): /healthz, /metrics, /api/v1/.
//
// Threads: the web thread (web_server.cpp) calls WebHandleRequest; nothing here keeps state
// between requests except the cached GPS row count (an atomic pair, any thread).
// Locks: the bound-vehicle table is copied under BindMutex and released before any slot lock
// is taken (a slot's DeviceMutex for its id and sockets, its ClientMutex for its viewers), so
// the lock order of the stream side holds. No lock is held while JSON is built or SQL runs.
// Sign-in: HTTP Basic on the request, or the session cookie of a sign-in (web_session.h); both
// are checked with the users' login check on every request.
// Not done here: writes of any kind to the registry or the configuration store.
#include "web/web_api.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/media_buffer.h"
#include "foundation/mutex.h"
#include "foundation/platform.h"
#include "netsvc/users.h"
#include "storage/bkt_rec.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"
#include "stream/record_writer.h"
#include "stream/stream_status.h"
#include "vcp/bind_manager.h"
#include "web/web_session.h"

using nlohmann::json;

namespace {

// ReadRange's error message spells this limit out as "31 days", so a change here needs the text
// changed too.
constexpr int kMaxRangeDays = 31;
// TrackOrEvents asks the database for one row more than this and the next limit, which is how it
// learns that a result was cut.
constexpr int kMaxTrackRows = 20000;
constexpr int kMaxEventRows = 5000;
constexpr int kGpsCountCacheMs = 30000;
// 1 << 24 is 16777216. NewStreamId adds a random offset to it, so the ids it hands out start
// there.
constexpr int kWebStreamIdBase = 1 << 24;
constexpr int kWebPlaybackMinutesDefault = 60;
// The refusal text in Playback names this bound as a literal ("1 to 60"), so the two must be
// changed together.
constexpr int kWebPlaybackMinutesMax = 60;
// The trailing CRLF is part of the value: WebResponseHead copies extraHeaders into the head as
// they stand, so each header line has to bring its own line end.
constexpr const char* kRealm = "WWW-Authenticate: Basic realm=\"pzapp\", charset=\"UTF-8\"\r\n";

// Gives the phrase for the status line that WebResponseHead writes. A status without a case here
// still yields a well-formed line, with the plain phrase "Error"; a new status used by a handler
// should get its own case.
const char* ReasonText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// Sets status, type and body but leaves extraHeaders alone, so callers add Allow or
// WWW-Authenticate separately. The message goes through the JSON library, which escapes it. A bad
// channel gives {"error":{"code":"bad_channel","message":"channel is 1 to 8"}}.
void Error(WebResponse* out, int status, const char* code, const std::string& message)
{
    out->status = status;
    out->contentType = "application/json";
    out->body = json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// Device ids as the vehicles use them: 8 to 12 letters, digits, "-" or "_".
bool ValidDeviceId(const std::string& id)
{
    // Lengths 1 to 12 pass. Together with the character set below, this keeps dots, spaces, "&"
    // and "/" out of an id, which matters because ids are pasted unescaped into "car.<id>.<field>"
    // configuration keys and into stream URLs.
    if (id.size() < 1 || id.size() > 12) {
        return false;
    }
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS" or with "T"; local time. Written back canonical (the stored form).
bool ParseLocalTime(const std::string& text, time_t* t, std::string* canonical)
{
    // The eighth conversion, tail, is there to fail: exactly 7 results mean that nothing follows
    // the seconds. The fixed length of 19 is what lets the loop below address digits by position.
    int y, mo, d, h, mi, s;
    char sep;
    char tail;
    if (text.size() != 19 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &y, &mo, &d, &sep, &h, &mi, &s,
                    &tail) != 7 ||
        (sep != ' ' && sep != 'T')) {
        return false;
    }
    // sscanf's %d also takes signs and leading blanks, so "2024-+3-05 10:00:00" would get through
    // it. Requiring a digit at each of the 14 number positions closes that gap, and it also rules
    // out negative values, which is why the hour, minute and second tests below have upper bounds
    // only.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    if (y < 1970 || y > 2100 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        s > 59) {
        return false;
    }
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    // A negative tm_isdst makes mktime work out from the time zone rules whether summer time
    // applies. A fixed 0 would shift summer times by an hour.
    tmv.tm_isdst = -1;
    time_t v = mktime(&tmv);
    // mktime normalises impossible dates instead of refusing them: 2023-02-31 turns into 3 March,
    // so tm_mday comes back as 3 instead of 31 and the text is refused.
    if (v == time_t(-1) || tmv.tm_mday != d) {
        return false;  // 31 February and the like
    }
    // Zero-padded and with a space even when the input had "T". The SQL in TrackOrEvents compares
    // times as text, which follows time order only while both sides have this same fixed-width
    // form.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    *t = v;
    *canonical = buf;
    return true;
}

// ---- who asks and what they may see -----------------------------------------------------------
struct Rights {
    std::string user;
    bool admin = false;
    // Has consults this set just for users who are not admin; for an admin its content makes no
    // difference to the answer.
    std::set<std::string> devices;
    bool Has(const std::string& id) const { return admin || devices.count(id) != 0; }
};

// Splits at blanks only. Leading, trailing and repeated blanks produce no empty entries, so " A1
// B2 " gives "A1" and "B2", and an empty text gives an empty vector. The text must be a
// NUL-terminated string, not null.
std::vector<std::string> SplitWords(const char* text)
{
    std::vector<std::string> out;
    const char* p = text;
    while (*p != 0) {
        while (*p == ' ') {
            ++p;
        }
        const char* b = p;
        while (*p != 0 && *p != ' ') {
            ++p;
        }
        if (p > b) {
            out.emplace_back(b, size_t(p - b));
        }
    }
    return out;
}

// The users' login check on a pair; false when it gives no rights.
bool CheckPair(const WebServices& s, const std::string& user, const std::string& password,
               Rights* r)
{
    // Names and passwords of 1 to 31 characters go on to the login check. Anything else, or a
    // service table without a check function, counts as a failed sign-in.
    if (user.empty() || user.size() > 31 || password.empty() || password.size() > 31 ||
        s.checkUser == nullptr) {
        return false;
    }
    char list[1024] = "";
    int admin = s.checkUser(list, user.c_str(), password.c_str());
    // The buffer is filled through a bare pointer. The forced final NUL bounds what the test below
    // and SplitWords can read.
    list[sizeof list - 1] = 0;
    if (admin != 1 && list[0] == 0) {
        // A failed pair and a user without any vehicle look the same to the login check; both
        // may see nothing.
        return false;
    }
    // The caller's Rights are written only from here on, after the pair has passed, so a refused
    // pair leaves them as they were. Clearing the set first keeps vehicles of an earlier use from
    // being mixed in.
    r->user = user;
    r->admin = admin == 1;
    r->devices.clear();
    for (std::string& id : SplitWords(list)) {
        r->devices.insert(std::move(id));
    }
    return true;
}

// A refused sign-in. The browser's own Basic dialog is asked for only by requests that are
// neither a page's script (X-Requested-With) nor carry a cookie: the console shows its own form.
void Unauthorized(const WebRequest& req, const char* message, WebResponse* out)
{
    Error(out, 401, "unauthorized", message);
    if (!req.fromScript && !req.hasCookie) {
        out->extraHeaders = kRealm;
    }
}

// False (answer filled) when the request carries no valid sign-in: HTTP Basic, or the session
// cookie. Either pair is checked again here, so rights are always the current ones.
bool SignIn(const WebServices& s, const WebRequest& req, Rights* r, WebResponse* out)
{
    std::string user, password;
    // An Authorization header with Basic credentials decides the outcome alone: if its pair fails,
    // the request is refused even when it also carries a good session cookie. The cookie is looked
    // at just when no Basic pair could be read.
    if (WebBasicCredentials(req.authorization, &user, &password)) {
        if (CheckPair(s, user, password, r)) {
            return true;
        }
        Unauthorized(req, "wrong user name or password", out);
        return false;
    }
    if (!req.session.empty() && WebSessionFind(req.session, &user, &password)) {
        // The session hands back the pair it was made with, and that pair goes through the login
        // check again. A changed password or withdrawn vehicles therefore take effect on the next
        // request, without waiting for the session to run out.
        bool ok = CheckPair(s, user, password, r);
        // The wipe stands between the check and the branch so that the success and the failure
        // path both leave no password in this string.
        explicit_bzero(password.data(), password.size());
        if (ok) {
            return true;
        }
        WebSessionDrop(req.session);  // the pair no longer holds: the session ends
        Unauthorized(req, "the sign-in is no longer valid", out);
        return false;
    }
    Unauthorized(req, req.session.empty() ? "sign in first" : "the session has ended", out);
    return false;
}

// Builds one complete header line including its CRLF, ready for extraHeaders. HttpOnly hides the
// cookie from page scripts and SameSite=Strict keeps browsers from sending it with requests
// started by other sites. With clear set, Max-Age=0 makes the browser delete it; Path must be the
// same in both cases, or the deletion would miss the stored cookie.
std::string SessionCookie(const std::string& token, bool clear)
{
    std::string c = "Set-Cookie: ";
    c += kWebSessionCookie;
    c += '=';
    c += token;
    c += "; Path=/; HttpOnly; SameSite=Strict";
    if (clear) {
        c += "; Max-Age=0";
    }
    c += "\r\n";
    return c;
}

// POST /api/v1/signin with user and password as a form or as JSON.
void SignInForm(const WebServices& s, const WebRequest& req, WebResponse* out)
{
    // Reads the pair from the body, checks it with CheckPair, creates a session and returns its
    // token in a cookie. Each exit after the pair has been checked wipes the local password first.
    std::string user, password;
    bool parsed = false;
    if (req.contentType == "application/json") {
        // The false argument turns parse exceptions off: malformed JSON comes back as a discarded
        // value and ends in the 400 below. The type tests that follow are needed too, since
        // get<std::string>() throws on a number or null.
        json j = json::parse(req.body, nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.contains("user") && j["user"].is_string() &&
            j.contains("password") && j["password"].is_string()) {
            user = j["user"].get<std::string>();
            password = j["password"].get<std::string>();
            parsed = true;
        }
    } else if (req.contentType.empty() || req.contentType == "application/x-www-form-urlencoded") {
        parsed = WebFormGet(req.body, "user", &user, 64) == WebQuery::kOk &&
                 WebFormGet(req.body, "password", &password, 64) == WebQuery::kOk;
    } else {
        Error(out, 415, "media_type", "send a form or JSON");
        return;
    }
    if (!parsed || user.empty() || password.empty()) {
        Error(out, 400, "bad_sign_in", "user and password are required");
        return;
    }
    Rights r;
    bool ok = CheckPair(s, user, password, &r);
    if (!ok) {
        explicit_bzero(password.data(), password.size());
        Error(out, 401, "unauthorized", "wrong user name or password");
        return;
    }
    std::string token;
    bool made = WebSessionCreate(user, password, &token);
    // Wiped before looking at made, so a failed creation does not leave it behind either. From
    // here the pair lives on in the session, where SignIn fetches it with WebSessionFind.
    explicit_bzero(password.data(), password.size());
    if (!made) {
        Error(out, 503, "session", "no session could be made");
        return;
    }
    // Done after the new session exists: if creation fails, the browser still has its old session.
    if (!req.session.empty()) {
        WebSessionDrop(req.session);  // a new sign-in replaces the browser's old session
    }
    json j{{"user", r.user}, {"admin", r.admin}};
    // "devices" has two forms that a client must tell apart: the string "all" for an admin, an
    // array of ids for everyone else. The session resource in Api answers in the same form.
    j["devices"] = r.admin ? json("all") : json(r.devices);
    out->body = j.dump();
    out->extraHeaders = SessionCookie(token, false);
}

// Needs no valid sign-in. A request without a session, or with one that has ended, gets the same
// answer and the same deleting cookie, so signing out twice does no harm.
void SignOut(const WebRequest& req, WebResponse* out)
{
    if (!req.session.empty()) {
        WebSessionDrop(req.session);
    }
    out->body = json{{"signedOut", true}}.dump();
    out->extraHeaders = SessionCookie("", true);
}

// ---- vehicles ---------------------------------------------------------------------------------
struct VehicleView {
    std::string id;
    bool bound = false;
    // Stays 0 for a vehicle that is registered but not in the bound table; VehicleJson turns that
    // into null.
    time_t lastSeen = 0;
    // Tenths of a volt as in the heartbeat: 128 is shown as 12.8.
    int voltageTenths = 0;
    std::string gps;
    int liveChannels = 0;
    int viewers = 0;
};

// Reads one "car.<id>.<field>" setting as text, with def passed as the fallback. The longest key
// built here, from a 12-character id and "recenable", has 26 characters, well inside the 64-byte
// key buffer.
std::string RegistryText(const std::string& id, const char* field, const char* def)
{
    char key[64];
    std::snprintf(key, sizeof key, "car.%s.%s", id.c_str(), field);
    char buf[128] = "";
    LIB_uci_get_str(key, buf, sizeof buf, def);
    return buf;
}

int RegistryInt(const std::string& id, const char* field, int def)
{
    char key[64];
    std::snprintf(key, sizeof key, "car.%s.%s", id.c_str(), field);
    int v = def;
    LIB_uci_get_int(key, &v, def);
    return v;
}

// Merges three sources by vehicle id. The registry and the bound table each create entries, so a
// vehicle appears if it is in either; the stream slots just add counts to entries that exist.
// Since std::map keeps its keys sorted, the API lists vehicles in id order.
std::map<std::string, VehicleView> CollectVehicles(const WebServices& s)
{
    std::map<std::string, VehicleView> all;
    char reg[1024] = "";
    LIB_uci_get_list("car.reg.id", reg, sizeof reg);
    for (std::string& id : SplitWords(reg)) {
        if (ValidDeviceId(id)) {
            all[id].id = id;
        }
    }
    if (s.bind != nullptr) {
        // Held for this block only, while the fields are copied into the map. The BindDevice
        // pointers belong to the list and must not be used once the lock is gone.
        OsaLock lock(&s.bind->BindMutex);
        for (unsigned i = 0; i < s.bind->deviceList.count; ++i) {
            auto* d = static_cast<BindDevice*>(list_get_at(&s.bind->deviceList, i));
            if (d == nullptr) {
                continue;
            }
            // The id is a fixed array, so the length is capped at 12 characters instead of relying
            // on a NUL. Records whose id is empty or has other characters are skipped by the test
            // that follows.
            std::string id(d->beat.id, strnlen(d->beat.id, 12));
            if (!ValidDeviceId(id)) {
                continue;
            }
            // operator[] finds the registry's entry or makes a new one, so a vehicle that sends
            // heartbeats without being registered is listed as well.
            VehicleView& v = all[id];
            v.id = id;
            v.bound = true;
            v.lastSeen = d->lastSeen;
            v.voltageTenths = d->beat.voltage;
            v.gps.assign(d->beat.gps, strnlen(d->beat.gps, sizeof d->beat.gps - 1));
        }
    }
    if (s.stream != nullptr) {
        for (int i = 0; i < kStreamSlotCount; ++i) {
            StreamDevice* dev = s.stream->slots[i];
            if (dev == nullptr) {
                continue;
            }
            std::string id;
            int live = 0;
            {
                // The inner block ends this lock before ClientMutex is taken further down, so the
                // two slot locks are not held together.
                OsaLock lock(&dev->DeviceMutex);
                id.assign(dev->id, strnlen(dev->id, 12));
                // Counts open sockets at indexes 1 to kStreamSockCount - 2; the first and the last
                // entry of Sock are left out. Metrics uses the same bounds, and the two should
                // stay alike.
                for (int c = 1; c < kStreamSockCount - 1; ++c) {
                    live += dev->Sock[c] != 0 ? 1 : 0;
                }
            }
            // A slot whose vehicle is neither registered nor bound is passed over, not added: a
            // stream alone does not make a vehicle appear in the list.
            auto it = all.find(id);
            if (id.empty() || it == all.end()) {
                continue;
            }
            int viewers;
            {
                OsaLock lock(&dev->ClientMutex);
                viewers = int(dev->clientList.count);
            }
            // Added, not assigned, so that several slots with the same id are summed.
            it->second.liveChannels += live;
            it->second.viewers += viewers;
        }
    }
    return all;
}

// Joins the collected view with the registry's settings for the same id. Values that are not known
// are written as null, not 0, so a client can tell "no heartbeat" or "no position" from a real
// zero. It reads the configuration, so it is called after CollectVehicles has released its locks.
json VehicleJson(const VehicleView& v)
{
    json j;
    j["id"] = v.id;
    j["name"] = RegistryText(v.id, "vehicleid", v.id.c_str());
    j["driver"] = RegistryText(v.id, "driver", "Unknown");
    int ch = RegistryInt(v.id, "channel", 1);
    // A channel count outside 1 to 8 is reported as 1, which keeps the number within what
    // ReadChannel accepts.
    j["channels"] = ch >= 1 && ch <= 8 ? ch : 1;
    j["recording"] = RegistryInt(v.id, "recenable", 0) != 0;
    j["bound"] = v.bound;
    j["lastHeartbeat"] = v.lastSeen > 0 ? json(int64_t(v.lastSeen)) : json(nullptr);
    j["voltage"] = v.bound ? json(v.voltageTenths / 10.0) : json(nullptr);
    double lat = 0, lon = 0, speed = 0, course = 0;
    // Position and speed are given only when the sentence decodes with result 1. An empty text, as
    // for an unbound vehicle, skips the decoder and gives null for both.
    if (!v.gps.empty() && gprmc_decode(v.gps.c_str(), &lat, &lon, &speed, &course) == 1) {
        j["position"] = {{"lat", lat}, {"lon", lon}, {"course", course}};
        j["speed"] = speed;
    } else {
        j["position"] = nullptr;
        j["speed"] = nullptr;
    }
    j["streamingChannels"] = v.liveChannels;
    j["viewers"] = v.viewers;
    return j;
}

// ---- ranges from the query ----------------------------------------------------------------------
struct Range {
    // Canonical texts from ParseLocalTime, not the raw query values, because they are bound into
    // SQL and echoed in the answer.
    std::string from, to;
};

bool ReadRange(const WebRequest& req, Range* r, WebResponse* out)
{
    std::string f, t;
    time_t tf = 0, tt = 0;
    if (WebQueryGet(req.query, "from", &f, 32) != WebQuery::kOk ||
        WebQueryGet(req.query, "to", &t, 32) != WebQuery::kOk) {
        Error(out, 400, "bad_range", "from and to are required (YYYY-MM-DD HH:MM:SS)");
        return false;
    }
    if (!ParseLocalTime(f, &tf, &r->from) || !ParseLocalTime(t, &tt, &r->to)) {
        Error(out, 400, "bad_time", "times take the form YYYY-MM-DD HH:MM:SS");
        return false;
    }
    // Both ends belong to the range, so from equal to to is allowed. The limit is 31 * 86400 =
    // 2678400 seconds: that exact difference passes and one second more is refused.
    if (tt < tf || tt - tf > time_t(kMaxRangeDays) * 86400) {
        Error(out, 400, "bad_range", "to must follow from, at most 31 days later");
        return false;
    }
    return true;
}

// Carried through the query's void* argument to RowCallback. It does not own rows; the array must
// outlive the query call.
struct RowsArg {
    json* rows;
    int kind;  // 0 track, 1 events
};

// Maps SQL NULL and text without a number to 0. Infinity and NaN become 0 as well, because JSON
// has no form for them and the library would write null where clients expect a number.
double NumberOr0(const char* v)
{
    if (v == nullptr) {
        return 0;
    }
    double d = std::strtod(v, nullptr);
    return std::isfinite(d) ? d : 0;
}

// Turns one result row into one JSON object. The column positions have to match the two SELECT
// lists in TrackOrEvents, so a column added or moved there must be followed here. Returning 0 lets
// the query go on, as in a sqlite3_exec callback.
int RowCallback(void* arg, int ncol, char** values, char**)
{
    auto* a = static_cast<RowsArg*>(arg);
    if (a->kind == 0 && ncol >= 5) {
        a->rows->push_back({{"time", values[0] ? values[0] : ""},
                            {"lat", NumberOr0(values[1])},
                            {"lon", NumberOr0(values[2])},
                            {"speed", NumberOr0(values[3])},
                            {"course", NumberOr0(values[4])}});
    } else if (a->kind == 1 && ncol >= 4) {
        a->rows->push_back({{"id", int64_t(NumberOr0(values[0]))},
                            {"type", int(NumberOr0(values[1]))},
                            {"time", values[2] ? values[2] : ""},
                            {"downloaded", int(NumberOr0(values[3])) != 0}});
    }
    return 0;
}

void TrackOrEvents(const WebServices& s, const WebRequest& req, const std::string& id, bool events,
                   WebResponse* out)
{
    Range r;
    if (!ReadRange(req, &r, out)) {
        return;
    }
    // -1 means "no filter": the events query tests ?5 < 0 and then accepts each type. A user
    // cannot send it, since a minus sign fails the digits-only check.
    int64_t type = -1;
    if (events) {
        std::string tv;
        WebQuery q = WebQueryGet(req.query, "type", &tv, 8);
        // Three cases: a malformed value is refused, an absent one falls through and leaves type
        // at -1, and a present one has to be digits, which std::stoll below relies on because it
        // throws on text without a number.
        if (q == WebQuery::kBad ||
            (q == WebQuery::kOk &&
             (tv.empty() || tv.find_first_not_of("0123456789") != std::string::npos))) {
            Error(out, 400, "bad_type", "type is a decimal event type");
            return;
        }
        if (q == WebQuery::kOk) {
            type = std::stoll(tv);
        }
    }
    if (s.db == nullptr) {
        Error(out, 503, "no_database", "the GPS and event database is not open");
        return;
    }
    // Made as an array from the start, so a range without rows is answered as [] and not null.
    json rows = json::array();
    RowsArg arg{&rows, events ? 1 : 0};
    int limit = events ? kMaxEventRows : kMaxTrackRows;
    // The values are bound as ?1 to ?5 and never pasted into the SQL text. The entries point into
    // id and r, so those strings must stay unchanged until the query returns. The fourth entry is
    // the row limit plus one.
    LIB_Value v[5] = {{LIB_Value::kText, 0, id.c_str(), 0},
                      {LIB_Value::kText, 0, r.from.c_str(), 0},
                      {LIB_Value::kText, 0, r.to.c_str(), 0},
                      {LIB_Value::kInt, limit + 1, nullptr, 0},
                      {LIB_Value::kInt, type, nullptr, 0}};
    int rc;
    if (events) {
        rc = LIB_queryBound(s.db,
                            "SELECT ID, Type, EventTime, Download FROM Events WHERE DeviceID = ?1"
                            " AND EventTime >= ?2 AND EventTime <= ?3 AND (?5 < 0 OR Type = ?5)"
                            " ORDER BY EventTime, ID LIMIT ?4",
                            v, 5, RowCallback, &arg);
    } else {
        // Binds four of the five values, as this statement has no ?5. That is why the event type
        // has to stay last in the array.
        rc = LIB_queryBound(s.db,
                            "SELECT UpdateTime, Latitude, Longitude, Speed, Course FROM"
                            " GPSLocations WHERE DeviceID = ?1 AND UpdateTime >= ?2 AND"
                            " UpdateTime <= ?3 ORDER BY UpdateTime, ID LIMIT ?4",
                            v, 4, RowCallback, &arg);
    }
    if (rc != 0) {
        Error(out, 503, "database", "the query failed");
        return;
    }
    // With the track limit of 20000 the query may return 20001 rows. If it does, more data exists
    // than is shown: the extra row is removed and truncated tells the client to ask for a shorter
    // range. Exactly 20000 rows are complete.
    bool truncated = int(rows.size()) > limit;
    if (truncated) {
        rows.erase(rows.size() - 1);
    }
    json j{{"id", id}, {"from", r.from}, {"to", r.to}, {"truncated", truncated}};
    // The array is named "events" or "points" after the resource; the other members are the same
    // for both.
    j[events ? "events" : "points"] = std::move(rows);
    out->body = j.dump();
}

void DayMap(const WebServices& s, const WebRequest& req, const std::string& id, WebResponse* out)
{
    std::string date;
    time_t t = 0;
    std::string canonical;
    // Appending midnight lets ParseLocalTime check the calendar too, so 2023-02-30 is refused. The
    // length test comes first and makes the offsets used further down valid.
    if (WebQueryGet(req.query, "date", &date, 16) != WebQuery::kOk || date.size() != 10 ||
        !ParseLocalTime(date + " 00:00:00", &t, &canonical)) {
        Error(out, 400, "bad_date", "date takes the form YYYY-MM-DD");
        return;
    }
    if (s.dayMap == nullptr) {
        Error(out, 503, "no_day_map", "the day map is not available");
        return;
    }
    // One entry per minute of the local day, indexed by hour * 60 + minute, so entry 615 is 10:15.
    // The codes go to the client unchanged; Recorded counts 1 and 2 as video.
    uint8_t minutes[1440] = {};
    // atoi stops at the first character that is not a digit, so the three offsets pick out the
    // fields: "2024-03-09" gives 2024, 3 and 9.
    int y = std::atoi(date.c_str());
    int mo = std::atoi(date.c_str() + 5);
    int d = std::atoi(date.c_str() + 8);
    if (!s.dayMap(id.c_str(), y, mo, d, minutes)) {
        Error(out, 503, "day_map", "the day map could not be read");
        return;
    }
    json m = json::array();
    for (uint8_t v : minutes) {
        m.push_back(int(v));
    }
    out->body = json{{"id", id}, {"date", date}, {"minutes", std::move(m)}}.dump();
}

// channel=1..8 (default 1); false with the answer filled otherwise.
bool ReadChannel(const WebRequest& req, int* ch, WebResponse* out)
{
    std::string ch_text;
    WebQuery q = WebQueryGet(req.query, "channel", &ch_text, 2);
    *ch = 1;
    // An absent channel is neither kBad nor kOk and keeps the default of 1. A channel that is
    // present but empty is refused by the size test.
    if (q == WebQuery::kBad || (q == WebQuery::kOk && (ch_text.size() != 1 || ch_text[0] < '1' ||
                                                       ch_text[0] > '8'))) {
        Error(out, 400, "bad_channel", "channel is 1 to 8");
        return false;
    }
    if (q == WebQuery::kOk) {
        *ch = ch_text[0] - '0';
    }
    return true;
}

// The start of a stream URL's query for the user: device, user and a short-lived token in the
// password field (UserTokenIssue), never the password. False with the answer filled.
bool StreamQuery(const Rights& rights, const std::string& id, int ch, std::string* query,
                 WebResponse* out)
{
    // The stream URLs take their values undecoded up to the next "&" or space.
    if (rights.user.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789._-") != std::string::npos) {
        Error(out, 409, "user_name", "this user name cannot sign stream URLs");
        return false;
    }
    // The token is issued for the device list of this request, joined with blanks as in the login
    // check's own list. The admin flag is passed separately.
    std::string devices;
    for (const std::string& d : rights.devices) {
        if (!devices.empty()) {
            devices.push_back(' ');
        }
        devices += d;
    }
    // One byte more than the token length, for the terminating NUL that append(token) depends on.
    char token[kUserTokenLen + 1];
    if (!UserTokenIssue(rights.user.c_str(), rights.admin, devices.c_str(), token)) {
        Error(out, 503, "token", "no token could be made");
        return false;
    }
    // Nothing is escaped here, so each part has to fit a URL as it is: the id passed ValidDeviceId
    // in Api, the user name passed the check above, and ch is a number from 1 to 8. Playback and
    // Export append further parameters to this text.
    query->assign("deviceid=");
    query->append(id);
    query->append("&user=");
    query->append(rights.user);
    query->append("&password=");
    query->append(token);
    query->append("&channel=");
    query->append(std::to_string(ch));
    return true;
}

// The live URLs of a channel for the console's video elements.
void Live(const WebRequest& req, const Rights& rights, const std::string& id, WebResponse* out)
{
    int ch = 1;
    std::string query;
    // Both helpers fill the answer when they fail, and || stops at the first failure, so out holds
    // exactly one error and the caller just returns.
    if (!ReadChannel(req, &ch, out) || !StreamQuery(rights, id, ch, &query, out)) {
        return;
    }
    // Both URLs carry the same token. "expires" tells the client when it has to ask for new ones.
    out->body = json{{"id", id},
                     {"channel", ch},
                     {"mp4", "/video.cgi?" + query},
                     {"ws", "/ws.cgi?" + query},
                     {"expires", int64_t(ClockNow()) + kUserTokenTtlSec}}
                    .dump();
}

// A playback's client id: random, far above the stream port's own counters (which start at
// 1000), so that one console's playback never joins or moves another's.
int NewStreamId()
{
    uint32_t v = 0;
    // If the system gives no random bytes, the microsecond clock takes their place: the ids still
    // differ from moment to moment, but are no longer unpredictable.
    if (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) {
        v = uint32_t(MonotonicUs());
    }
    // The remainder lies between 0 and 2130706430, so the result runs from 16777216 to 2147483646
    // and cannot overflow an int.
    return kWebStreamIdBase + int(v % uint32_t(INT32_MAX - kWebStreamIdBase));
}

// The date text of a playback URL: "YYYY-MM-DD+HH:MM:SS" (the URL cannot carry the space).
std::string UrlTime(const std::string& canonical)
{
    // Needs the 19-character text of ParseLocalTime, where index 10 is the separator: "2024-03-09
    // 10:15:00" becomes "2024-03-09+10:15:00".
    std::string t = canonical;
    t[10] = '+';
    return t;
}

// A time of the query in the form of ParseLocalTime; false with the answer filled.
bool ReadTime(const WebRequest& req, const char* key, time_t* t, std::string* canonical,
              WebResponse* out)
{
    std::string v;
    WebQuery q = WebQueryGet(req.query, key, &v, 32);
    if (q != WebQuery::kOk || !ParseLocalTime(v, t, canonical)) {
        Error(out, 400, "bad_time", std::string(key) + " takes the form YYYY-MM-DD HH:MM:SS");
        return false;
    }
    return true;
}

// Whether the day map shows video at the minute of t (true when no day map is wired).
bool Recorded(const WebServices& s, const std::string& id, time_t t)
{
    // This look-up exists to refuse early with a clear answer. Without a day map it must not block
    // playback, so it answers true.
    if (s.dayMap == nullptr) {
        return true;
    }
    // Local time again, matching the mktime in ParseLocalTime; UTC here would look at the wrong
    // minute, or the wrong day.
    struct tm tmv {};
    localtime_r(&t, &tmv);
    uint8_t minutes[1440] = {};
    if (!s.dayMap(id.c_str(), tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, minutes)) {
        return true;  // unreadable: let the stream port's own look-up decide
    }
    // 10:15 gives 10 * 60 + 15 = 615, and the last index possible is 1439. One minute of the whole
    // vehicle is tested, not the chosen channel and not the rest of the range.
    uint8_t v = minutes[tmv.tm_hour * 60 + tmv.tm_min];
    return v == 1 || v == 2;
}

// Playback of a recording from a start time at speed 1 or 4.
void Playback(const WebServices& s, const WebRequest& req, const Rights& rights,
              const std::string& id, WebResponse* out)
{
    // Checks run from cheap to costly: parameters first, then the clock, then the day map, and the
    // token last. A request that is refused on the way gets no token.
    int ch = 1;
    time_t start = 0;
    std::string canonical;
    if (!ReadChannel(req, &ch, out) || !ReadTime(req, "start", &start, &canonical, out)) {
        return;
    }
    std::string v;
    WebQuery q = WebQueryGet(req.query, "speed", &v, 2);
    int speed = 1;
    if (q == WebQuery::kBad || (q == WebQuery::kOk && v != "1" && v != "4")) {
        Error(out, 400, "bad_speed", "speed is 1 or 4");
        return;
    }
    if (q == WebQuery::kOk) {
        // The value is exactly "1" or "4" at this point, so its first character is the whole
        // number.
        speed = v[0] - '0';
    }
    int minutes = kWebPlaybackMinutesDefault;
    q = WebQueryGet(req.query, "minutes", &v, 3);
    if (q == WebQuery::kBad ||
        (q == WebQuery::kOk &&
         (v.empty() || v.find_first_not_of("0123456789") != std::string::npos ||
          std::atoi(v.c_str()) < 1 || std::atoi(v.c_str()) > kWebPlaybackMinutesMax))) {
        Error(out, 400, "bad_minutes", "minutes is 1 to 60");
        return;
    }
    if (q == WebQuery::kOk) {
        minutes = std::atoi(v.c_str());
    }
    // A start up to 60 seconds ahead of the server's clock is let through; Export allows no such
    // margin.
    if (start > ClockNow() + 60) {
        Error(out, 400, "bad_time", "start lies in the future");
        return;
    }
    if (!Recorded(s, id, start)) {
        Error(out, 404, "not_recorded", "nothing recorded at that minute");
        return;
    }
    std::string query;
    if (!StreamQuery(rights, id, ch, &query, out)) {
        return;
    }
    int stream_id = NewStreamId();
    // The length in minutes is not part of the stream URL. It goes back in the JSON answer only,
    // so keeping to it is up to the client.
    query += "&spbtime=" + UrlTime(canonical) + "&speed=" + std::to_string(speed) +
             "&streamId=" + std::to_string(stream_id);
    out->body = json{{"id", id},
                     {"channel", ch},
                     {"start", canonical},
                     {"speed", speed},
                     {"minutes", minutes},
                     {"streamId", stream_id},
                     {"mp4", "/video.cgi?" + query},
                     {"ws", "/ws.cgi?" + query},
                     {"expires", int64_t(ClockNow()) + kUserTokenTtlSec}}
                    .dump();
}

// The MP4 download of a range: the stream port's range download (speed -1), which takes whole
// minutes from its start, at most kWebExportMaxMinutes. Answers 302 to the tokenized download
// URL (a browser follows it with its cookie-less request), or 200 with the URL as JSON when
// the query says redirect=0.
void Export(const WebServices& s, const WebRequest& req, const Rights& rights,
            const std::string& id, WebResponse* out)
{
    int ch = 1;
    time_t from = 0, to = 0;
    std::string cf, ct;
    if (!ReadChannel(req, &ch, out) || !ReadTime(req, "from", &from, &cf, out) ||
        !ReadTime(req, "to", &to, &ct, out)) {
        return;
    }
    // Unlike ReadRange, an empty range is refused here, since a download needs at least one
    // minute. The message names the limit as "5 minutes" and has to follow kWebExportMaxMinutes.
    if (to <= from || to - from > time_t(kWebExportMaxMinutes) * 60) {
        Error(out, 400, "bad_range", "to must follow from, at most 5 minutes later");
        return;
    }
    std::string redirect;
    WebQuery q = WebQueryGet(req.query, "redirect", &redirect, 1);
    if (q == WebQuery::kBad || (q == WebQuery::kOk && redirect != "0" && redirect != "1")) {
        Error(out, 400, "bad_redirect", "redirect is 0 or 1");
        return;
    }
    if (from > ClockNow()) {
        Error(out, 400, "bad_time", "from lies in the future");
        return;
    }
    if (!Recorded(s, id, from)) {
        Error(out, 404, "not_recorded", "nothing recorded at that minute");
        return;
    }
    std::string query;
    if (!StreamQuery(rights, id, ch, &query, out)) {
        return;
    }
    // Rounds up to whole minutes: 60 seconds give 119 / 60 = 1, 61 seconds give 120 / 60 = 2. The
    // length was limited to a whole number of minutes above, so rounding cannot exceed that limit.
    int minutes = int((to - from + 59) / 60);
    query += "&spbtime=" + UrlTime(cf) + "&speed=-1&duration=" + std::to_string(minutes) +
             "&streamId=" + std::to_string(NewStreamId());
    // The end is worked out again from the rounded length, so "to" in the answer can be later than
    // the one asked for: 10:00:00 to 10:01:01 is answered with 2 minutes and an end of 10:02:00.
    time_t end = from + time_t(minutes) * 60;
    struct tm tmv {};
    localtime_r(&end, &tmv);
    char end_text[24];
    std::strftime(end_text, sizeof end_text, "%Y-%m-%d %H:%M:%S", &tmv);
    std::string url = "/video.cgi?" + query;
    out->body = json{{"id", id},
                     {"channel", ch},
                     {"from", cf},
                     {"to", end_text},
                     {"minutes", minutes},
                     {"mp4", url},
                     {"expires", int64_t(ClockNow()) + kUserTokenTtlSec}}
                    .dump();
    // An absent parameter leaves the text empty and so redirects, the same as redirect=1. The JSON
    // body stays in place beside the 302. The URL can go into the header unescaped because
    // StreamQuery and UrlTime produce neither blanks nor line ends.
    if (redirect != "0") {
        out->status = 302;
        out->extraHeaders = "Location: " + url + "\r\n";
    }
}

// Order matters in this dispatcher: sign-in and sign-out come first because they must work without
// rights, then other POSTs are refused, then SignIn decides, and only after that is a resource
// chosen. New resources belong below the SignIn call.
void Api(const WebServices& s, const WebRequest& req, WebResponse* out)
{
    const std::string& path = req.path;
    bool post = req.method == "POST";
    if (path == "/api/v1/signin" || path == "/api/v1/signout") {
        if (!post) {
            Error(out, 405, "method", "sign in and out with POST");
            out->extraHeaders = "Allow: POST\r\n";
            return;
        }
        if (path == "/api/v1/signin") {
            SignInForm(s, req, out);
        } else {
            SignOut(req, out);
        }
        return;
    }
    // Only POST is singled out, so HEAD takes the same path as GET from here on.
    if (post) {
        Error(out, 405, "method", "this resource is read with GET");
        out->extraHeaders = "Allow: GET, HEAD\r\n";
        return;
    }
    Rights rights;
    if (!SignIn(s, req, &rights, out)) {
        return;
    }
    const std::string& p = req.path;
    if (p == "/api/v1/session") {
        json j{{"user", rights.user}, {"admin", rights.admin}};
        j["devices"] = rights.admin ? json("all") : json(rights.devices);
        out->body = j.dump();
        return;
    }
    if (p == "/api/v1/vehicles") {
        json list = json::array();
        // Entries are collected for the whole fleet and filtered before VehicleJson, so the
        // registry is read just for vehicles the user may see.
        for (auto& [id, v] : CollectVehicles(s)) {
            if (rights.Has(id)) {
                list.push_back(VehicleJson(v));
            }
        }
        out->body = json{{"vehicles", std::move(list)}, {"time", int64_t(ClockNow())}}.dump();
        return;
    }
    constexpr const char* kPrefix = "/api/v1/vehicles/";
    if (p.compare(0, std::strlen(kPrefix), kPrefix) == 0) {
        // "/api/v1/vehicles/AB12/live" splits into id "AB12" and what "live". Without a second
        // slash find returns npos, substr takes the whole rest as the id, and what is empty;
        // "AB12/" has the same effect.
        std::string rest = p.substr(std::strlen(kPrefix));
        size_t slash = rest.find('/');
        std::string id = rest.substr(0, slash);
        std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
        // Must come before any use of the id: the handlers below put it into configuration keys
        // and URLs and count on its character set.
        if (!ValidDeviceId(id)) {
            Error(out, 400, "bad_id", "a vehicle id is 1 to 12 letters, digits, - or _");
            return;
        }
        if (!rights.Has(id)) {
            // The same answer as for an unknown vehicle: a user learns nothing about others.
            Error(out, 404, "not_found", "no such vehicle");
            return;
        }
        if (what.empty()) {
            auto all = CollectVehicles(s);
            auto it = all.find(id);
            // Still needed after the rights check, because Has is true for an admin whatever the
            // id is.
            if (it == all.end()) {
                Error(out, 404, "not_found", "no such vehicle");
                return;
            }
            out->body = VehicleJson(it->second).dump();
            return;
        }
        if (what == "live") {
            Live(req, rights, id, out);
            return;
        }
        if (what == "playback") {
            Playback(s, req, rights, id, out);
            return;
        }
        if (what == "export") {
            Export(s, req, rights, id, out);
            return;
        }
        if (what == "daymap") {
            DayMap(s, req, id, out);
            return;
        }
        if (what == "track" || what == "events") {
            TrackOrEvents(s, req, id, what == "events", out);
            return;
        }
    }
    // Reached by unknown paths and also by a known vehicle with an unknown last part, which falls
    // through the tests above.
    Error(out, 404, "not_found", "no such resource");
}

// ---- metrics ----------------------------------------------------------------------------------
std::atomic<int64_t> gGpsCountAtMs{-1};
std::atomic<int64_t> gGpsCount{0};

// Counting a large table is slow, so the result is reused for kGpsCountCacheMs. A time of -1 means
// not counted yet. When the query fails or db is null, the old count is returned (0 at first) and
// the time is left alone, so the next call tries again.
int64_t GpsRowCount(sqlite3* db)
{
    int64_t now = MonotonicMs();
    int64_t at = gGpsCountAtMs.load();
    if (at >= 0 && now - at < kGpsCountCacheMs) {
        return gGpsCount.load();
    }
    char buf[32] = "";
    if (db != nullptr && LIB_QueryString(db, "SELECT count(*) FROM GPSLocations", buf,
                                         sizeof buf) == 0) {
        // The count is stored before its time. A thread that sees the new time therefore also sees
        // the new count; in the other order it could return the old number as a fresh one.
        gGpsCount = std::strtoll(buf, nullptr, 10);
        gGpsCountAtMs = now;
    }
    return gGpsCount.load();
}

// Escapes backslash, double quote and line feed, the three characters the Prometheus text format
// requires to be escaped in label values. Unescaped, a quote in a disk path would end the label
// early and break the page for the scraper.
std::string LabelValue(const std::string& v)
{
    std::string o;
    for (char c : v) {
        if (c == '\\' || c == '"') {
            o.push_back('\\');
            o.push_back(c);
        } else if (c == '\n') {
            o += "\\n";
        } else {
            o.push_back(c);
        }
    }
    return o;
}

// Writes the HELP and TYPE lines of a metric. They go out once per name, ahead of its samples, so
// a metric with several labelled samples calls this once and Sample many times. The help text must
// not contain a line feed.
void Metric(std::string* out, const char* name, const char* type, const char* help)
{
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

// labels is the finished inner text such as kind="rtsp", without braces; an empty text leaves the
// braces out. Values that need escaping go through LabelValue first. 17 significant digits
// reproduce a double exactly, so byte counters are not rounded in print.
void Sample(std::string* out, const char* name, const std::string& labels, double v)
{
    char num[64];
    std::snprintf(num, sizeof num, "%.17g", v);
    *out += name;
    if (!labels.empty()) {
        *out += '{' + labels + '}';
    }
    *out += ' ';
    *out += num;
    *out += '\n';
}

// The recorder's flush times as a histogram in seconds, with the longest and the last.
void FlushMetrics(std::string* m)
{
    BktFlushTimes t = BKTREC_GetFlushTimes();
    const char* name = "pzapp_recorder_flush_seconds";
    Metric(m, name, "histogram", "Time of the recorder's write-buffer flushes.");
    // Prometheus buckets are cumulative, each counting everything up to its bound, while the
    // recorder keeps separate counts. Recorder counts of 5, 3 and 1 are written as 5, 8 and 9.
    uint64_t cumulative = 0;
    for (int i = 0; i < kBktFlushBuckets; ++i) {
        cumulative += t.buckets[i];
        char le[32];
        // Bounds are kept in microseconds and published in seconds: 250000 becomes le="0.25".
        std::snprintf(le, sizeof le, "le=\"%g\"", double(kBktFlushBucketUs[i]) / 1e6);
        Sample(m, "pzapp_recorder_flush_seconds_bucket", le, double(cumulative));
    }
    // Read one by one while the recorder writes: the total is never below a bucket.
    uint64_t count = t.count > cumulative ? t.count : cumulative;
    // The +Inf bucket and the _count sample must be equal in a histogram, so both use the same
    // adjusted value.
    Sample(m, "pzapp_recorder_flush_seconds_bucket", "le=\"+Inf\"", double(count));
    Sample(m, "pzapp_recorder_flush_seconds_sum", "", double(t.sum_us) / 1e6);
    Sample(m, "pzapp_recorder_flush_seconds_count", "", double(count));
    Metric(m, "pzapp_recorder_flush_max_seconds", "gauge", "The longest flush since start.");
    Sample(m, "pzapp_recorder_flush_max_seconds", "", double(t.max_us) / 1e6);
    Metric(m, "pzapp_recorder_flush_last_seconds", "gauge", "The last flush.");
    Sample(m, "pzapp_recorder_flush_last_seconds", "", double(t.last_us) / 1e6);
}

// Gathers counters from the other modules into one Prometheus text page. Numbers are read at
// slightly different moments, so they need not agree with each other exactly. Optional services
// are null-checked, and their samples are left out or stay at zero.
void Metrics(const WebServices& s, WebResponse* out)
{
    std::string m;
    int bound = 0;
    if (s.bind != nullptr) {
        OsaLock lock(&s.bind->BindMutex);
        bound = int(s.bind->deviceList.count);
    }
    int streaming = 0;
    int viewers[5] = {};  // by kClientType*
    if (s.stream != nullptr) {
        for (int i = 0; i < kStreamSlotCount; ++i) {
            StreamDevice* dev = s.stream->slots[i];
            if (dev == nullptr) {
                continue;
            }
            bool live = false;
            {
                OsaLock lock(&dev->DeviceMutex);
                for (int c = 1; c < kStreamSockCount - 1; ++c) {
                    live = live || dev->Sock[c] != 0;
                }
            }
            streaming += live ? 1 : 0;
            // Taken after the DeviceMutex block has closed and held to the end of this pass of the
            // loop, because the client pointers are valid only while the list cannot change.
            OsaLock lock(&dev->ClientMutex);
            for (unsigned k = 0; k < dev->clientList.count; ++k) {
                auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, k));
                // The type serves as an array index below, so the range test also protects viewers
                // from values outside 1 to 4.
                if (c != nullptr && c->type >= 1 && c->type <= 4) {
                    viewers[c->type]++;
                }
            }
        }
    }
    Metric(&m, "pzapp_up", "gauge", "1 while the server answers.");
    Sample(&m, "pzapp_up", "", 1);
    Metric(&m, "pzapp_vehicles_bound", "gauge", "Vehicles in the bound-device table.");
    Sample(&m, "pzapp_vehicles_bound", "", bound);
    Metric(&m, "pzapp_vehicles_streaming", "gauge",
           "Device slots with at least one live channel connection.");
    Sample(&m, "pzapp_vehicles_streaming", "", streaming);
    Metric(&m, "pzapp_viewers", "gauge", "Live viewers by kind.");
    // The order has to match the client type numbers that index viewers; entry 0 is a placeholder
    // and is not printed.
    const char* kinds[5] = {"", "application", "http_mp4", "websocket", "rtsp"};
    for (int k = 1; k <= 4; ++k) {
        Sample(&m, "pzapp_viewers", std::string("kind=\"") + kinds[k] + "\"", viewers[k]);
    }
    if (s.playbackViewers != nullptr) {
        Sample(&m, "pzapp_viewers", "kind=\"playback\"", s.playbackViewers());
    }
    Metric(&m, "pzapp_ring_refused_frames_total", "counter",
           "Frames the media ring refused because it was full.");
    Sample(&m, "pzapp_ring_refused_frames_total", "", __atomic_load_n(&gMediaFullCount,
                                                                      __ATOMIC_RELAXED));
    BktRecStats st = BKTREC_GetStats();
    Metric(&m, "pzapp_recorder_frames_written_total", "counter",
           "Frames the recorder accepted into its write buffer.");
    Sample(&m, "pzapp_recorder_frames_written_total", "", double(st.frames_written));
    Metric(&m, "pzapp_recorder_flush_failures_total", "counter",
           "Basket or index writes that failed.");
    Sample(&m, "pzapp_recorder_flush_failures_total", "", double(st.flush_failures));
    Metric(&m, "pzapp_recorder_refused_frames_total", "counter",
           "Frames the recorder refused.");
    Sample(&m, "pzapp_recorder_refused_frames_total", "", double(gWriteHddErrCnt.load()));
    Metric(&m, "pzapp_recorder_window_bytes", "gauge",
           "Bytes the recorder stored in its current rate window.");
    Sample(&m, "pzapp_recorder_window_bytes", "", double(gHddBytes.load()));
    FlushMetrics(&m);
    Metric(&m, "pzapp_bytes_received_total", "counter",
           "Bytes read from vehicles' live channel connections.");
    Sample(&m, "pzapp_bytes_received_total", "", double(gStreamBytesReceived.load()));
    Metric(&m, "pzapp_bytes_sent_total", "counter", "Bytes sent to live viewers of every kind.");
    Sample(&m, "pzapp_bytes_sent_total", "", double(gStreamBytesSent.load()));
    Metric(&m, "pzapp_bytes_received_per_second", "gauge",
           "Vehicle intake rate of the last status walk (every 15 s).");
    Sample(&m, "pzapp_bytes_received_per_second", "", double(gDownloadBps.load()));
    Metric(&m, "pzapp_bytes_sent_per_second", "gauge",
           "Viewer egress rate of the last status walk (every 15 s).");
    Sample(&m, "pzapp_bytes_sent_per_second", "", double(gUploadBps.load()));
    Metric(&m, "pzapp_recorder_basket", "gauge",
           "Id of the basket open for recording, labelled with its disk.");
    long bid = 0;
    char target[64] = "";
    // Without a current basket the sample is left out, while the HELP and TYPE lines remain. A
    // value of 0 would look like a real basket id.
    if (BKTREC_GetCurrentBasket(&bid, target, sizeof target)) {
        Sample(&m, "pzapp_recorder_basket", "disk=\"" + LabelValue(target) + "\"", double(bid));
    }
    Metric(&m, "pzapp_disk_free_bytes", "gauge", "Free bytes of each mounted recording disk.");
    for (int i = 0; i < kBktMaxHdd; ++i) {
        const HddInfo& h = gbkt_mount_info.hddInfo[i];
        if (h.isMounted == 0 || h.mount_path[0] == 0) {
            continue;
        }
        // The mount path is a fixed array, and strnlen keeps the copy inside it even when no NUL
        // is found.
        std::string path(h.mount_path, strnlen(h.mount_path, sizeof h.mount_path));
        struct statvfs sv {};
        // A disk that cannot be queried gets no sample, so it does not show up as a full disk with
        // 0 bytes free. f_bavail counts the blocks open to unprivileged processes, in units of
        // f_frsize.
        if (statvfs(PlatformPath(path).c_str(), &sv) == 0) {
            Sample(&m, "pzapp_disk_free_bytes", "disk=\"" + LabelValue(path) + "\"",
                   double(sv.f_bavail) * double(sv.f_frsize));
        }
    }
    Metric(&m, "pzapp_gps_rows", "gauge", "Rows in the GPS table (counted at most every 30 s).");
    Sample(&m, "pzapp_gps_rows", "", double(GpsRowCount(s.db)));
    Metric(&m, "pzapp_database_errors", "gauge",
           "The bind manager's database error counter (it starts at 1).");
    Sample(&m, "pzapp_database_errors", "", gDBErrorCount.load(std::memory_order_relaxed));
    if (s.commandClients != nullptr) {
        Metric(&m, "pzapp_command_clients", "gauge",
               "Client application connections of the command service.");
        Sample(&m, "pzapp_command_clients", "", s.commandClients());
    }
    Metric(&m, "pzapp_web_sessions", "gauge", "Signed-in sessions of the web console.");
    Sample(&m, "pzapp_web_sessions", "", WebSessionCount());
    Metric(&m, "pzapp_alive", "gauge", "1 while the supervision's liveness checks hold.");
    // The conditional covers the whole || expression: a missing check function counts as alive,
    // just as in /healthz.
    Sample(&m, "pzapp_alive", "", s.alive == nullptr || s.alive() ? 1 : 0);
    out->status = 200;
    out->contentType = "text/plain; version=0.0.4; charset=utf-8";
    out->body = std::move(m);
}

}  // namespace

// The entry point for a parsed request. It fills out completely and starts from a fresh
// WebResponse, so nothing of a previous answer on the same object, such as a cookie header, can
// leak into this one. API paths go on before the POST test because Api has its own rules for
// methods.
void WebHandleRequest(const WebServices& s, const WebRequest& req, WebResponse* out)
{
    *out = WebResponse();
    if (req.path.compare(0, 8, "/api/v1/") == 0) {
        Api(s, req, out);
        return;
    }
    if (req.method == "POST") {
        Error(out, 405, "method", "this resource is read with GET");
        out->extraHeaders = "Allow: GET, HEAD\r\n";
        return;
    }
    if (req.path == "/healthz") {
        bool ok = s.alive == nullptr || s.alive();
        out->status = ok ? 200 : 503;
        out->body = json{{"status", ok ? "ok" : "unavailable"}}.dump();
        return;
    }
    if (req.path == "/metrics") {
        Metrics(s, out);
        return;
    }
    if (req.path == "/") {
        // The page holds no data of its own and shows its own sign-in form: it is served to
        // anybody; everything it shows comes from the API, which checks the sign-in. With
        // "auth=basic" in the query the browser's own dialog signs in first (its credentials
        // then go with the page's requests), for kiosks and browsers given a URL with a user.
        std::string mode;
        if (WebQueryGet(req.query, "auth", &mode, 8) == WebQuery::kOk && mode == "basic") {
            Rights rights;
            // A copy with both flags cleared makes Unauthorized send the Basic challenge even to a
            // browser that has a cookie. The session itself stays in the copy, so a valid one is
            // accepted without a dialog. The rights obtained are dropped; only success counts
            // here.
            WebRequest challenge = req;
            challenge.fromScript = false;
            challenge.hasCookie = false;
            if (!SignIn(s, challenge, &rights, out)) {
                return;
            }
        }
        size_t n = 0;
        const char* page = WebConsolePage(&n);
        out->contentType = "text/html; charset=utf-8";
        out->body.assign(page, n);
        // Two header lines, each with its own CRLF. The policy starts from 'none' and opens what
        // the page needs: inline script and style, requests to this server, and media from this
        // server or from blob: URLs. A page that loads anything else needs a change here.
        out->extraHeaders =
            "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
            "style-src 'unsafe-inline'; connect-src 'self'; media-src 'self' blob:; img-src 'self'\r\n"
            "X-Frame-Options: DENY\r\n";
        return;
    }
    Error(out, 404, "not_found", "no such resource");
}

std::string WebResponseHead(const WebResponse& r, bool keep_alive)
{
    // Holds the fixed lines only, which stay below 256 bytes with the reasons and content types
    // used in this code. snprintf would cut a longer head without an error and lose line ends, so
    // a long content type needs a larger buffer. extraHeaders can be long and is appended outside
    // it.
    char head[256];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                  "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                  "Connection: %s\r\n",
                  r.status, ReasonText(r.status), r.contentType.c_str(), r.body.size(),
                  keep_alive ? "keep-alive" : "close");
    // extraHeaders is either empty or ends in CRLF, so the final "\r\n" forms the blank line that
    // closes the head.
    return std::string(head) + r.extraHeaders + "\r\n";
}


// Decides from the first bytes on a connection whether a request is meant for the web side or for
// the stream port. It looks for a method of 1 to 8 capital letters, one blank and a known path. It
// reads within len and needs no terminating NUL.
bool WebIsWebRequest(const char* text, size_t len)
{
    size_t m = 0;
    while (m < len && m < 8 && text[m] >= 'A' && text[m] <= 'Z') {
        ++m;
    }
    // The test m >= len comes before text[m] is read, so a buffer of nothing but letters is not
    // read past its end. A longer word in capitals fails here too, as its ninth character is not a
    // blank.
    if (m == 0 || m >= len || text[m] != ' ') {
        return false;
    }
    const char* p = text + m + 1;
    size_t n = len - m - 1;
    auto is = [&](const char* path, bool prefix) {
        size_t l = std::strlen(path);
        if (n < l || std::memcmp(p, path, l) != 0) {
            return false;
        }
        if (prefix) {
            return true;
        }
        // An exact path must end at a blank, a "?" or the end of the data. So "/metrics?x=1"
        // matches and "/metrics2" does not, and "/" does not claim "/video.cgi", which stays with
        // the stream port.
        return n == l || p[l] == ' ' || p[l] == '?';
    };
    // Browsers ask every page's server for its icon: answered (404) here rather than logged as
    // an unknown head by the stream port's other logins.
    return is("/", false) || is("/api/v1/", true) || is("/metrics", false) ||
           is("/healthz", false) || is("/favicon.ico", false);
}
