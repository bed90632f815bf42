// Command dispatch of the command port: logins and device rights, the device lists, device
// control, the event queue, server information, the start of record queries, registry items.
//
// Thread: the service thread, holding clientMutex (the caller). The bound-device list is read
// under the bind manager's BindMutex, each time copying what a reply needs; a stream slot's
// id is read under its DeviceMutex, never while BindMutex is held.
// Every command except Login (and codes no command uses) is served only when the header's user
// and password log in; a command naming one device also needs that device in the caller's
// rights. Nothing here keeps login state.
// Replies are queued, never waited for (app_output.cpp). Payloads are assembled before the
// dispatch (app_manager.cpp) as AppPlanPayload says: what a command reads here is the form that
// arrived, and its drains are already done.
// Not done here: request assembly (app_manager.cpp), sends (app_output.cpp), registry edits
// (registry_edit.cpp), the query threads (record_query.cpp).
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command/app_internal.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "netsvc/users.h"
#include "netsvc/wanip.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"
#include "vcp/bind_event.h"
#include "vcp/bind_manager.h"

namespace {

// Command codes as they arrive in the request header. A new code also has to go into kKnown in
// AppDispatch, or it is answered as an unknown query. It needs a case in the switch there too,
// because the default branch treats what is left as a record query.
constexpr uint32_t kCodeLogin = 0x0000;
constexpr uint32_t kCodeLogout = 0x0001;
constexpr uint32_t kCodeClientEvent = 0x0002;
constexpr uint32_t kCodeSearchGps = 0x0011;
constexpr uint32_t kCodeSearchGpsDevice = 0x0012;
constexpr uint32_t kCodeQueryUser = 0x0041;
constexpr uint32_t kCodeServerInfo = 0x0070;
constexpr uint32_t kCodeOnlineDevice = 0x0082;
constexpr uint32_t kCodeAllDevice = 0x0083;
constexpr uint32_t kCodeControlDevice = 0x0086;
constexpr uint32_t kCodeRebootDevice = 0x0087;
constexpr uint32_t kCodeQueryEvent = 0x00C0;
constexpr uint32_t kCodeDeviceInfoEx = 0x00E0;
constexpr uint32_t kCodeSetFwUrl = 0x00E1;
constexpr uint32_t kCodePZControl = 0x9000;
constexpr uint32_t kCodeSilent = 0x9001;
constexpr uint32_t kCodeRemoteLog = 0x9002;
constexpr uint32_t kCodeStatusFile = 0x9003;
constexpr uint32_t kCodeGetRdb = 0x9004;
constexpr uint32_t kCodeSearchEvent = 0x9005;
constexpr uint32_t kCodeEventDevice = 0x9006;

const uint32_t kKnownCodes[] = {
    kCodeLogin,        kCodeLogout,     kCodeClientEvent,  kCodeSearchGps, kCodeSearchGpsDevice,
    kCodeQueryUser,    kCodeServerInfo, kCodeOnlineDevice, kCodeAllDevice, kCodeControlDevice,
    kCodeRebootDevice, kCodeQueryEvent, kCodeDeviceInfoEx, kCodeSetFwUrl,  kCodePZControl,
    kCodeSilent,       kCodeRemoteLog,  kCodeStatusFile,   kCodeGetRdb,    kCodeSearchEvent,
    kCodeEventDevice};

// Most events in one reply. They are encoded into the work area, so this number times
// kEventItemSize must stay within kRelayWorkSize.
constexpr int kQueryEventMax = 799;
// Largest batch that fits the work area, where the items are received, changed and sent back.
constexpr uint32_t kPZItemsMax = uint32_t(kRelayWorkSize / kPZDeviceInfoSize);  // 2978
constexpr size_t kRegListBytes = 1024;
constexpr size_t kOcxRegListBytes = 2000;
constexpr size_t kDeviceListBytes = 1024;
constexpr const char* kStatusFile = "/tmp/record-and-stream-status.json";

// What a handler needs for one request. It holds the header by reference and the mask by pointer,
// so it must not outlive the AppDispatch call that made it.
struct Request {
    AppMgr* mgr;
    AppClient* client;
    const RelayHead& head;
    const uint8_t* mask;
    AppConn* conn() const { return client->conn; }
};

// Caller's login: 2 administrator, 1 user, 0 refused.
int LoginLevel(const RelayHead& h)
{
    // An empty name or password is refused before the user table is asked.
    if (h.user[0] == '\0' || h.password[0] == '\0') {
        return 0;
    }
    char list[kDeviceListBytes] = {1, 0};  // left as prepared when no user matches
    if (CheckUserGetList(list, h.user, h.password) == 1) {
        return 2;
    }
    // The prepared marker still in place means that no user matched. Any other content is a user,
    // including an empty string: there list[0] is 0 instead of 1, so a user without devices still
    // logs in with level 1.
    return (list[0] == 1 && list[1] == 0) ? 0 : 1;
}

// What a drain of n bytes takes of the socket (nothing past the work area's size).
uint32_t DrainLen(uint32_t n)
{
    return n >= 1 && n <= kRelayWorkSize ? n : 0;
}

// A drain of n bytes: done before the dispatch (AppPlanPayload), nothing left to read here.
void Drain(const Request&, uint32_t) {}

// Takes the fixed form of n bytes into buf; the rest of what the header announced was drained
// (AppPlanPayload) so the next header starts where the client put it.
bool ReadForm(const Request& r, uint8_t* buf, size_t n)
{
    int got = Relay_RecvParam(r.client, r.mask, buf, int(n));
    return got == int(n);
}

// A form of n bytes, then the rest of what the header announced drained.
AppPayloadPlan FormPlan(const RelayHead& h, uint32_t n)
{
    AppPayloadPlan p;
    p.form = n;
    p.drain = h.size > n ? DrainLen(h.size - n) : 0;
    return p;
}

// A refusal has its own reply code and no payload, so a client can tell it from the error replies
// of the commands.
void LoginRefused(const Request& r)
{
    AppReply(r.conn(), r.head, kRelayLoginRefused, 0, 0, 0, nullptr, 0, "Login Fail");
}

// Registry key for one option of a vehicle, or an empty string when BindCarKey cannot build it.
// Callers test for empty and then fall back to a default or leave the registry alone.
std::string CarKeyStr(const char* id, const char* option)
{
    char key[96];
    if (!BindCarKey(key, sizeof key, id, option)) {
        return std::string();
    }
    return key;
}

// Integer option of a vehicle. The default stands when no key can be built, because v starts with
// it.
int CarInt(const char* id, const char* option, int def)
{
    std::string key = CarKeyStr(id, option);
    int v = def;
    if (!key.empty()) {
        LIB_uci_get_int(key.c_str(), &v, def);
    }
    return v;
}

// Text option of a vehicle. Without a key the default is copied here, cut to fit size with its
// terminator.
void CarStr(const char* id, const char* option, char* out, int size, const char* def)
{
    std::string key = CarKeyStr(id, option);
    if (key.empty()) {
        snprintf(out, size_t(size), "%s", def);
        return;
    }
    LIB_uci_get_str(key.c_str(), out, size, def);
}

// The registry list split on single spaces, each id cut to 12 characters.
std::vector<std::string> RegisteredIds(size_t bytes)
{
    // Zero-filled, so the text is an empty string if the read writes nothing.
    std::vector<char> buf(bytes, 0);
    LIB_uci_get_list("car.reg.id", buf.data(), int(bytes));
    std::vector<std::string> ids;
    std::string all(buf.data());
    size_t pos = 0;
    // Equality is allowed so that an empty text or a trailing space ends through the break below.
    // For "A " the second turn starts at pos 2, the end of the text, finds an empty piece, skips
    // it and stops.
    while (pos <= all.size()) {
        size_t sp = all.find(' ', pos);
        std::string one = all.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        // Two spaces in a row produce an empty piece, which is no id.
        if (!one.empty()) {
            ids.push_back(one.substr(0, 12));
        }
        if (sp == std::string::npos) {
            break;
        }
        pos = sp + 1;
    }
    return ids;
}

// What a reply needs of one bound record (copied under BindMutex).
struct BoundCopy {
    // 12 characters and the terminator, the id length used throughout this code.
    char id[13] = {};
    uint32_t lastSeen = 0;
    char gps[81] = {};
    int32_t channels = 0;
    int32_t talk = 0;
    int32_t fwResult = 0;
    char fwVersion[129] = {};
};

// Copies the whole bound table in one hold of BindMutex. Callers then do their rights checks,
// registry reads and sends on the copy with the mutex released. Without a list or a mutex the
// result is empty, which callers see as no vehicle bound.
std::vector<BoundCopy> CopyBound(AppMgr* mgr)
{
    std::vector<BoundCopy> out;
    if (mgr->bindList == nullptr || mgr->bindMutex == nullptr) {
        return out;
    }
    OsaLock lock(mgr->bindMutex);
    // The count is read inside the lock, since the list may change as soon as the mutex is free.
    for (unsigned i = 0; i < mgr->bindList->count; ++i) {
        const BindDevice* d = static_cast<const BindDevice*>(list_get_at(mgr->bindList, i));
        BoundCopy c;
        snprintf(c.id, sizeof c.id, "%s", d->beat.id);
        c.lastSeen = uint32_t(d->lastSeen);
        snprintf(c.gps, sizeof c.gps, "%s", d->beat.gps);
        c.channels = d->channelCount;
        c.talk = d->talkActive;
        c.fwResult = d->fwResult;
        snprintf(c.fwVersion, sizeof c.fwVersion, "%s", d->fwVersion);
        out.push_back(c);
    }
    return out;
}

// Looks an id up in a fresh copy of the table. The first match in list order wins, and out is left
// untouched when the result is false. The copy may already be out of date when the caller uses it.
bool FindBound(AppMgr* mgr, const char* id, BoundCopy* out)
{
    for (const BoundCopy& b : CopyBound(mgr)) {
        if (AppIdMatch(b.id, id)) {
            *out = b;
            return true;
        }
    }
    return false;
}

// Sends header and items; the payload is bounded by the work area.
void SendItems(const Request& r, const std::vector<DevInfoItem>& items, const char* what)
{
    // Items beyond the capacity of the work area are left out, and the header announces the number
    // really sent.
    size_t max = kRelayWorkSize / kDevInfoItemSize;
    size_t n = items.size() < max ? items.size() : max;
    uint8_t* out = r.mgr->work;
    for (size_t i = 0; i < n; ++i) {
        DevInfoItemEncode(items[i], out + i * kDevInfoItemSize);
    }
    AppReply(r.conn(), r.head, kRelayReplyCode, 0, uint32_t(kDevInfoItemSize), uint32_t(n), out,
             n * kDevInfoItemSize, what);
}

// Lists vehicles as online from one of two sources. A client with the ocx flag gets the registered
// ids, each reported online with the current time. Other clients get the bound table with the real
// last-seen time and position. Callers who are not administrators get the vehicles in their
// rights.
void OnlineDeviceInfo(const Request& r)
{
    char filter[13] = {};
    // Exactly one item in the request is a filter form. With any other count the payload is
    // dropped and the list is not narrowed.
    bool filtered = r.head.count == 1;
    if (filtered) {
        uint8_t form[kDevInfoItemSize];
        if (!ReadForm(r, form, sizeof form)) {
            AppReplyError(r.conn(), r.head, "Online Device, APP_DevInfoItem is wrong");
            return;
        }
        DevInfoItem f = DevInfoItemDecode(form);
        snprintf(filter, sizeof filter, "%s", f.id);
    } else {
        Drain(r, r.head.size);
    }
    PutLogs("=======> [%s]\n", filter);
    int admin = 0;
    // Asked with an empty id just to learn the administrator flag, which spares administrators the
    // rights check per vehicle below.
    UserHasDevice(r.head.user, r.head.password, "", &admin);
    std::vector<DevInfoItem> items;
    uint32_t now = uint32_t(ClockNow());
    if (r.client->ocx != 0) {
        char text[kOcxRegListBytes] = {};
        LIB_uci_get_list("car.reg.id", text, int(sizeof text));
        PutLogs("id_str = [%s]\n", text);
        for (const std::string& id : RegisteredIds(kOcxRegListBytes)) {
            // Only the devices within the caller's rights, "#OCX" or not.
            if (admin != 1 && !UserHasDevice(r.head.user, r.head.password, id.c_str(), nullptr)) {
                continue;
            }
            DevInfoItem d;
            snprintf(d.id, sizeof d.id, "%s", id.c_str());
            CarStr(d.id, "vehicleid", d.vehicleId, sizeof d.vehicleId, d.id);
            CarStr(d.id, "driver", d.driver, sizeof d.driver, "Unknown");
            d.channels = uint32_t(CarInt(d.id, "channel", 1));
            d.time = now;
            d.time2 = now;
            d.voltage = int16_t(CarInt(d.id, "voltage", 0));
            d.online = 1;
            d.allForm = 0;
            d.onlineForm = 1;
            d.talk = 0;
            items.push_back(d);
        }
    } else {
        for (const BoundCopy& b : CopyBound(r.mgr)) {
            // A form with an empty id leaves the filter empty, and then each bound vehicle passes.
            if (filter[0] != '\0' && !AppIdMatch(b.id, filter)) {
                continue;
            }
            if (admin != 1 && !UserHasDevice(r.head.user, r.head.password, b.id, nullptr)) {
                continue;
            }
            DevInfoItem d;
            snprintf(d.id, sizeof d.id, "%s", b.id);
            CarStr(d.id, "vehicleid", d.vehicleId, sizeof d.vehicleId, d.id);
            CarStr(d.id, "driver", d.driver, sizeof d.driver, "Unknown");
            // The registry's channel count comes first, then the count in the bound record, and at
            // least 1. With no registry value, a bound count of 4 gives 4 and a bound count of 0
            // gives 1.
            d.channels = uint32_t(CarInt(d.id, "channel", b.channels >= 1 ? b.channels : 1));
            d.time = b.lastSeen;
            d.time2 = b.lastSeen;
            snprintf(d.position, sizeof d.position, "%.80s", b.gps);
            d.voltage = int16_t(CarInt(d.id, "voltage", 0));
            d.online = 1;
            d.onlineForm = 1;
            d.talk = uint8_t(b.talk != 0 ? 1 : 0);
            items.push_back(d);
        }
    }
    // A filter that finds nothing is an error, while an unfiltered list may be empty and goes out
    // with count 0. In the bound branch, a vehicle outside the caller's rights gets the same error
    // as one that is not bound.
    if (filtered && items.empty()) {
        AppReplyError(r.conn(), r.head, "Online Device, APP_DevInfoItem is wrong");
        return;
    }
    SendItems(r, items, "Online Device Info");
}

// Lists the registered vehicles in the caller's rights, connected or not. A vehicle that is bound
// but not registered does not appear. Connected ones show live time and position from the bound
// table, the others the values last saved in the registry.
void QueryAllDevice(const Request& r)
{
    Drain(r, r.head.size);
    int admin = 0;
    UserHasDevice(r.head.user, r.head.password, "", &admin);
    // One copy taken before the loop serves all ids, so BindMutex is held once and the whole reply
    // shows the same moment.
    std::vector<BoundCopy> bound = CopyBound(r.mgr);
    std::vector<DevInfoItem> items;
    for (const std::string& id : RegisteredIds(kRegListBytes)) {
        if (admin != 1 && !UserHasDevice(r.head.user, r.head.password, id.c_str(), nullptr)) {
            continue;
        }
        DevInfoItem d;
        snprintf(d.id, sizeof d.id, "%s", id.c_str());
        CarStr(d.id, "vehicleid", d.vehicleId, sizeof d.vehicleId, d.id);
        CarStr(d.id, "driver", d.driver, sizeof d.driver, "");
        d.channels = uint32_t(CarInt(d.id, "channel", 1));
        const BoundCopy* found = nullptr;
        for (const BoundCopy& b : bound) {
            if (AppIdMatch(b.id, d.id)) {
                found = &b;
                break;
            }
        }
        if (found != nullptr) {
            d.time = found->lastSeen;
            d.time2 = found->lastSeen;
            snprintf(d.position, sizeof d.position, "%.80s", found->gps);
            d.online = 1;
        } else {
            char t[32] = {};
            CarStr(d.id, "updatetime", t, sizeof t, "0");
            // Text that is not a number becomes 0, as does the default "0".
            d.time = uint32_t(strtoul(t, nullptr, 10));
            CarStr(d.id, "gps", d.position, sizeof d.position, "0");
            // A client with the ocx flag sees vehicles that are not bound as online too, in line
            // with its online list above.
            d.online = r.client->ocx != 0 ? 1 : 0;
        }
        d.voltage = int16_t(CarInt(d.id, "voltage", 0));
        d.allForm = 1;
        items.push_back(d);
    }
    SendItems(r, items, "Query All Device");
}

// True when one of the stream slots carries id (each slot's id read under its DeviceMutex).
bool SlotHasDevice(AppMgr* mgr, const char* id)
{
    if (mgr->streamSlots == nullptr) {
        return false;
    }
    for (int i = 0; i < kStreamSlotCount; ++i) {
        StreamDevice* s = mgr->streamSlots[i];
        if (s == nullptr) {
            continue;
        }
        char sid[13];
        {
            // The lock covers the copy alone. The comparison runs after its release, and no two
            // slot locks are held together.
            OsaLock lock(&s->DeviceMutex);
            memcpy(sid, s->id, sizeof sid);
        }
        // The copy is raw bytes, so the terminator is forced before the text is compared.
        sid[12] = 0;
        if (sid[0] != 0 && AppIdMatch(sid, id)) {
            return true;
        }
    }
    return false;
}

// Serves one control item for one vehicle and sends the item back, with value and port filled in
// where the code asks for them. Codes 1, 3, 5, 7 and 26 return where the stream server is, 9 to 15
// (odd) return a setting, and 10 to 16 (even) change one. Form and rights are checked before
// anything is sent to the vehicle.
void ControlDevice(const Request& r)
{
    if (r.head.size == 0 || r.head.count == 0) {
        AppReplyError(r.conn(), r.head, "Control Device, Size or Count = 0");
        return;
    }
    uint8_t form[kCtrlItemSize];
    if (!ReadForm(r, form, sizeof form)) {
        AppReplyError(r.conn(), r.head, "Control Device, CtrlItem is wrong");
        return;
    }
    CtrlItem q = CtrlItemDecode(form);
    if (!AppUserHasDevice(r.head, q.id)) {
        AppReplyError(r.conn(), r.head, "Control Device");
        return;
    }
    BoundCopy bound;
    bool is_bound = FindBound(r.mgr, q.id, &bound);
    const char* id = q.id;
    int ch = int(q.channel);
    // The four settings are read first because BindSetParameter takes them all. A set command
    // replaces one of them and passes the other three on as stored.
    int fps = CarInt(id, "fps", 7);
    // The registry keeps this value divided by 1024, while clients and the vehicle link use the
    // full number: 96 becomes 98304.
    int bps = CarInt(id, "bps", 96) * 1024;
    int pic = CarInt(id, "piclevel", 2);
    int res = CarInt(id, "resolution", 2);
    const char* fn = "APP_Client_ControlDevice";
    switch (q.code) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 26:
            // A bound vehicle that no stream slot carries yet gets these two orders, the disabling
            // one first. When a slot already has the id, both are skipped and the running stream
            // is left alone.
            if (is_bound && !SlotHasDevice(r.mgr, id) && strncmp(id, "seeUSoon", 8) != 0) {
                BindDisableVideoAudio(id);
                BindControlVideoAudio(id, 1, 0, 1);
            }
            // inet_addr returns the address in network byte order, and it goes into the item in
            // that form.
            q.value = inet_addr(gWanIp);
            q.port = uint32_t(gStreamPort);
            break;
        case 9:
        case 11:
        case 13:
        case 15: {
            static const char* const kNames[] = {"res", "fps", "pic", "bps"};
            static const char* const kLogs[] = {"#### %s PZ --> 3RAvuRuzavi, ch(%d) Res(%d)\n",
                                                "#### %s PZ --> 3RAvuRuzavi, ch(%d) Fps(%d)\n",
                                                "#### %s PZ --> 3RAvuRuzavi, ch(%d) Pic(%d)\n",
                                                "#### %s PZ --> 3RAvuRuzavi, ch(%d) Bps(%d) KB\n"};
            // Maps codes 9, 11, 13 and 15 to 0, 1, 2 and 3. kNames, kLogs and values must all keep
            // the order resolution, fps, picture level, bps. Code 13 gives (13 - 9) / 2 = 2, the
            // picture level.
            int k = int(q.code - 9) / 2;
            int values[] = {res, fps, pic, bps};
            q.value = uint32_t(values[k]);
            // Bps is logged in units of 1024 while the reply carries the full value: 98304 is
            // logged as 96.
            PutLogs(kLogs[k], fn, ch, k == 3 ? values[k] / 1024 : values[k]);
            PutLogs("%s --> 3RAvuRuzavi, ch(%d) %s(%d)\n", id, ch, kNames[k], values[k]);
            break;
        }
        case 10:
        case 12:
        case 14:
        case 16: {
            int v = int(q.value);
            const char* option = nullptr;
            if (q.code == 10) {
                PutLogs("#### %s Set device --> ch(%d) Resolution(%d)\n", id, ch, v);
                res = v;
                option = "resolution";
            } else if (q.code == 12) {
                PutLogs("#### %s Set device --> ch(%d) Fps(%d)\n", id, ch, v);
                fps = v;
                option = "fps";
            } else if (q.code == 14) {
                PutLogs("#### %s Set device --> ch(%d) PicLevel(%d)\n", id, ch, v);
                pic = v;
                option = "piclevel";
            } else {
                PutLogs("#### %s Set device --> ch(%d) bps(%d)\n", id, ch, v);
                bps = v;
                option = "bps";
            }
            // The vehicle gets its order before the registry is written, so the order goes out
            // even if saving fails.
            BindSetParameter(id, ch, res, fps, pic, bps);
            // The key holds the vehicle and the option but no channel, so a value set for one
            // channel is what later reads return for each channel of that vehicle.
            std::string key = CarKeyStr(id, option);
            if (!key.empty()) {
                // Bps is stored in units of 1024 with the remainder dropped. 98304 is saved as 96,
                // while 100000 is saved as 97 and reads back as 99328.
                LIB_uci_set_int(key.c_str(), q.code == 16 ? v / 1024 : v);
                // A failed commit is logged and the command goes on; the reply does not show it.
                if (LIB_uci_commit("car") != 0) {
                    PutLogs("**** <App> commit car failed (%s)\n", key.c_str());
                }
            }
            BindGetParameter(id, ch);
            break;
        }
        default:
            PutLogs("<-- Unknown APP_Client_ControlDevice, q_item.code = [%d]\n", int(q.code));
            // Returns from here because the common reply below would send the item back as if it
            // had been served.
            AppReply(r.conn(), r.head, kRelayReplyCode, 0, 0, 0, nullptr, 0, "Unknown Query");
            return;
    }
    uint8_t out[kCtrlItemSize];
    CtrlItemEncode(q, out);
    AppReply(r.conn(), r.head, kRelayReplyCode, 0, uint32_t(kCtrlItemSize), 1, out, sizeof out,
             "Control Device", true);
}

