// Explicit byte-order helpers and bounded cursors for every wire and disk record.
// Records are never read through a cast: a decoder takes a ByteReader over the received bytes
// and reads each field with its width and byte order; an encoder fills a ByteWriter. Both
// cursors check the remaining room before each access and turn an overrun into a sticky
// failure (ok() false) instead of touching memory past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint16_t GetU16LE(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetU32LE(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
inline uint64_t GetU64LE(const uint8_t* p)
{
    return uint64_t(GetU32LE(p)) | (uint64_t(GetU32LE(p + 4)) << 32);
}
inline uint16_t GetU16BE(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetU32BE(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
           uint32_t(p[3]);
}
inline void PutU16LE(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutU32LE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void PutU64LE(uint8_t* p, uint64_t v)
{
    PutU32LE(p, uint32_t(v));
    PutU32LE(p + 4, uint32_t(v >> 32));
}
inline void PutU16BE(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void PutU32BE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void PutU64BE(uint8_t* p, uint64_t v)
{
    PutU32BE(p, uint32_t(v >> 32));
    PutU32BE(p + 4, uint32_t(v));
}

// Reads fields in order from [data, data+size). A read past the end returns 0 (or zero bytes)
// and clears ok(); later reads keep failing.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
    bool Skip(size_t n) { return Need(n) ? (pos_ += n, true) : false; }
    bool Seek(size_t pos)
    {
        if (pos > size_) {
            ok_ = false;
            return false;
        }
        pos_ = pos;
        return ok_;
    }
    uint8_t U8() { return Need(1) ? data_[pos_++] : 0; }
    uint16_t U16LE() { return Need(2) ? Adv(GetU16LE(data_ + pos_), 2) : 0; }
    uint32_t U32LE() { return Need(4) ? Adv(GetU32LE(data_ + pos_), 4) : 0; }
    int32_t I32LE() { return int32_t(U32LE()); }
    uint64_t U64LE() { return Need(8) ? Adv(GetU64LE(data_ + pos_), 8) : 0; }
    uint16_t U16BE() { return Need(2) ? Adv(GetU16BE(data_ + pos_), 2) : 0; }
    uint32_t U32BE() { return Need(4) ? Adv(GetU32BE(data_ + pos_), 4) : 0; }
    double F64LE()
    {
        uint64_t u = U64LE();
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }
    // Copies n bytes into out (zero-filled when the read fails).
    bool Bytes(void* out, size_t n)
    {
        if (!Need(n)) {
            std::memset(out, 0, n);
            return false;
        }
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    // Copies a NUL-padded text field of width n into out (capacity out_size, always terminated).
    bool Text(char* out, size_t out_size, size_t n)
    {
        if (out_size == 0) {
            return Skip(n);
        }
        if (!Need(n)) {
            out[0] = '\0';
            return false;
        }
        size_t len = 0;
        while (len < n && data_[pos_ + len] != 0) {
            ++len;
        }
        if (len > out_size - 1) {
            len = out_size - 1;
        }
        std::memcpy(out, data_ + pos_, len);
        out[len] = '\0';
        pos_ += n;
        return true;
    }

private:
    bool Need(size_t n)
    {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return false;
        }
        return true;
    }
    template <typename T>
    T Adv(T v, size_t n)
    {
        pos_ += n;
        return v;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Writes fields in order into [data, data+size). A write past the end writes nothing and
// clears ok().
class ByteWriter {
public:
    ByteWriter(uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    uint8_t* at(size_t pos) { return data_ + pos; }
    bool Seek(size_t pos)
    {
        if (pos > size_) {
            ok_ = false;
            return false;
        }
        pos_ = pos;
        return ok_;
    }
    void U8(uint8_t v)
    {
        if (Need(1)) {
            data_[pos_++] = v;
        }
    }
    void U16LE(uint16_t v)
    {
        if (Need(2)) {
            PutU16LE(data_ + pos_, v);
            pos_ += 2;
        }
    }
    void U32LE(uint32_t v)
    {
        if (Need(4)) {
            PutU32LE(data_ + pos_, v);
            pos_ += 4;
        }
    }
    void I32LE(int32_t v) { U32LE(uint32_t(v)); }
    void U64LE(uint64_t v)
    {
        if (Need(8)) {
            PutU64LE(data_ + pos_, v);
            pos_ += 8;
        }
    }
    void F64LE(double d)
    {
        uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        U64LE(u);
    }
    void U16BE(uint16_t v)
    {
        if (Need(2)) {
            PutU16BE(data_ + pos_, v);
            pos_ += 2;
        }
    }
    void U32BE(uint32_t v)
    {
        if (Need(4)) {
            PutU32BE(data_ + pos_, v);
            pos_ += 4;
        }
    }
    void U64BE(uint64_t v)
    {
        if (Need(8)) {
            PutU64BE(data_ + pos_, v);
            pos_ += 8;
        }
    }
    void Bytes(const void* src, size_t n)
    {
        if (n == 0) {
            return;
        }
        if (Need(n)) {
            std::memcpy(data_ + pos_, src, n);
            pos_ += n;
        }
    }
    void Zeros(size_t n)
    {
        if (Need(n)) {
            std::memset(data_ + pos_, 0, n);
            pos_ += n;
        }
    }
    // A NUL-padded text field of width n (text cut to n bytes; no terminator when it fills n).
    void Text(const char* s, size_t n)
    {
        if (!Need(n)) {
            return;
        }
        size_t len = s ? strnlen(s, n) : 0;
        if (len > 0) {
            std::memcpy(data_ + pos_, s, len);
        }
        std::memset(data_ + pos_ + len, 0, n - len);
        pos_ += n;
    }

private:
    bool Need(size_t n)
    {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return false;
        }
        return true;
    }
    uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};
