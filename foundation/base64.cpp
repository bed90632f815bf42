// Base64 (RFC 4648 section 4 alphabet, "=" padding, no line breaks). Pure functions, safe on
// any thread. The decoder is strict: no white space, padding only at the end, length a
// multiple of 4, and unused bits of the last group must be zero.
#include "foundation/base64.h"

namespace {

// A character's index is its 6-bit value, so this order must agree with the ranges in DecodeChar,
// or encoded data no longer decodes to itself.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns 0 to 63, or -1 for anything else. '=' also gives -1, which is how Base64Decode rejects
// misplaced padding.
int DecodeChar(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t len)
{
    std::string out;
    if (data == nullptr || len == 0) {
        return out;
    }
    // Rounds up to whole groups: 4 input bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // Leaves 0, 1 or 2 bytes. The single byte 0x4D becomes v = 0x4D0000, whose top two 6-bit
    // values 19 and 16 give "TQ==".
    size_t rest = len - i;
    if (rest == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Empty text succeeds with empty output. A failure inside the loop leaves the groups decoded so
// far in out, so use it only on true. out must not point to text, because it is cleared before
// text is read.
bool Base64Decode(const std::string& text, std::string* out)
{
    if (out == nullptr) {
        return false;
    }
    out->clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    out->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = (i + 4 == text.size());
        int pad = 0;
        // Padding counts only in the last group and only from its end; "AB=C" keeps pad at 0 and
        // fails in DecodeChar.
        if (last && text[i + 3] == '=') {
            pad = (text[i + 2] == '=') ? 2 : 1;
        }
        uint32_t v = 0;
        for (int j = 0; j < 4; ++j) {
            int d = 0;
            if (j >= 4 - pad) {
                d = 0;
            } else {
                d = DecodeChar(text[i + j]);
                if (d < 0) {
                    return false;
                }
            }
            v = (v << 6) | uint32_t(d);
        }
        // Padded places were shifted in as zeros, so set bits below the output bytes come from the
        // last real character. "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is
        // refused, so two texts can't decode to the same bytes.
        if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) {
            return false;  // non-zero unused bits
        }
        out->push_back(char((v >> 16) & 0xFF));
        if (pad < 2) {
            out->push_back(char((v >> 8) & 0xFF));
        }
        if (pad < 1) {
            out->push_back(char(v & 0xFF));
        }
    }
    return true;
}