// Reads the optional one-item device form of Reboot Device and GetDeviceInfoEx. False after
// the error reply.
bool ReadDeviceForm(const Request& r, char* id, size_t id_size)
{
    // An empty id tells the caller that the request named no vehicle, as happens with any count
    // other than 1.
    id[0] = 0;
    if (r.head.count == 1) {
        uint8_t form[kDevInfoItemSize];
        if (!ReadForm(r, form, sizeof form)) {
            AppReplyError(r.conn(), r.head, "Reboot Device, APP_DevInfoItem is wrong");
            return false;
        }
        DevInfoItem f = DevInfoItemDecode(form);
        snprintf(id, id_size, "%s", f.id);
        PutLogs("=======> [%s]\n", id);
    } else {
        Drain(r, r.head.size);
    }
    return true;
}

void RebootDevice(const Request& r)
{
    char id[13];
    if (!ReadDeviceForm(r, id, sizeof id)) {
        return;
    }
    if (id[0] != 0 && !AppUserHasDevice(r.head, id)) {
        AppReplyError(r.conn(), r.head, "Reboot Device");
        return;
    }
    // The reply goes out before the order, so it confirms that the command was accepted and says
    // nothing about the vehicle having restarted.
    AppReplyOk(r.conn(), r.head, "Reboot OK");
    BindRebootDevice(id);
}

