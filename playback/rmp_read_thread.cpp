// Reader threads of the playback slots: one read step after another while a slot reads, the
// pacing to the asked speed, the end of downloads and of forgotten slots, and the MP4 output
// (a fragmented stream through Mp4PlaybackCallback, or a download file).
//
// Threads: Rmp_ReadFrameThd, one per slot. It holds the slot lock for a whole step and waits,
// with the lock released, between steps: for the pacing time, while the slot is paused, after a
// read found nothing new, and while the slot is idle (kRmpIdleWaitMs, a long bound: requests,
// seeks and quit wake it). The wait is one poll over the slot's wake eventfd (a request starts
// the slot within milliseconds) and the sockets of the receivers with output pending, whose
// queues it flushes as they become writable; it never waits for a receiver beyond the wait the
// pacing asked for.
// Does not: encode or queue for receivers (rmp_delivery.cpp), choose slots (rmp_slots.cpp).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "playback/rmp_internal.h"
#include "stream/stream_web.h"

namespace {

// Default parameter sets when a key frame carries none.
constexpr uint8_t kDefaultSps[9] = {0x67, 0x64, 0x00, 0x1E, 0xAC, 0xE8, 0x0A, 0x03, 0xD9};
constexpr uint8_t kDefaultPps[4] = {0x68, 0xEE, 0x3C, 0x30};
constexpr uint8_t kAacConfig[3] = {0x15, 0x88, 0x00};
constexpr uint32_t kAacSamples = 1024;
constexpr uint32_t kAudioRate = 8000;
constexpr int kSpsSearchBytes = 256;

// Waits us microseconds with the slot lock released, or less when a request wakes the slot;
// meanwhile flushes the receivers whose sockets take bytes again (caller holds the slot lock).
void WaitUs(RmpCtrl* p, int64_t us)
{
    if (us <= 0) {
        return;
    }
    int64_t deadline = MonotonicUs() + us;
    std::vector<struct pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({p->wake_fd, POLLIN, 0});
        Rmp_PendingFds(p, &fds);
        int64_t left = deadline - MonotonicUs();
        if (left < 0) {
            left = 0;
        }
        struct timespec ts = {time_t(left / 1000000), long(left % 1000000) * 1000};
        OSA_mutexUnlock(&p->slot_lock);
        int r = ppoll(fds.data(), nfds_t(fds.size()), &ts, nullptr);
        OSA_mutexLock(&p->slot_lock);
        bool woken = false;
        if (r > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t v;
            while (read(p->wake_fd, &v, sizeof v) == ssize_t(sizeof v)) {
            }
            woken = true;
        }
        // Also without readiness: the behind rule runs on time for a receiver that reads nothing.
        if (fds.size() > 1) {
            Rmp_FlushAgents(p);
        }
        if (woken || MonotonicUs() >= deadline || p->wake_fd < 0) {
            return;
        }
    }
}

bool IsDownload(float s) { return s == kRmpSpeedRangeDownload || s == kRmpSpeedClipDownload; }

int FrameFps(int rate) { return rate >= 1 && rate <= 60 ? rate : kRmpDefaultFps; }

// The SPS and PPS of a key frame: start code at a (< 256), SPS of b bytes after it, PPS of c
// bytes after that. true when found with lengths 1-64.
bool FindParamSets(const uint8_t* d, uint32_t n, RmpCtrl* p, int* a_out, int* b_out, int* c_out)
{
    auto start_at = [&](uint32_t from) -> int64_t {
        for (uint32_t i = from; i + 4 <= n; ++i) {
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
                return i;
            }
        }
        return -1;
    };
    int64_t a = start_at(0);
    if (a < 0 || a >= kSpsSearchBytes) {
        return false;
    }
    int64_t s2 = start_at(uint32_t(a + 4));
    if (s2 < 0) {
        return false;
    }
    int64_t b = s2 - (a + 4);
    int64_t s3 = start_at(uint32_t(s2 + 4));
    if (s3 < 0) {
        return false;
    }
    int64_t c = s3 - (s2 + 4);
    *a_out = int(a);
    *b_out = int(b);
    *c_out = int(c);
    if (b < 1 || b > 64 || c < 1 || c > 64) {
        return false;
    }
    memcpy(p->sps, d + a + 4, size_t(b));
    p->sps_len = uint32_t(b);
    memcpy(p->pps, d + s2 + 4, size_t(c));
    p->pps_len = uint32_t(c);
    return true;
}

