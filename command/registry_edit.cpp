// Registry edits of the command port (PZ_ControlDevice items): register, edit and unregister a
// vehicle in the configuration store, read its settings, poll a playback position; the id
// arrays of today's record-index files; the stream slot's view of the recording settings.
//
// Thread: the command service thread (and the console on the main thread). The configuration
// store has its own lock. Every id-array edit holds the day file's BktRdbLock from its read to
// its write-back (the recorder and the stream side edit the same files). A stream slot's
// settings are written under its DeviceMutex.
// The uci tool is always started with separate argument words; the device id is checked to be
// a store name before it becomes part of any key or argument.
// Not done here: the playback position itself (remote playback provides it through the
// services table; until then a type-3 item answers result 0).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "command/app_internal.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "storage/bkt_rec.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"
#include "vcp/bind_manager.h"

namespace {

// Applies one registry item to the places that know a vehicle: its section in the configuration
// store, the car.reg.id list, the id arrays of today's two day files and the live stream slot.
// AppServicePZDevice checks the id and type, then dispatches to RegisterOrEdit, Unregister,
// ReadSettings or the playback service. An edit changes the store first and commits it, then
// updates the day files and the slot, which takes its values from the store. The return value says
// whether the item was handled; whether an edit worked is in the item's result field.
constexpr int kRegistryMax = 20;
// Twenty ids of at most 12 characters with spaces between them need 20 * 12 + 19 = 259 characters,
// well within this buffer.
constexpr int kRegListBytes = 1024;
constexpr const char* kConsoleDevice = "TT001011";

// A null option names the vehicle's section itself, "car.<id>"; otherwise BindCarKey builds the
// option key, and an empty string comes back when it refuses.
std::string CarKey(const char* id, const char* option)
{
    char key[96];
    if (option == nullptr) {
        snprintf(key, sizeof key, "car.%s", id);
        return key;
    }
    return BindCarKey(key, sizeof key, id, option) ? std::string(key) : std::string();
}

// Cuts a list at spaces and drops empty parts, so "A  B " gives A and B, and an empty text gives
// no entries.
std::vector<std::string> SplitList(const char* text)
{
    std::vector<std::string> out;
    std::string all(text);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t sp = all.find(' ', pos);
        std::string one = all.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        if (!one.empty()) {
            out.push_back(one);
        }
        if (sp == std::string::npos) {
            break;
        }
        pos = sp + 1;
    }
    return out;
}

int RunUci(AppMgr* mgr, const std::vector<std::string>& words)
{
    std::vector<std::string> argv = LIB_uci_tool_argv();
    argv.insert(argv.end(), words.begin(), words.end());
    // A runTool service, when set, takes the place of the real tool and receives the same argument
    // words.
    int rc = mgr->services.runTool != nullptr ? mgr->services.runTool(argv)
                                              : PlatformRunTool(argv, true, 10000);
    if (rc != 0) {
        PutLogs("**** <PZCmd> uci %s failed, status %d\n", words.empty() ? "" : words[0].c_str(),
                rc);
    }
    return rc;
}

void SetInt(const char* id, const char* option, int v)
{
    std::string key = CarKey(id, option);
    LIB_uci_set_int(key.c_str(), v);
}

// The result starts out as def, so the default also stands if the store call leaves it untouched.
int GetInt(const char* id, const char* option, int def)
{
    std::string key = CarKey(id, option);
    int v = def;
    LIB_uci_get_int(key.c_str(), &v, def);
    return v;
}

void WriteSettings(const PZDeviceInfo* item, const char* id)
{
    // The section comes first: uci sets an option only in a section that exists. The id serves as
    // both its name and its type.
    LIB_uci_set_str(CarKey(id, nullptr).c_str(), id);
    LIB_uci_set_str(CarKey(id, "vehicleid").c_str(), item->vehicleId);
    LIB_uci_set_str(CarKey(id, "driver").c_str(), item->driver);
    SetInt(id, "channel", item->channels);
    SetInt(id, "recenable", item->recVideo);
    SetInt(id, "recaudio", item->recAudio);
    // A zero resolution, fps or kbps is replaced by a default before it is stored, while channels
    // and picLevel are written as given, zero included.
    SetInt(id, "resolution", item->resolution != 0 ? item->resolution : 2);
    SetInt(id, "fps", item->fps != 0 ? item->fps : 7);
    SetInt(id, "piclevel", item->picLevel);
    SetInt(id, "bps", item->kbps != 0 ? int(item->kbps) : 96);
}