void DeviceInfoEx(const Request& r)
{
    char id[13];
    if (!ReadDeviceForm(r, id, sizeof id)) {
        return;
    }
    if (id[0] != 0 && !AppUserHasDevice(r.head, id)) {
        AppReplyError(r.conn(), r.head, "GetDeviceInfoEx");
        return;
    }
    // Asks the vehicle for its version first. The reply is then built from whatever the bound
    // record holds at the lookup below.
    BindGetFwVersion(id);
    BoundCopy b;
    // With no id the lookup is skipped. The copy then keeps its zero and empty defaults, so the
    // reply is well defined for a vehicle that is not bound.
    bool bound = id[0] != 0 && FindBound(r.mgr, id, &b);
    uint8_t out[kDeviceInfoExSize];
    DeviceInfoExEncode(id, bound, b.fwResult, b.fwVersion, out);
    AppReply(r.conn(), r.head, kRelayReplyCode, 0, uint32_t(kDeviceInfoExSize), 1, out, sizeof out,
             "GetDeviceInfoEx");
}

// The URL for the log, its user information (user:password@) hidden.
std::string UrlForLog(const char* url)
{
    std::string u(url);
    size_t scheme = u.find("://");
    // The search starts after the scheme so that its own slashes are not taken for the start of
    // the path.
    size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    size_t at = u.find('@', from);
    size_t slash = u.find('/', from);
    // An @ counts as the end of user information when it stands before the first slash.
    // "user:pw@host/f" becomes "***@host/f", while "host/a@b" stays as it is because its @ belongs
    // to the path.
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        u.replace(from, at - from, "***");
    }
    return u;
}