void LearnParamSets(RmpCtrl* p, const uint8_t* payload, uint32_t len, int ch)
{
    int a = 0, b = 0, c = 0;
    if (FindParamSets(payload, len, p, &a, &b, &c)) {
        PutLogs("<Rmp> [%d] sps %u bytes, pps %u bytes\n", ch, p->sps_len, p->pps_len);
        PutLogs("%d, %d, %d\n", a, b, c);
    } else {
        PutLogs("**** <Rmp> [%d] can't find sps/pps, use default\n", ch);
        HexDumpBytes(payload, len < 64 ? int(len) : 64);
        memcpy(p->sps, kDefaultSps, sizeof kDefaultSps);
        p->sps_len = sizeof kDefaultSps;
        memcpy(p->pps, kDefaultPps, sizeof kDefaultPps);
        p->pps_len = sizeof kDefaultPps;
    }
    p->params_known = 1;
}

void MarkServed(RmpCtrl* p) { p->last_active = int32_t(ClockNow()); }

// Keeps the position trailer of a video record and counts the GPS flag on.
void NotePosition(RmpCtrl* p, const PlaybackFrame* f)
{
    if (f->kind == 1 && f->size >= 160) {
        memcpy(p->pos_text, f->buf + f->size - kRmpRecordTrailerBytes, kRmpRecordTrailerBytes);
        p->pos_text[kRmpRecordTrailerBytes] = '\0';
        if (p->gps_flag == 1) {
            p->gps_flag = 2;
        }
    }
}

bool MakeSetup(RmpCtrl* p, Mp4Setup* s)
{
    *s = Mp4Setup{};
    s->video_timescale = 90000;
    s->default_frame_rate = 10;
    s->width = 640;
    s->height = 480;
    const uint8_t* sps = p->sps;
    uint32_t sps_len = p->sps_len;
    const uint8_t* pps = p->pps;
    uint32_t pps_len = p->pps_len;
    if (sps_len == 0 || sps_len > kMp4SpsRoom || pps_len == 0 || pps_len > kMp4PpsRoom) {
        // The setup has room for 64 SPS and 8 PPS bytes: never overrun it.
        PutLogs("**** <Rmp> [%d] sps %u / pps %u bytes do not fit the MP4 setup, use default\n",
                p->frame_ch, sps_len, pps_len);
        sps = kDefaultSps;
        sps_len = sizeof kDefaultSps;
        pps = kDefaultPps;
        pps_len = sizeof kDefaultPps;
    }
    memcpy(s->sps, sps, sps_len);
    s->sps_len = uint16_t(sps_len);
    memcpy(s->pps, pps, pps_len);
    s->pps_len = uint16_t(pps_len);
    s->audio_sample_rate = kAudioRate;
    s->audio_samples_per_frame = kAacSamples;
    memcpy(s->audio_config, kAacConfig, sizeof kAacConfig);
    s->audio_config_len = 3;
    return true;
}

void WriteVideo(RmpCtrl* p, const uint8_t* d, uint32_t n, uint32_t dur, int key)
{
    if (IsDownload(p->speed.load())) {
        if (p->mp4_file != 0) {
            Mp4FileWriteVideoSample(p->mp4_file, d, int(n), dur, key);
            MarkServed(p);
            p->frames_sent++;
        }
    } else if (p->Mp4SessionIdx >= 0) {
        Mp4WriteVideoSample(p->Mp4SessionIdx, d, int(n), dur, key);
    }
}

void WriteAudio(RmpCtrl* p, const uint8_t* d, uint32_t n)
{
    if (IsDownload(p->speed.load())) {
        if (p->mp4_file != 0) {
            Mp4FileWriteAudioSample(p->mp4_file, d, int(n), kAacSamples);
        }
    } else if (p->Mp4SessionIdx >= 0) {
        Mp4WriteAudioSample(p->Mp4SessionIdx, d, int(n), kAacSamples);
    }
}

