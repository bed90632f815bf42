// Test helpers for MP4 output: a box walker, real H.264/AAC frames made by ffmpeg, and a tool
// runner. Shared by the MP4 writer tests and the HTTP-MP4/WebSocket delivery tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/bytes.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

struct Box {
    std::string type;
    size_t offset = 0;  // of the box head within the walked buffer
    size_t size = 0;
};

// The boxes that follow each other in [data+from, data+to).
inline std::vector<Box> Children(const uint8_t* data, size_t from, size_t to)
{
    std::vector<Box> out;
    size_t pos = from;
    while (pos + 8 <= to) {
        Box b;
        b.size = GetU32BE(data + pos);
        b.type.assign(reinterpret_cast<const char*>(data + pos + 4), 4);
        b.offset = pos;
        if (b.size < 8 || pos + b.size > to) {
            break;
        }
        out.push_back(b);
        pos += b.size;
    }
    return out;
}

// Finds the box at a path such as "moov/trak/mdia/minf/stbl/stsd"; index picks among equal
// siblings at the last step. Container payload offsets: stsd +16, avc1 +86, mp4a +36.
inline bool FindBox(const uint8_t* data, size_t len, const std::string& path, Box* out,
                    int index = 0)
{
    size_t from = 0;
    size_t to = len;
    std::string rest = path;
    while (true) {
        size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash);
        bool last = slash == std::string::npos;
        int seen = 0;
        bool found = false;
        for (const Box& b : Children(data, from, to)) {
            if (b.type == name) {
                if (last && seen++ != index) {
                    continue;
                }
                *out = b;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
        if (last) {
            return true;
        }
        size_t skip = 8;
        if (name == "stsd") {
            skip = 16;
        } else if (name == "avc1") {
            skip = 86;
        } else if (name == "mp4a" || name == "Opus") {
            skip = 36;
        }
        from = out->offset + skip;
        to = out->offset + out->size;
        rest = rest.substr(slash + 1);
    }
}

// A fresh folder under /tmp, removed with everything in it when the test program ends.
inline std::string TempDir()
{
    struct Folders {
        std::vector<std::string> paths;
        ~Folders()
        {
            for (const std::string& p : paths) {
                std::error_code ec;
                std::filesystem::remove_all(p, ec);
            }
        }
    };
    static Folders folders;
    char tmpl[] = "/tmp/pz_mp4_XXXXXX";
    char* d = mkdtemp(tmpl);
    if (d == nullptr) {
        std::perror("mkdtemp");
        std::abort();  // never fall back to a shared folder that a clean-up would then remove
    }
    folders.paths.emplace_back(d);
    return d;
}

inline bool HaveTool(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a shell command line built by the test from its own constants; returns the exit status
// and the combined output.
inline int RunCapture(const std::string& cmd, std::string* output)
{
    std::string full = cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n;
    output->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        output->append(buf, n);
    }
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The NAL units of an Annex B buffer, without start codes.
inline std::vector<Bytes> NalUnits(const Bytes& s)
{
    std::vector<Bytes> out;
    size_t begin = std::string::npos;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (begin != std::string::npos) {
                size_t end = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
                out.emplace_back(s.begin() + long(begin), s.begin() + long(end));
            }
            begin = i + 3;
            i += 2;
        }
    }
    if (begin != std::string::npos && begin < s.size()) {
        out.emplace_back(s.begin() + long(begin), s.end());
    }
    return out;
}

struct AccessUnit {
    Bytes bytes;  // Annex B, 4-byte start codes as the encoder wrote them
    bool key = false;
};

// Splits an Annex B stream into access units: a new unit starts at an SPS or an access unit
// delimiter, or at a slice whose first_mb_in_slice is 0 (its first bit 1) after a slice.
inline std::vector<AccessUnit> SplitAccessUnits(const Bytes& s)
{
    std::vector<size_t> starts;  // start code positions (4-byte codes from their first zero)
    std::vector<size_t> nal_at;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            nal_at.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<AccessUnit> out;
    bool prev_slice = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t a = starts[k];
        size_t b = k + 1 < starts.size() ? starts[k + 1] : s.size();
        size_t n = nal_at[k];
        int type = s[n] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool first_mb0 = slice && n + 1 < s.size() && (s[n + 1] & 0x80) != 0;
        if (out.empty() || type == 7 || type == 9 || (first_mb0 && prev_slice)) {
            out.push_back(AccessUnit{});
        }
        out.back().bytes.insert(out.back().bytes.end(), s.begin() + long(a), s.begin() + long(b));
        if (type == 5) {
            out.back().key = true;
        }
        prev_slice = slice;
    }
    return out;
}

// Real H.264 frames: size WxH, 25 fps, a key frame every gop frames, no B-frames, key frames
// as SPS PPS [SEI] IDR. Empty when ffmpeg is missing.
inline std::vector<AccessUnit> MakeH264(const std::string& dir, int frames, int gop = 25,
                                        const char* size = "320x240")
{
    std::string path = dir + "/v.h264";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::string(size) +
                      ":rate=25 -frames:v " + std::to_string(frames) +
                      " -c:v libx264 -preset ultrafast -tune zerolatency -threads 1 -bf 0 -g " +
                      std::to_string(gop) + " -x264-params repeat-headers=1 -f h264 " + path;
    std::string out;
    if (RunCapture(cmd, &out) != 0) {
        return {};
    }
    return SplitAccessUnits(ReadFile(path));
}

// Real AAC-LC frames with ADTS heads: 8000 Hz mono tone. Empty when ffmpeg is missing.
inline std::vector<Bytes> MakeAac(const std::string& dir, double seconds)
{
    std::string path = dir + "/a.aac";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " +
                      std::to_string(seconds) + " -c:a aac -ac 1 -ar 8000 -f adts " + path;
    std::string out;
    if (RunCapture(cmd, &out) != 0) {
        return {};
    }
    Bytes all = ReadFile(path);
    std::vector<Bytes> frames;
    size_t pos = 0;
    while (pos + 7 <= all.size() && all[pos] == 0xFF && (all[pos + 1] & 0xF0) == 0xF0) {
        size_t len = ((all[pos + 3] & 3u) << 11) | (size_t(all[pos + 4]) << 3) |
                     (all[pos + 5] >> 5);
        if (len < 7 || pos + len > all.size()) {
            break;
        }
        frames.emplace_back(all.begin() + long(pos), all.begin() + long(pos + len));
        pos += len;
    }
    return frames;
}

}  // namespace mp4test