void SetFwUrl(const Request& r)
{
    uint8_t form[kFwUrlItemSize];
    if (!ReadForm(r, form, sizeof form)) {
        AppReplyError(r.conn(), r.head, "Set Device URL, q_item is wrong");
        return;
    }
    FwUrlItem f = FwUrlItemDecode(form);
    if (!AppUserHasDevice(r.head, f.id)) {
        AppReplyError(r.conn(), r.head, "SetDeviceFwUrl");
        return;
    }
    // The log gets the URL with its user information hidden; the vehicle gets it in full below.
    PutLogs("\n\n Set URL <--- [%s][%s]\n\n", f.id, UrlForLog(f.url).c_str());
    AppReplyOk(r.conn(), r.head, "SetDeviceFwUrl");
    BindSetFwVersion(f.id, f.url);
}

// Hands out queued events through the takeEvents service, with the sequence number from the form
// as the base. Without that service the reply is a normal one with count 0.
void QueryEvent(const Request& r)
{
    memset(r.mgr->work, 0, kRelayWorkSize);
    uint8_t form[kEventItemSize];
    if (Relay_RecvParam(r.client, r.mask, form, int(sizeof form)) != int(sizeof form)) {
        AppReplyError(r.conn(), r.head, "Query Event, APP_EventItem is wrong");
        return;
    }
    EventItem q = EventItemDecode(form);
    std::vector<EventItem> events(kQueryEventMax);
    int n = 0;
    if (r.mgr->services.takeEvents != nullptr) {
        n = r.mgr->services.takeEvents(r.mgr, events.data(), kQueryEventMax, q.sequence);
    }
    // The service's result is held between 0 and kQueryEventMax, so the loop stays inside the
    // vector and the count in the header cannot come from a negative number.
    if (n < 0) {
        n = 0;
    }
    if (n > kQueryEventMax) {
        n = kQueryEventMax;
    }
    for (int i = 0; i < n; ++i) {
        EventItemEncode(events[size_t(i)], r.mgr->work + size_t(i) * kEventItemSize);
    }
    AppReply(r.conn(), r.head, kRelayReplyCode, 0, uint32_t(kEventItemSize), uint32_t(n),
             r.mgr->work, size_t(n) * kEventItemSize, "QueryEvent");
}