// MP4 output of one video frame (the payload without frame head and trailer).
void Mp4Step(RmpCtrl* p, const PlaybackFrame* f, const uint8_t* payload, uint32_t len)
{
    p->frame_ch = f->ch;
    p->mp4_ch_key = f->ch;
    if (!p->params_known && f->key) {
        LearnParamSets(p, payload, len, f->ch);
    }
    int fps = FrameFps(f->frame_rate);
    uint32_t dur = uint32_t(90 * (1000 / fps));
    if (!p->mp4_started && p->params_known) {
        Mp4Setup s;
        MakeSetup(p, &s);
        Rmp_EndMp4(p);
        float spd = p->speed.load();
        if (IsDownload(spd)) {
            s.stream_form = 0;
            std::string dir = PlatformPath(kRmpBackupDir);
            mkdir(dir.c_str(), 0755);
            snprintf(p->dl_path, sizeof p->dl_path, "%s/%d.mp4", kRmpBackupDir,
                     p->ClientId.load());
            std::string mapped = PlatformPath(p->dl_path);
            // A new file, never the old one rewritten: a download sender may still be reading
            // the last file of this client id.
            unlink(mapped.c_str());
            p->mp4_file = Mp4FileCreate(mapped.c_str(), &s);
            if (p->mp4_file == 0) {
                PutLogs("**** <Rmp> Can't open file (%s)\n", p->dl_path);
                Rmp_CloseBasket(p);
                return;
            }
            p->dl_ready = 0;
        } else {
            s.stream_form = 1;
            p->Mp4SessionIdx = Mp4Init(&s, Mp4PlaybackCallback, p);
            if (p->Mp4SessionIdx < 0) {
                PutLogs("**** <Rmp> Mp4Init failed (%d)\n", p->Mp4SessionIdx);
                p->Mp4SessionIdx = -1;
                return;
            }
        }
        PutLogs("#### Init (%d)\n", p->index);
        PutLogs("\n\n p_ctrl->Mp4SessionIdx = %d\n\n", p->Mp4SessionIdx);
        p->mp4_started = 1;
        p->last_audio_sec = int32_t(ClockNow());
        // The key frame that set the output up is its first sample (a file or stream that
        // starts with delta frames cannot be decoded up to the next key frame).
    }
    if (!p->mp4_started) {
        return;
    }
    // A stream receiver whose output queue is full loses whole frames up to the next key frame:
    // the writer never sees them (the next fragment's decode time says where it goes on).
    if (!IsDownload(p->speed.load()) && !Rmp_AdmitFrame(p, f->ch, f->key != 0)) {
        NotePosition(p, f);
        return;
    }
    WriteVideo(p, payload, len, dur, f->key);
    p->last_vtime = uint32_t(f->sec);
    time_t now = ClockNow();
    if (now - p->last_audio_sec > 1) {
        p->audio_missing = 1;
    }
    if (p->audio_missing) {
        if (p->last_audio_sec != int32_t(now)) {
            p->last_audio_sec = int32_t(now);
            p->silent_count = 0;
        }
        if (p->silent_count < kRmpSilentPerSecondMax) {
            WriteAudio(p, SilentAacFrame(), uint32_t(kSilentAacBytes));
            p->silent_count++;
            if (p->silent_count == 1) {
                PutLogs("......................................PACK(%d) Playback...[%s]..AAAAAAAAAA "
                        "EMPTY\n",
                        p->silent_count, p->device_id);
            }
        }
    }
    NotePosition(p, f);
    p->cur_ts = f->timestamp_us;
}

