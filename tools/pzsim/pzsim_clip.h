// The simulator's media: an H.264 Annex B file cut into access units as a vehicle sends them
// (every NAL unit behind a 4-byte start code, SEI and access-unit delimiters dropped, a key
// frame = SPS, PPS, IDR), and an AAC ADTS file cut into frames. Shared by the simulator and the
// tests that check what a viewer receives. Header-only; no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pzsim {

struct Clip {
    std::vector<std::vector<uint8_t>> frames;   // video access units
    std::vector<bool> key;
};

// Splits Annex B bytes into NAL units (without start codes).
inline std::vector<std::vector<uint8_t>> SplitNals(const std::vector<uint8_t>& d)
{
    std::vector<std::vector<uint8_t>> out;
    size_t n = d.size();
    size_t i = 0;
    size_t start = SIZE_MAX;
    while (i + 3 <= n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && d[end - 1] == 0) {
                    --end;
                }
                out.emplace_back(d.begin() + long(start), d.begin() + long(end));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != SIZE_MAX && start < n) {
        out.emplace_back(d.begin() + long(start), d.end());
    }
    return out;
}

// Groups NAL units into access units; each slice NAL (1 or 5) ends one unit.
inline Clip ClipFromAnnexB(const std::vector<uint8_t>& d)
{
    Clip clip;
    std::vector<uint8_t> au;
    bool key = false;
    for (const auto& nal : SplitNals(d)) {
        if (nal.empty()) {
            continue;
        }
        int type = nal[0] & 0x1F;
        if (type == 6 || type == 9) {
            continue;
        }
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        au.insert(au.end(), kStart, kStart + 4);
        au.insert(au.end(), nal.begin(), nal.end());
        if (type == 5) {
            key = true;
        }
        if (type == 1 || type == 5) {
            clip.frames.push_back(au);
            clip.key.push_back(key);
            au.clear();
            key = false;
        }
    }
    return clip;
}

inline bool ReadFile(const std::string& path, std::vector<uint8_t>* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out->clear();
    uint8_t tmp[65536];
    size_t k;
    while ((k = std::fread(tmp, 1, sizeof tmp, f)) > 0) {
        out->insert(out->end(), tmp, tmp + k);
    }
    std::fclose(f);
    return true;
}

// ADTS frames (each with its 7-byte head) of an AAC file; stops at the first bad head.
inline std::vector<std::vector<uint8_t>> SplitAdts(const std::vector<uint8_t>& d)
{
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    while (i + 7 <= d.size()) {
        if (d[i] != 0xFF || (d[i + 1] & 0xF0) != 0xF0) {
            break;
        }
        size_t len = (size_t(d[i + 3] & 0x03) << 11) | (size_t(d[i + 4]) << 3) |
                     (size_t(d[i + 5]) >> 5);
        if (len < 7 || i + len > d.size()) {
            break;
        }
        out.emplace_back(d.begin() + long(i), d.begin() + long(i + len));
        i += len;
    }
    return out;
}

// Pads an access unit to at least target bytes with a filler-data NAL unit (type 12), which
// decoders skip.
inline void PadFrame(std::vector<uint8_t>* au, size_t target)
{
    if (au->size() + 6 > target) {
        return;
    }
    size_t fill = target - au->size() - 6;
    static const uint8_t kHead[5] = {0, 0, 0, 1, 0x0C};
    au->insert(au->end(), kHead, kHead + 5);
    au->insert(au->end(), fill, 0xFF);
    au->push_back(0x80);
}

}  // namespace pzsim