// Serves a batch of items. They are received into the work area, and each one is decoded, served
// and encoded back into its own place, so the reply has the same count and order as the request.
void PZControlDevice(const Request& r)
{
    uint32_t n = r.head.count;
    size_t expect = size_t(n) * kPZDeviceInfoSize;
    int got = 0;
    // The count is tested before the receive, since it comes from the client and decides how many
    // bytes go into the work area.
    if (n >= 1 && n <= kPZItemsMax) {
        got = Relay_RecvParam(r.client, r.mask, r.mgr->work, int(expect));
    }
    // The count is tested again because got alone would not show a bad one: with count 0 both got
    // and expect are 0 and would compare equal.
    if (n < 1 || n > kPZItemsMax || got != int(expect)) {
        PutLogs("**** <App> #%d %s:%d count = [%d], size [%d] != [%d]\n", r.client->fd,
                r.client->ip, r.client->port, int(n), got,
                int(expect > 0x7FFFFFFF ? 0x7FFFFFFF : expect));
        AppReplyError(r.conn(), r.head, "PZ_ContrlDevice, PZDeviceInfo is wrong");
        return;
    }
    if (r.head.size > expect) {
        Drain(r, uint32_t(r.head.size - expect));
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* p = r.mgr->work + size_t(i) * kPZDeviceInfoSize;
        PZDeviceInfo item = PZDeviceInfoDecode(p);
        if (!AppUserHasDevice(r.head, item.id)) {
            // An item outside the caller's rights is marked with result 0 and the rest of the
            // batch is still served.
            item.result = 0;
        } else {
            AppServicePZDevice(r.mgr, &item);
        }
        PZDeviceInfoEncode(item, p);
    }
    AppReply(r.conn(), r.head, kRelayReplyCode, 0, uint32_t(kPZDeviceInfoSize), n, r.mgr->work,
             expect, "PZ_ControlDevice");
}