void ReadSettings(PZDeviceInfo* item, const char* id)
{
    // A vehicle without a stored name is shown under its device id.
    LIB_uci_get_str(CarKey(id, "vehicleid").c_str(), item->vehicleId, sizeof item->vehicleId, id);
    LIB_uci_get_str(CarKey(id, "driver").c_str(), item->driver, sizeof item->driver, "UnKnown");
    item->recVideo = uint8_t(GetInt(id, "recenable", 0));
    item->recAudio = uint8_t(GetInt(id, "recaudio", 0));
    item->resolution = uint8_t(GetInt(id, "resolution", 2));
    int fps = GetInt(id, "fps", 7);
    item->fps = uint8_t(fps != 0 ? fps : 7);
    item->picLevel = uint8_t(GetInt(id, "piclevel", 2));
    // 512 applies when the store has no bps or holds 0. A vehicle registered with kbps 0 was
    // stored with 96 by WriteSettings, so it reads back as 96.
    int bps = GetInt(id, "bps", 512);
    item->kbps = uint32_t(bps != 0 ? bps : 512);
    item->channels = uint8_t(GetInt(id, "channel", 1));
}

bool IdArraysAdd(const char* id)
{
    bool ok = AppServiceEditIdArray(id, 1, 0);
    // The call stands left of && so that the second file is edited even when the first one failed.
    ok = AppServiceEditIdArray(id, 1, 1) && ok;
    return ok;
}

// Shared by register and edit; reg matters only after a failed commit. The settings are written
// before the commit, and the slot is refreshed after it.
void RegisterOrEdit(AppMgr* mgr, PZDeviceInfo* item, const char* id, bool reg)
{
    item->result = 1;
    WriteSettings(item, id);
    char s[kRegListBytes] = {};
    int rc = LIB_uci_get_list("car.reg.id", s, sizeof s);
    PutLogs("s = [%s]\n", s);
    bool listed = false;
    for (const std::string& one : SplitList(s)) {
        listed = listed || one == id;
    }
    // An unreadable list counts as one without the id. The car.reg section is set first so that
    // add_list has a section to add to.
    if (rc != 0 || !listed) {
        LIB_uci_set_str("car.reg", "reg");
        RunUci(mgr, {"add_list", std::string("car.reg.id=") + id});
    }
    bool committed = LIB_uci_commit("car") == 0;
    item->result = committed ? 1 : 0;
    AppServiceSetDevArray(mgr, id);
    // A registration enters the day files even when the commit failed, an edit only after a good
    // commit. The result stays 0 after a failed commit in both cases.
    if (reg || committed) {
        if (!IdArraysAdd(id)) {
            item->result = 0;
        }
    }
}

void Unregister(AppMgr* mgr, PZDeviceInfo* item, const char* id)
{
    item->result = 1;
    char s[kRegListBytes] = {};
    LIB_uci_get_list("car.reg.id", s, sizeof s);
    std::vector<std::string> ids = SplitList(s);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (AppIdMatch(ids[i].c_str(), id)) {
            // The tool deletes a list entry by its position from 0: in "A B C", removing B passes
            // 1. The loop stops there, since the positions behind a removed entry shift down.
            RunUci(mgr, {"delete", "car.reg.id=" + std::to_string(i)});
            break;
        }
    }
    RunUci(mgr, {"delete", CarKey(id, nullptr)});
    PutLogs("**** unregister [%s]\n", id);
    if (LIB_uci_commit("car") != 0) {
        item->result = 0;
    } else {
        // The day files are touched only once the store has dropped the vehicle. An id missing
        // from either array makes its edit return false, which turns the result to 0.
        bool ok = AppServiceEditIdArray(id, 0, 0);
        ok = AppServiceEditIdArray(id, 0, 1) && ok;
        if (!ok) {
            item->result = 0;
        }
    }
    // With the section gone, the lookups fall back to their defaults, so a matching slot gets
    // recording off and one channel.
    AppServiceSetDevArray(mgr, id);
}

// The disk whose day files the registry edits: the one being recorded, else the one that will be.
bool TargetMount(char* out, size_t size)
{
    BKT_GetTargetPath(out, size);
    // No disk is being recorded to, so the current one in the mount table is used; with no disks
    // the path stays empty and the caller gives up.
    if (out[0] == '\0' && gbkt_mount_info.hddCnt > 0) {
        snprintf(out, size, "%s", gbkt_mount_info.hddInfo[gbkt_mount_info.curHddIdx].mount_path);
    }
    return out[0] != '\0';
}