// The end of a download or of a slot nobody is served by: true when the slot must stop.
bool DownloadEnded(RmpCtrl* p, int32_t frame_sec, time_t now)
{
    int32_t idle = int32_t(now) - p->last_active.load();
    char when[32];
    struct tm tmv;
    time_t ds = time_t(p->dl_start);
    localtime_r(&ds, &tmv);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
    if (p->event_clip) {
        int32_t d = frame_sec - p->dl_start;
        if ((p->dl_start != 0 && (d > kRmpClipEndMarginSec || d < -kRmpClipEndMarginSec)) ||
            idle > kRmpClipEndMarginSec) {
            PutLogs("<Rmp> Event Clip Backup Finished, From [%s] \n", when);
            return true;
        }
        return false;
    }
    // The range is [start, start + minutes): a frame at the end second belongs to what follows.
    if ((p->dl_start != 0 && frame_sec >= p->dl_start + 60 * p->dl_minutes) ||
        idle > kRmpRangeEndMarginSec) {
        PutLogs("<Rmp> Normal Backup Finished, From [%s] \n", when);
        return true;
    }
    return false;
}

void StopSlot(RmpCtrl* p)
{
    Rmp_CloseBasket(p);
    p->next_state = RMP_STATE_IDLE;
    Rmp_CloseClient(p);
}

}  // namespace

// ---------------------------------------------------------------- MP4 output

void Rmp_EndMp4(RmpCtrl* p)
{
    if (p->mp4_file != 0) {
        Mp4FileClose(p->mp4_file);
        p->mp4_file = 0;
        p->dl_ready = 1;
    }
    if (p->Mp4SessionIdx >= 0) {
        Mp4Quit(p->Mp4SessionIdx);
        p->Mp4SessionIdx = -1;
    }
    p->mp4_started = 0;
}

// ---------------------------------------------------------------- pacing

int64_t Rmp_PaceFrame(RmpCtrl* p, int vch, int frame_rate, time_t now)
{
    int fps = FrameFps(frame_rate);
    int count = p->ch_count > 0 ? p->ch_count : 1;
    float speed = p->speed.load();
    if (vch >= 0 && vch < kRmpPaceChannels) {
        if (int32_t(now) == p->pace_sec[vch]) {
            p->pace_cnt[vch]++;
        } else {
            if (float(p->pace_cnt[vch]) < float(fps) * speed) {
                p->factor -= kRmpPaceStep;
            } else {
                p->factor += kRmpPaceStep;
            }
            PutLogs("<%s> Device(%s) Ch(%d) Fps(%d) Fac(%0.2f), dFPS(%1.0f) Spd(%1.0f) "
                    "Cnt(%1.0f)\n",
                    "Rmp_StreamRead", p->device_id, vch, p->pace_cnt[vch], double(p->factor),
                    double(fps), double(speed), double(count));
            p->pace_cnt[vch] = 0;
            p->pace_sec[vch] = int32_t(now);
        }
    }
    double sec = double(p->factor) / (double(fps) * double(count));
    if (sec <= 0) {
        return 0;
    }
    return int64_t(sec * 1e6 + 0.5);
}

// ---------------------------------------------------------------- read step