// Passes address, port and switch to the remote log. The client gets no reply, neither after
// success nor after a bad form.
void RemoteLog(const Request& r)
{
    uint8_t form[kRemoteLogItemSize];
    if (!ReadForm(r, form, sizeof form)) {
        return;
    }
    RemoteLogItem l = RemoteLogItemDecode(form);
    char ip[16];
    // 15 characters are the longest dotted IPv4 address; the sixteenth byte is the terminator.
    snprintf(ip, sizeof ip, "%.15s", l.ip);
    RemoteLogInit(ip, l.port, l.enable);
}

// Sends the status file as one item whose size is the number of bytes read. An empty file still
// gets a normal reply, with size 0; a file that cannot be opened gets the error.
void StatusFile(const Request& r)
{
    std::string path = PlatformPath(kStatusFile);
    FILE* f = fopen(path.c_str(), "rb");
    size_t n = 0;
    if (f != nullptr) {
        // Reads no more than the work area holds, so a longer file is cut there.
        n = fread(r.mgr->work, 1, kRelayWorkSize, f);
        fclose(f);
    }
    if (f == nullptr) {
        AppReplyError(r.conn(), r.head, "Send record-and-stream-status");
        return;
    }
    AppReply(r.conn(), r.head, kRelayReplyCode, 0, uint32_t(n), 1, r.mgr->work, n,
             "Send record-and-stream-status");
}

