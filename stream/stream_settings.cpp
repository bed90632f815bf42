// The stream module's integer settings in one table, read through ConfigReadInt (which logs an
// out-of-range value with its key and uses the default). Per-vehicle keys ("car.<id>.*") are
// read by StreamDeviceKeyInt; they have defaults but no ranges.
//
// Threads: any (the configuration store's reads are thread-safe); no state of its own.
//
//   key                                   default   range           read by
//   "protocol.stream.viewer_queue_bytes"  4194304   65536..67108864 delivery (every 30 s)
//   "protocol.stream.viewer_behind_ms"    10000     500..600000     delivery (every 30 s)
//   "protocol.stream.gop_cache"           1         0..1            delivery (every 30 s)
//   "protocol.stream.login_pending_max"   512       8..65536        the listener's door (start)
#include "foundation/config.h"
#include "stream/stream_delivery.h"
#include "stream/stream_internal.h"

namespace {

constexpr int kQueueBytesMin = 64 * 1024;
constexpr int kQueueBytesMax = 64 * 1024 * 1024;
constexpr int kBehindMsMin = 500;
constexpr int kBehindMsMax = 600000;
constexpr int kLoginPendingDefault = 512;
constexpr int kLoginPendingMin = 8;
constexpr int kLoginPendingMax = 65536;

constexpr ConfigIntSetting kSettings[] = {
    {"protocol.stream.viewer_queue_bytes", kStreamViewerQueueBytesDefault, kQueueBytesMin,
     kQueueBytesMax},
    {"protocol.stream.viewer_behind_ms", kStreamViewerBehindMsDefault, kBehindMsMin,
     kBehindMsMax},
    {"protocol.stream.gop_cache", 1, 0, 1},
    {"protocol.stream.login_pending_max", kLoginPendingDefault, kLoginPendingMin,
     kLoginPendingMax},
};
static_assert(sizeof kSettings / sizeof kSettings[0] == size_t(StreamSetting::kCount),
              "one table row per stream setting");

}  // namespace

int StreamSettingInt(StreamSetting s)
{
    size_t i = size_t(s);
    if (i >= size_t(StreamSetting::kCount)) {
        return 0;
    }
    return ConfigReadInt(kSettings[i], "Stream");
}