// Creates today's day file with its zeroed parts (id array, events, record table).
bool CreateDayFile(const char* mount, const char* name, const std::string& mapped)
{
    std::string dir = std::string(mount) + "/rdb";
    std::string mdir = PlatformPath(dir);
    struct stat st {};
    if (stat(mdir.c_str(), &st) != 0) {
        // EEXIST is accepted because another thread may create the directory between the stat and
        // this call.
        if (mkdir(mdir.c_str(), 0755) != 0 && errno != EEXIST) {
            PutLogs("**** <PZCmd> MapIdx, failed create rdb directory [%s]\n", dir.c_str());
            return false;
        }
        PutLogs("<PZCmd> MapIdx, success create rdb directory [%s]\n", dir.c_str());
    }
    // O_TRUNC costs no data here: the caller comes only after stat found no such file, and it
    // holds the day file's lock.
    int fd = open(mapped.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        PutLogs("**** <PZCmd> MapIdx, failed create rdb file [%s]\n", name);
        return false;
    }
    PutLogs("<PZCmd> MapIdx, Success create rdb file [%s]\n", name);
    static const uint8_t kZeros[X_IDX_ARRAY_SIZE] = {};
    bool ok = true;
    // The steps run in file order and stop at the first failure: the id array is written, then the
    // file is extended to the start of the record table and finally to its full size.
    if (!BktWriteAt(fd, 0, kZeros, sizeof kZeros)) {
        PutLogs("**** <PZCmd> MapIdx, failed write id_array. [%s]\n", name);
        ok = false;
    } else if (ftruncate(fd, off_t(kRdbRdbsOffset)) != 0) {
        // The event table: zero bytes (a file extended by truncate reads as zeros).
        PutLogs("**** <PZCmd> MapIdx, failed write events. [%s]\n", name);
        ok = false;
    } else if (ftruncate(fd, off_t(kRdbFileSize)) != 0) {
        PutLogs("**** <Stream> MapIdx, failed write rdbs [%s]\n", name);
        ok = false;
    }
    close(fd);
    return ok;
}

}  // namespace

// Action 1 puts the id into the array, 0 clears its slot; cover selects which of today's two files
// is edited. The file is created when absent, even for a removal. An illegal id, a missing disk, a
// full array or an id that is not found returns false.
bool AppServiceEditIdArray(const char* id, int action, int cover)
{
    const char* fn = "AppServiceEditIdArray";
    // Looking one character past the slot size is enough to detect an id that is too long without
    // scanning further.
    size_t len = id != nullptr ? strnlen(id, kBktIdSlotSize + 1) : 0;
    if (len < 1 || len > kBktIdSlotSize) {
        PutLogs("**** <PZCmd> %s, device id is illegal [%s]\n", fn, id != nullptr ? id : "");
        return false;
    }
    char mount[kBktPathSize + 1] = {};
    if (!TargetMount(mount, sizeof mount)) {
        PutLogs("**** <PZCmd> %s, no recording disk\n", fn);
        return false;
    }
    char name[160];
    BktRdbName(name, sizeof name, mount, ClockNow(), cover != 0);
    std::string mapped = PlatformPath(name);
    // Locked under the unmapped name, before the existence check, and held until return, so
    // creation, read and write-back form one step for other holders of this lock.
    BktRdbLock lock(name);
    struct stat st {};
    if (stat(mapped.c_str(), &st) != 0 && !CreateDayFile(mount, name, mapped)) {
        return false;
    }
    int fd = open(mapped.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        PutLogs("**** <PZCmd> %s, failed to open rdb file [%s]\n", fn, name);
        return false;
    }
    PutLogs("<%s> open [%s]\n", fn, name);
    uint8_t ids[X_IDX_ARRAY_SIZE] = {};
    if (!BktReadAt(fd, 0, ids, sizeof ids)) {
        PutLogs("**** <PZCmd> %s, failed read id_array data\n", fn);
        close(fd);
        return false;
    }
    bool ok = true;
    bool write = true;
    if (action == 1) {
        bool changed = false;
        if (BktIdArrayAssign(ids, id, &changed) < 0) {
            ok = false;
            write = false;
        }
    } else if (action == 0) {
        int slot = BktIdArrayFind(ids, id);
        if (slot < 0) {
            ok = false;
            write = false;
        } else {
            // The whole slot is zeroed, so no rest of the old id remains behind a shorter one
            // assigned later.
            memset(ids + size_t(slot) * kBktIdSlotSize, 0, kBktIdSlotSize);
        }
    } else {
        PutLogs("**** <PZCmd> %s, wrong action [%d]\n", fn, action);
        ok = false;
        write = false;
    }
    if (write && !BktWriteAt(fd, 0, ids, sizeof ids)) {
        PutLogs("**** <PZCmd> %s, failed write id_array [%s]\n", fn, name);
    }
    close(fd);
    // Only the array of the cover 0 file goes to the recorder's cache; an edit with cover 1 leaves
    // the cache alone.
    if (cover == 0) {
        BKTREC_SetCachedIdArray(ids);
    }
    return ok;
}