// Checks the request of a record query and hands it to AppStartQuery. When the query starts,
// nothing is sent from here; the replies in this function cover refusals and the GPS request
// without a form.
void RecordQuery(const Request& r)
{
    uint32_t code = r.head.code;
    bool gps = code == kCodeSearchGps || code == kCodeSearchGpsDevice;
    bool event = code == kCodeSearchEvent || code == kCodeEventDevice;
    const char* name = code == kCodeSearchGps         ? "SearchGPS"
                       : code == kCodeSearchGpsDevice ? "SearchGPSDevice"
                       : code == kCodeGetRdb          ? "GetRDB"
                                                      : "SearchEvent";
    if (r.head.count != 1) {
        // A GPS search without its one form is answered as OK with no data.
        if (gps) {
            Drain(r, r.head.size);
            AppReplyOk(r.conn(), r.head, name);
        }
        return;
    }
    size_t form_len = event ? kSearchEventItemSize : kFormQItemSize;
    // Sized for the event form and used for both kinds, so kSearchEventItemSize must not be
    // smaller than kFormQItemSize.
    uint8_t form[kSearchEventItemSize] = {};
    if (!ReadForm(r, form, form_len)) {
        char what[64];
        snprintf(what, sizeof what, "%s, %s is wrong", name,
                 event ? "APP_SearchQueryEventItem" : "APP_FORM_QItem");
        AppReplyError(r.conn(), r.head, what);
        return;
    }
    bool names_device = code == kCodeSearchGps || code == kCodeGetRdb || code == kCodeSearchEvent;
    // The rights check covers the three codes whose form names one vehicle. The form is decoded
    // here for its id, and the raw bytes go on to the query.
    if (names_device) {
        QueryForm f = event ? SearchEventItemDecode(form) : FormQItemDecode(form);
        if (!AppUserHasDevice(r.head, f.id)) {
            AppReplyError(r.conn(), r.head, name);
            return;
        }
    }
    const char* limit_what = gps                   ? "GpsSearch thread reached upper limitation"
                             : code == kCodeGetRdb ? "getRDB thread reached upper limitation"
                                                   : "getEvent thread reached upper limitation";
    // Tested up front so that a full server refuses without trying to start a query. The counter
    // is atomic and may change right after this, so the result of AppStartQuery is checked as
    // well.
    if (gGpsThdCount.load() >= kAppQueryThreadLimit) {
        if (event) {
            PutLogs("**** <%s> eventSearch thread reached upper limitation[%d]", name,
                    kAppQueryThreadLimit);
        } else {
            PutLogs("**** <%s> GpsSearch thread reached upper limitation[%d]", name,
                    kAppQueryThreadLimit);
        }
        AppReplyError(r.conn(), r.head, limit_what);
        return;
    }
    // Any result but 1 gets the same limit message, whatever kept the query from starting.
    if (AppStartQuery(r.mgr, r.client, r.head, code, form, form_len) != 1) {
        AppReplyError(r.conn(), r.head, limit_what);
    }
}

}  // namespace

// Two ids match when their first 8 characters agree, so "TT000010" matches "TT000010AB". A shorter
// id matches just its equal, because the comparison includes the terminator: "TT00001" does not
// match "TT000010". Empty or null ids match nothing, which keeps an unused slot or a blank form
// from matching a vehicle.
bool AppIdMatch(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr || a[0] == 0 || b[0] == 0) {
        return false;
    }
    return strncmp(a, b, 12) == 0 || strncmp(a, b, 8) == 0;
}

// Rights check for a command that names a vehicle. An empty id is refused here, because elsewhere
// UserHasDevice is called with one just to fetch the administrator flag.
bool AppUserHasDevice(const RelayHead& head, const char* id)
{
    return id != nullptr && id[0] != 0 && UserHasDevice(head.user, head.password, id, nullptr);
}

AppPayloadPlan AppPlanPayload(const RelayHead& head)
{
    AppPayloadPlan p;
    uint32_t code = head.code;
    bool known = false;
    for (uint32_t k : kKnownCodes) {
        known = known || k == code;
    }
    p.drain = DrainLen(head.size);  // what most commands do: the payload is drained
    if (!known) {
        return p;
    }
    int level = LoginLevel(head);
    p.level = level;
    if (code == kCodeLogin || level == 0) {
        return p;
    }
    switch (code) {
        case kCodeOnlineDevice:
        case kCodeRebootDevice:
        case kCodeDeviceInfoEx:
            if (head.count == 1) {
                p = FormPlan(head, uint32_t(kDevInfoItemSize));
            }
            break;
        case kCodeControlDevice:
            if (head.size == 0 || head.count == 0) {
                p.drain = 0;
            } else {
                p = FormPlan(head, uint32_t(kCtrlItemSize));
            }
            break;
        case kCodeSetFwUrl:
            p = FormPlan(head, uint32_t(kFwUrlItemSize));
            break;
        case kCodeQueryEvent:  // the header's size is not consulted
            p.form = uint32_t(kEventItemSize);
            p.drain = 0;
            break;
        case kCodePZControl:
            if (head.count >= 1 && head.count <= kPZItemsMax) {
                p = FormPlan(head, head.count * uint32_t(kPZDeviceInfoSize));
            } else {
                p.drain = 0;
            }
            break;
        case kCodeRemoteLog:
            p = FormPlan(head, uint32_t(kRemoteLogItemSize));
            break;
        case kCodeClientEvent:
        case kCodeSilent:
        case kCodeStatusFile:  // not read
            p.drain = 0;
            break;
        case kCodeSearchGps:
        case kCodeSearchGpsDevice:
        case kCodeGetRdb:
        case kCodeSearchEvent:
        case kCodeEventDevice: {
            bool gps = code == kCodeSearchGps || code == kCodeSearchGpsDevice;
            bool event = code == kCodeSearchEvent || code == kCodeEventDevice;
            if (head.count == 1) {
                p = FormPlan(head, uint32_t(event ? kSearchEventItemSize : kFormQItemSize));
            } else if (!gps) {
                p.drain = 0;
            }
            break;
        }
        default:  // Logout, Query User, Server Main Info, Query All Device: drained
            break;
    }
    p.level = level;
    return p;
}

