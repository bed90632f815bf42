// Fuzz target for every payload decoder of the command port. The first byte picks the record;
// the rest is its bytes (padded with zeros to the record size, as a short read leaves the work
// area). A decoded record re-encodes to a record that decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "command/command_items.h"

namespace {

// Decodes in, encodes the result into a fresh buffer, decodes that and aborts unless same()
// accepts both values. Values are compared rather than bytes, so input bytes that the decoder
// drops cannot cause a failure. N is given by hand at each call and must cover all that enc writes
// and dec reads.
template <typename T, size_t N>
void RoundTrip(const uint8_t* in, T (*dec)(const uint8_t*), void (*enc)(const T&, uint8_t*),
               bool (*same)(const T&, const T&))
{
    T a = dec(in);
    // Left uninitialised: a byte that enc skips but dec reads has no defined value and may surface
    // as a mismatch.
    uint8_t out[N];
    enc(a, out);
    T b = dec(out);
    if (!same(a, b)) {
        std::abort();
    }
}

bool SameDev(const DevInfoItem& a, const DevInfoItem& b)
{
    return std::strcmp(a.id, b.id) == 0 && std::strcmp(a.position, b.position) == 0 &&
           a.online == b.online && a.voltage == b.voltage && a.time == b.time;
}
// The id is compared as text up to its terminator, but echo as raw bytes over its full size, so a
// difference after a zero byte in echo still counts.
bool SameCtrl(const CtrlItem& a, const CtrlItem& b)
{
    return a.code == b.code && std::strcmp(a.id, b.id) == 0 && a.value == b.value &&
           std::memcmp(a.echo, b.echo, sizeof a.echo) == 0;
}
bool SameEvent(const EventItem& a, const EventItem& b)
{
    return a.sequence == b.sequence && std::strcmp(a.id, b.id) == 0 &&
           std::memcmp(a.flags, b.flags, sizeof a.flags) == 0;
}
bool SamePZ(const PZDeviceInfo& a, const PZDeviceInfo& b)
{
    return a.type == b.type && std::strcmp(a.id, b.id) == 0 &&
           std::strcmp(a.position, b.position) == 0 && a.kbps == b.kbps && a.result == b.result;
}
bool SameForm(const QueryForm& a, const QueryForm& b)
{
    return std::strcmp(a.id, b.id) == 0 && a.start == b.start && a.end == b.end &&
           a.filter == b.filter;
}
bool SameRecord(const EventRecord& a, const EventRecord& b)
{
    // memcmp compares the stored bits of vehicleX, so a floating-point NaN, which == would call
    // unequal to itself, still matches its copy.
    return a.type == b.type && std::strcmp(a.id, b.id) == 0 && a.eventTime == b.eventTime &&
           std::strcmp(a.fenceName, b.fenceName) == 0 &&
           std::memcmp(&a.vehicleX, &b.vehicleX, sizeof a.vehicleX) == 0;
}
bool SameMap(const RecordDayMap& a, const RecordDayMap& b)
{
    return std::strcmp(a.id, b.id) == 0 && a.start == b.start &&
           std::memcmp(a.minutes, b.minutes, sizeof a.minutes) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Guards data[0] and keeps size - 1 below from wrapping around.
    if (size < 1) {
        return 0;
    }
    // Every case decodes from this one buffer, so kRecordDayMapSize must be no smaller than any
    // other record size used below.
    std::vector<uint8_t> in(kRecordDayMapSize, 0);
    // Longer input is cut at the buffer size; a one-byte input copies nothing and tests an
    // all-zero record.
    std::memcpy(in.data(), data + 1, size - 1 < in.size() ? size - 1 : in.size());
    const uint8_t* p = in.data();
    // Remainders 0 to 9 have their own case and 10 falls to default: byte 25 gives 3, byte 21
    // gives 10.
    switch (data[0] % 11) {
        case 0:
            RoundTrip<DevInfoItem, kDevInfoItemSize>(p, DevInfoItemDecode, DevInfoItemEncode,
                                                     SameDev);
            break;
        case 1:
            RoundTrip<CtrlItem, kCtrlItemSize>(p, CtrlItemDecode, CtrlItemEncode, SameCtrl);
            break;
        case 2:
            RoundTrip<EventItem, kEventItemSize>(p, EventItemDecode, EventItemEncode, SameEvent);
            break;
        case 3:
            RoundTrip<PZDeviceInfo, kPZDeviceInfoSize>(p, PZDeviceInfoDecode, PZDeviceInfoEncode,
                                                       SamePZ);
            break;
        case 4:
            RoundTrip<QueryForm, kFormQItemSize>(p, FormQItemDecode, FormQItemEncode, SameForm);
            break;
        // Fills the same QueryForm as case 4 through another decoder and encoder pair, so SameForm
        // serves both.
        case 5:
            RoundTrip<QueryForm, kSearchEventItemSize>(p, SearchEventItemDecode,
                                                       SearchEventItemEncode, SameForm);
            break;
        case 6:
            RoundTrip<EventRecord, kEventRecordSize>(p, EventRecordDecode, EventRecordEncode,
                                                     SameRecord);
            break;
        case 7:
            RoundTrip<EventRecord, kFenceEventRecordSize>(p, FenceEventRecordDecode,
                                                          FenceEventRecordEncode, SameRecord);
            break;
        case 8:
            RoundTrip<RecordDayMap, kRecordDayMapSize>(p, RecordDayMapDecode, RecordDayMapEncode,
                                                       SameMap);
            break;
        case 9: {
            FwUrlItem f = FwUrlItemDecode(p);
            uint8_t out[kFwUrlItemSize];
            FwUrlItemEncode(f, out);
            // The second decode is a temporary that lives until the whole condition is evaluated,
            // so its url stays valid during strcmp.
            if (std::strcmp(FwUrlItemDecode(out).url, f.url) != 0) {
                std::abort();
            }
            break;
        }
        // No round trip here, only a bound on the decoded text: 15 characters is the longest
        // dotted IPv4 address, as in 255.255.255.255.
        default: {
            RemoteLogItem l = RemoteLogItemDecode(p);
            if (std::strlen(l.ip) > 15) {
                std::abort();
            }
            break;
        }
    }
    return 0;
}