void AppServiceSetDevArray(AppMgr* mgr, const char* id)
{
    if (mgr->streamSlots == nullptr) {
        return;
    }
    // The store is read before the loop, so no DeviceMutex is held during the lookups.
    int rec_v = GetInt(id, "recenable", 0);
    int rec_a = GetInt(id, "recaudio", 0);
    int ch = GetInt(id, "channel", 1);
    for (int i = 0; i < kStreamRegisteredSlots; ++i) {
        StreamDevice* s = mgr->streamSlots[i];
        if (s == nullptr) {
            continue;
        }
        OsaLock lock(&s->DeviceMutex);
        char sid[13];
        memcpy(sid, s->id, sizeof sid);
        // The local copy is always terminated, whatever the slot holds, before it is compared as a
        // string.
        sid[12] = 0;
        if (AppIdMatch(sid, id)) {
            s->REC_V.store(rec_v);
            s->REC_A.store(rec_a);
            s->channelCount.store(ch);
            return;
        }
    }
}

int AppServicePZDevice(AppMgr* mgr, PZDeviceInfo* item)
{
    char id[13];
    snprintf(id, sizeof id, "%s", item->id);
    // Together with the 13-byte buffer this admits ids of 8 to 12 characters; the console's
    // TT001011 has exactly 8.
    if (strlen(id) < 8) {
        PutLogs("**** <PZCmd> Device Id[%s] wrong length\n", id);
        return 0;
    }
    if (!LIB_uci_valid_name(id)) {
        // The id names a store section and is a word of the tool's arguments.
        PutLogs("**** <PZCmd> Device Id[%s] is not a valid name\n", id);
        return 0;
    }
    if (item->type > 5) {
        PutLogs("**** <PZCmd> cmd[%d] is out of Range\n", int(item->type));
        return 0;
    }
    switch (item->type) {
        case 0: {
            char s[kRegListBytes] = {};
            LIB_uci_get_list("car.reg.id", s, sizeof s);
            // With 19 entries one more is accepted; from 20 on a registration is refused before
            // anything is written.
            if (int(SplitList(s).size()) >= kRegistryMax) {
                PutLogs("**** <PZCmd> Can't register device more than %d\n", kRegistryMax);
                item->result = 0;
                return 0;
            }
            RegisterOrEdit(mgr, item, id, true);
            return 1;
        }
        case 1:
            Unregister(mgr, item, id);
            return 1;
        case 2:
            RegisterOrEdit(mgr, item, id, false);
            return 1;
        case 3:
            // Remote playback answers the position poll; without it nothing is playing.
            if (mgr->services.playbackPosition != nullptr) {
                mgr->services.playbackPosition(item);
            } else {
                item->result = 0;
            }
            return 1;
        case 4:
            PutLogs("**** <PZCmd> Unknown Cmd Type[%d]\n", int(item->type));
            return 1;
        // Only type 5 arrives here, since larger values were refused above.
        default:
            ReadSettings(item, id);
            return 1;
    }
}

// Sends a fixed test vehicle through the same path as a network item; op 0 registers and any other
// value unregisters. Resolution, fps and kbps stay 0, so a registration stores 2, 7 and 96.
void AppConsoleRegistry(int op)
{
    PZDeviceInfo item;
    item.type = op == 0 ? 0 : 1;
    snprintf(item.id, sizeof item.id, "%s", kConsoleDevice);
    snprintf(item.vehicleId, sizeof item.vehicleId, "ACD-9099");
    snprintf(item.driver, sizeof item.driver, "Console Tester");
    item.channels = 2;
    item.recVideo = 1;
    int rc = AppServicePZDevice(gAppMgr, &item);
    PutLogs("<Main> console: %s %s: %s (result %d)\n", op == 0 ? "register" : "unregister",
            kConsoleDevice, rc == 1 ? "handled" : "refused", int(item.result));
}