void AppDispatch(AppMgr* mgr, AppClient* client, const RelayHead& head, const uint8_t mask[4])
{
    Request r{mgr, client, head, mask};
    uint32_t code = head.code;
    bool known = false;
    for (uint32_t k : kKnownCodes) {
        known = known || k == code;
    }
    if (!known) {
        PutLogs("\n<App> #%d %s:%d <-- Unknown Query(0x%04X)\n", client->fd, client->ip,
                client->port, code);
        Drain(r, head.size);
        AppReply(client->conn, head, kRelayReplyCode, 0, 0, 0, nullptr, 0, "Unknown Query");
        return;
    }
    int level = client->payload != nullptr ? client->payload->level : LoginLevel(head);
    if (code == kCodeLogin) {
        Drain(r, head.size);
        if (level == 0) {
            LoginRefused(r);
        } else {
            AppReplyOk(client->conn, head, "Login");
        }
        return;
    }
    if (level == 0) {
        Drain(r, head.size);
        LoginRefused(r);
        return;
    }
    switch (code) {
        case kCodeLogout:
            Drain(r, head.size);
            AppReplyOk(client->conn, head, "Logout");
            break;
        case kCodeClientEvent: {
            uint8_t out[kClientEventNoticeSize];
            uint64_t waiting =
                mgr->services.waitingEvents != nullptr ? mgr->services.waitingEvents(mgr) : 0;
            ClientEventNoticeEncode(waiting, out);
            AppReply(client->conn, head, kRelayReplyCode, 0, uint32_t(sizeof out), 1, out,
                     sizeof out, "ClientEvent");
            break;
        }
        case kCodeQueryUser: {
            Drain(r, head.size);
            uint8_t out[kUserRecordSize];
            UserRecordEncode(head.user, head.password, level == 2, out);
            AppReply(client->conn, head, kRelayReplyCode, 0, uint32_t(sizeof out), 1, out,
                     sizeof out, "Query User");
            break;
        }
        case kCodeServerInfo: {
            Drain(r, head.size);
            uint8_t out[kServerInfoSize];
            ServerInfoEncode(out);
            AppReply(client->conn, head, kRelayReplyCode, 0, uint32_t(sizeof out), 1, out,
                     sizeof out, "Server Main Info");
            break;
        }
        case kCodeOnlineDevice:
            OnlineDeviceInfo(r);
            break;
        case kCodeAllDevice:
            QueryAllDevice(r);
            break;
        case kCodeControlDevice:
            ControlDevice(r);
            break;
        case kCodeRebootDevice:
            RebootDevice(r);
            break;
        case kCodeQueryEvent:
            QueryEvent(r);
            break;
        case kCodeDeviceInfoEx:
            DeviceInfoEx(r);
            break;
        case kCodeSetFwUrl:
            SetFwUrl(r);
            break;
        case kCodePZControl:
            PZControlDevice(r);
            break;
        case kCodeSilent:
            break;
        case kCodeRemoteLog:
            RemoteLog(r);
            break;
        case kCodeStatusFile:
            StatusFile(r);
            break;
        default:
            RecordQuery(r);
            break;
    }
}

// ---- the bind manager's event queue (default services) --------------------------------------

int AppTakeBindEvents(AppMgr*, EventItem* out, int max, uint64_t base)
{
    // The global is read once, so the test and the call below use the same pointer. Without a bind
    // manager there are no events.
    BindManager* bm = gBindMgr;
    if (bm == nullptr || max <= 0) {
        return 0;
    }
    // The vehicle link hands its queue out as encoded items; decode them for the reply.
    std::vector<uint8_t> raw(size_t(max) * kEventItemSize);
    // A negative result skips the loop and is returned as it is; QueryEvent turns it into 0. The
    // caller's array must have room for max items.
    int n = CatchQueryEvent(bm, raw.data(), max, base);
    for (int i = 0; i < n; ++i) {
        out[i] = EventItemDecode(raw.data() + size_t(i) * kEventItemSize);
    }
    return n;
}

uint64_t AppWaitingBindEvents(AppMgr*)
{
    BindManager* bm = gBindMgr;
    if (bm == nullptr) {
        return 0;
    }
    int n = BindEventCount(bm);
    // A negative count becomes 0, since the cast would turn -1 into the largest 64-bit number.
    return n > 0 ? uint64_t(n) : 0;
}