int Rmp_StreamRead(RmpCtrl* p)
{
    p->wait_us = 0;
    {
        OsaLock a(&p->agent_lock);
        if (p->agent_list.count == 0) {
            return 0;
        }
    }
    float speed = p->speed.load();
    PlaybackFrame f;
    f.buf = p->frame_buf;
    f.buf_size = kRmpFrameBufferBytes;
    int rv;
    {
        OsaLock a(&p->agent_lock);
        int ispeed = speed >= float(INT_MAX) ? INT_MAX : int(speed);
        rv = BKTRMP_ReadNextFrame(&p->rd, &f, 1, ispeed);
    }
    time_t now = ClockNow();
    if (rv != 1) {
        if (p->rd.is_open && ++p->idle_reads < kRmpFrameFaultLimit) {
            // A basket change or the live edge of the basket being recorded, not the end.
            int32_t idle = int32_t(now) - p->last_active.load();
            int margin = p->event_clip ? kRmpClipEndMarginSec : kRmpRangeEndMarginSec;
            if (idle > margin) {
                DownloadEnded(p, 0, now);
                StopSlot(p);
                return 0;
            }
            p->wait_us = p->idle_reads > 1 ? int64_t(kRmpLiveEdgeWaitMs) * 1000 : 0;
            return 1;
        }
        PutLogs("**** <Rmp> Read frame error. then player will be stopped rv(%d)\n", rv);
        StopSlot(p);
        return 0;
    }
    p->idle_reads = 0;
    p->cur_time = f.sec;
    if (f.kind == 1 && !IsDownload(speed)) {
        p->wait_us = Rmp_PaceFrame(p, f.dev_ch, f.frame_rate, now);
    }
    // An uploaded clip is filed when it arrives, long after it was captured: its time is the
    // vehicle's capture time, which the event time asked refers to.
    int32_t frame_sec = p->event_clip ? int32_t(f.timestamp_us / 1000000) : f.sec;
    if (DownloadEnded(p, frame_sec, now)) {
        StopSlot(p);
        return 0;
    }
    if (f.ch > kRmpMaxFrameChannel || f.ch < 0) {
        PutLogs("**** <Rmp> f_info->ch = %d, wrong!\n", f.ch);
        return 1;
    }
    int type = p->stream_type.load();
    if (f.kind == 1) {
        if (f.ch < kRmpChannels && !p->started[f.ch]) {
            if (!f.key) {
                return 1;
            }
            p->started[f.ch] = 1;
        }
        if (f.size < uint32_t(kRmpRecordHeadBytes + kRmpRecordTrailerBytes)) {
            return 1;
        }
        const uint8_t* payload = f.buf + kRmpRecordHeadBytes;
        uint32_t len = f.size - uint32_t(kRmpRecordHeadBytes + kRmpRecordTrailerBytes);
        if (type == kRmpStreamMp4) {
            Mp4Step(p, &f, payload, len);
        } else if (type == kRmpStreamWs || type == kRmpStreamRtsp) {
            if (!p->params_known && f.key) {
                LearnParamSets(p, payload, len, f.ch);
            }
            Rmp_StreamIteratorH264(p, &f);
        } else {
            Rmp_StreamIterator(p, &f);
        }
        return 1;
    }
    if (f.kind == 2) {
        if (type == kRmpStreamMp4) {
            // Stored audio records: frame head, the AAC frame (ADTS), position trailer.
            uint32_t wrap = uint32_t(kRmpRecordHeadBytes + kRmpRecordTrailerBytes);
            if (p->mp4_started && f.size > wrap + 7) {
                const uint8_t* payload = f.buf + kRmpRecordHeadBytes;
                if (payload[0] == 0xFF && (payload[1] & 0xF0) == 0xF0 &&
                    (IsDownload(speed) || Rmp_AdmitFrame(p, p->frame_ch, false))) {
                    WriteAudio(p, payload, f.size - wrap);
                    p->last_atime = uint32_t(f.sec);
                    p->audio_missing = 0;
                    p->last_audio_sec = int32_t(now);
                }
            }
        } else if (type == kRmpStreamApp) {
            Rmp_StreamIterator(p, &f);
        }
    }
    return 1;
}

// ---------------------------------------------------------------- the thread

void* Rmp_ReadFrameThd(void* arg)
{
    auto* p = static_cast<RmpCtrl*>(arg);
    char name[16];
    snprintf(name, sizeof name, "Rmp_ReadFrame%d", p->index);  // per slot, for top -H and tests
    pthread_setname_np(pthread_self(), name);
    OSA_mutexLock(&p->slot_lock);
    while (!gReadFrameTerminated.load()) {
        if (p->next_state.load() != RMP_STATE_START) {
            WaitUs(p, int64_t(kRmpIdleWaitMs) * 1000);
            continue;
        }
        if (p->speed.load() == 0) {
            Rmp_StreamIteratorH264(p, nullptr);
            WaitUs(p, int64_t(kRmpPauseWaitMs) * 1000);
            continue;
        }
        if (Rmp_StreamRead(p) == 0) {
            p->next_state = RMP_STATE_IDLE;
            continue;
        }
        if (p->wait_us > 0) {
            WaitUs(p, p->wait_us);
        } else {
            // Downloads run as fast as the disk allows; let requests take the slot lock.
            OSA_mutexUnlock(&p->slot_lock);
            sched_yield();
            OSA_mutexLock(&p->slot_lock);
        }
    }
    OSA_mutexUnlock(&p->slot_lock);
    return nullptr;
}
