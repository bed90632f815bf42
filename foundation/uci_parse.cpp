// UCI files: the parser and writer of one package's text, names, quoting, keys and section
// look-up (see uci_store.h for the syntax).
//
// Threads: pure functions over the caller's objects; no state. Lines that do not parse are
// kept verbatim (and reported to the warn sink), never dropped.
#include "foundation/uci_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/uci_store_internal.h"

using namespace ucistore;

namespace {

// Package text becomes a UciPackage and is written back in a normal form. ScanStatement splits the
// text into unquoted words or reports an error; UciParse turns the words into sections and passes
// option and list lines to UciApply, the same route staged changes take. Comments and statements
// that fail are carried along as raw text, which UciSerialize puts back. Unnamed sections get
// names generated from their position and type, so the same text yields the same names on each
// read. Keys and look-ups share the "@type[n]" form through ParseTypeRef.
bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Bytes refused inside values: control bytes other than tab and line ends, and DEL.
bool IsBadByte(char c)
{
    // The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and fail the test as control bytes.
    unsigned char b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f;
}

// Gives the position just past the next line feed, or the text's size when there is none, so the
// result can serve directly as the next start.
size_t LineEnd(std::string_view t, size_t from)
{
    size_t nl = t.find('\n', from);
    return nl == std::string_view::npos ? t.size() : nl + 1;
}

// 32-bit FNV-1a folded to 16 bits by xoring the upper half into the lower. Generated section names
// depend on it: with another hash, staged changes that name an unnamed section would no longer
// find it.
uint16_t Hash16(std::string_view s)
{
    uint32_t h = 2166136261u;
    for (char c : s) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return static_cast<uint16_t>(h ^ (h >> 16));
}

// Index 10 gives "cfg0a" followed by four hex digits of the type's hash. Different types can share
// a hash, so callers look the name up and step the index when it is taken.
std::string GeneratedName(size_t index, std::string_view type)
{
    char buf[16];
    snprintf(buf, sizeof buf, "cfg%02x%04x", static_cast<unsigned>(index & 0xff), Hash16(type));
    return buf;
}

// The statement's text without the one line feed that ended it. A carriage return before it is
// part of the statement (after a backslash it is an escaped character): dropping it could turn
// the backslash into a line continuation that takes in the next line once written back.
std::string TrimLineEnd(std::string_view s)
{
    if (!s.empty() && s.back() == '\n') {
        s.remove_suffix(1);
    }
    return std::string(s);
}

// Parses "@type[n]"; false when ref is not of that form.
bool ParseTypeRef(std::string_view ref, std::string* type, long* index)
{
    if (ref.size() < 4 || ref[0] != '@' || ref.back() != ']') {
        return false;
    }
    size_t lb = ref.find('[');
    // A bracket at position 1 would mean an empty type, as in "@[0]".
    if (lb == std::string_view::npos || lb < 2) {
        return false;
    }
    std::string_view ty = ref.substr(1, lb - 1);
    std::string_view num = ref.substr(lb + 1, ref.size() - lb - 2);
    // At most six characters, sign included, so the sum below stays within 999999 and cannot
    // overflow a long.
    if (!UciValidName(ty) || num.empty() || num.size() > 6) {
        return false;
    }
    // "@rule[-1]" gives the type rule and index -1, which UciFindSection counts from the end. A
    // lone minus sign is refused.
    size_t k = (num[0] == '-') ? 1 : 0;
    if (k == num.size()) {
        return false;
    }
    long v = 0;
    for (; k < num.size(); ++k) {
        if (num[k] < '0' || num[k] > '9') {
            return false;
        }
        v = v * 10 + (num[k] - '0');
    }
    *type = std::string(ty);
    *index = (num[0] == '-') ? -v : v;
    return true;
}
}  // namespace

namespace ucistore {

// Scans one statement starting at pos (quotes may span lines).
Statement ScanStatement(std::string_view t, size_t pos)
{
    // Words are built in cur from adjacent pieces, so ab'c d'"e" is the single word abc de. On
    // return st.end lies past the line feed that ended the statement, or at the end of the text.
    Statement st;
    st.begin = pos;
    std::string cur;
    // Kept apart from cur being empty, so that '' counts as a word: option x '' has three words,
    // the last one empty.
    bool in_word = false;
    size_t i = pos;
    const size_t n = t.size();
    auto finish = [&]() {
        if (in_word) {
            st.words.push_back(std::move(cur));
            cur.clear();
            in_word = false;
        }
    };
    // An error discards the words and ends the statement at the end of the line holding position
    // at; the caller resumes on the line after it.
    auto fail = [&](const char* why, size_t at) {
        st.error = why;
        st.end = LineEnd(t, at);
        st.words.clear();
        return st;
    };
    while (i < n) {
        char c = t[i];
        if (cur.size() > kUciMaxValueBytes) {
            return fail("value too long", i);
        }
        if (c == '\n') {
            ++i;
            break;
        }
        // Treating a carriage return as a blank lets text with CRLF line ends parse.
        if (c == ' ' || c == '\t' || c == '\r') {
            finish();
            ++i;
            continue;
        }
        // Inside a word the character is ordinary: a#b is one word.
        if (c == '#' && !in_word) {
            st.comment = true;
            i = LineEnd(t, i);
            break;
        }
        // Inside quotes a bad byte fails the statement where it stands, so that the kept text
        // reaches it and reads the same wherever a commit writes it.
        if (c == '\'') {
            // Single quotes know no escapes; a backslash is plain text and only the next single
            // quote closes them.
            size_t close = i + 1;
            while (close < n && t[close] != '\'') {
                if (IsBadByte(t[close])) {
                    return fail("control byte", close);
                }
                ++close;
            }
            if (close == n) {
                st.open_quote = true;
                // Failing at the opening quote gives up just that line. The lines after it are
                // scanned as statements of their own instead of being lost in an unclosed value.
                return fail("unterminated quote", i);
            }
            cur.append(t.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
            continue;
        }
        if (c == '"') {
            size_t k = i + 1;
            bool closed = false;
            while (k < n) {
                char d = t[k];
                // A backslash makes the next character literal, so \" is a quote and \n is the
                // letter n. Before a real line feed both vanish and the value goes on in the next
                // line.
                if (d == '\\' && k + 1 < n) {
                    if (IsBadByte(t[k + 1])) {
                        return fail("control byte", k + 1);
                    }
                    if (t[k + 1] != '\n') {
                        cur.push_back(t[k + 1]);
                    }
                    k += 2;
                    continue;
                }
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (IsBadByte(d)) {
                    return fail("control byte", k);
                }
                cur.push_back(d);
                ++k;
            }
            if (!closed) {
                st.open_quote = true;
                return fail("unterminated quote", i);
            }
            in_word = true;
            i = k + 1;
            continue;
        }
        if (c == '\\') {
            if (i + 1 < n && t[i + 1] == '\n') {
                // in_word is left alone, so a word may go on across the break: ab, backslash, line
                // feed, cd reads as abcd.
                i += 2;  // line continuation
                continue;
            }
            if (i + 1 < n) {
                if (IsBadByte(t[i + 1])) {
                    return fail("control byte", i);
                }
                cur.push_back(t[i + 1]);
                in_word = true;
            }
            // A backslash as the very last byte moves i one past the text, which is why st.end is
            // clamped to n below.
            i += 2;
            continue;
        }
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            return fail("control byte", i);
        }
        cur.push_back(c);
        in_word = true;
        ++i;
    }
    finish();
    if (cur.size() > kUciMaxValueBytes) {
        return fail("value too long", i > 0 ? i - 1 : 0);
    }
    // The check at the top of the loop needs a following character to run; a word that ends
    // together with the text is measured only here.
    for (const std::string& w : st.words) {
        if (w.size() > kUciMaxValueBytes) {
            return fail("value too long", pos);
        }
    }
    st.end = std::min(i, n);
    return st;
}

}  // namespace ucistore

// Dots, equals signs, '@' and brackets are all outside the set, so a name cannot be mistaken for
// key syntax or for an "@type[n]" reference.
bool UciValidName(std::string_view name)
{
    if (name.empty() || name.size() > kUciMaxNameBytes) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), IsNameChar);
}

// Packages may also contain '-'. A dot stays excluded because UciParseKey splits at dots, and a
// slash because the name becomes a file name.
bool UciValidPackageName(std::string_view name)
{
    if (name.empty() || name.size() > kUciMaxNameBytes) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) { return IsNameChar(c) || c == '-'; });
}

// Matches what ScanStatement accepts inside quotes: tabs and line ends pass, the size limit is
// inclusive, and an empty value is valid.
bool UciValidValue(std::string_view value)
{
    return value.size() <= kUciMaxValueBytes &&
           std::none_of(value.begin(), value.end(), IsBadByte);
}

// A single quote closes the string, is written escaped, and opens it again: it's becomes
// 'it'\''s'. ScanStatement joins the three pieces back into one word.
std::string UciQuote(std::string_view value)
{
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

// Adds to pkg without clearing it, so pass a fresh one for a plain read. There is no failure
// result: bad lines are only counted in bad, which may be null, and origin serves the warnings
// alone.
void UciParse(std::string_view text, const char* origin, UciPackage* pkg, int* bad)
{
    int bad_count = 0;
    size_t pos = 0;
    int line = 1;
    size_t line_pos = 0;  // text up to here is counted in line
    // Points into pkg->sections, so it must be set again after every push_back, which may move the
    // elements. UciApply gets only option and list changes here and leaves that vector alone.
    UciSection* cur = nullptr;
    size_t cur_index = 0;
    auto keep = [&](std::string raw) {
        if (cur != nullptr) {
            cur->kept_lines.push_back(std::move(raw));
        } else {
            pkg->kept_lines.push_back(std::move(raw));
        }
    };
    while (pos < text.size()) {
        // Counts only the line feeds since the last statement, not from the start each time. A
        // statement spanning several lines is reported under its first.
        line += static_cast<int>(std::count(text.begin() + line_pos, text.begin() + pos, '\n'));
        line_pos = pos;
        Statement st = ScanStatement(text, pos);
        size_t next = st.end > pos ? st.end : pos + 1;
        std::string raw = TrimLineEnd(text.substr(st.begin, next - st.begin));
        pos = next;
        const char* why = st.error;
        // Blank lines are dropped; UciSerialize sets its own.
        if (why == nullptr && st.words.empty()) {
            if (st.comment) {
                keep(std::move(raw));
            }
            continue;
        }
        const std::vector<std::string>& w = st.words;
        if (why == nullptr) {
            // A well-formed package line is accepted but not stored; pkg->name stays as the caller
            // set it.
            if (w[0] == "package") {
                if (w.size() != 2) {
                    why = "bad package line";
                }
            } else if (w[0] == "config") {
                if (w.size() < 2 || w.size() > 3) {
                    why = "bad config line";
                } else if (!UciValidName(w[1])) {
                    why = "invalid section type";
                } else if (w.size() == 3 && !UciValidName(w[2])) {
                    why = "invalid section name";
                } else {
                    UciSection* found = nullptr;
                    if (w.size() == 3) {
                        for (UciSection& s : pkg->sections) {
                            if (s.name == w[2]) {
                                found = &s;
                            }
                        }
                    }
                    // A repeated named section is merged: the later type wins and the options that
                    // follow go to the existing section. If the name matched a generated one, that
                    // section now counts as named and will be written with its name.
                    if (found != nullptr) {
                        found->type = w[1];
                        found->anonymous = false;
                        cur = found;
                    } else {
                        UciSection s;
                        s.type = w[1];
                        if (w.size() == 3) {
                            s.name = w[2];
                        } else {
                            s.anonymous = true;
                            // Starts from the number of config lines accepted so far and steps on
                            // if the name is already in use, for example by an explicitly named
                            // section.
                            size_t idx = cur_index;
                            do {
                                s.name = GeneratedName(idx++, s.type);
                            } while (UciFindSection(pkg, s.name) != nullptr);
                        }
                        pkg->sections.push_back(std::move(s));
                        cur = &pkg->sections.back();
                    }
                    ++cur_index;
                }
            } else if (w[0] == "option" || w[0] == "list") {
                if (cur == nullptr) {
                    why = "option outside a section";
                } else if (w.size() != 3) {
                    why = "bad option line";
                } else if (!UciValidName(w[1])) {
                    why = "invalid option name";
                } else {
                    UciDelta d;
                    d.cmd = w[0] == "list" ? UciCmd::kListAdd : UciCmd::kSet;
                    d.section = cur->name;
                    d.option = w[1];
                    d.value = w[2];
                    d.has_value = true;
                    // Gives repeated lines their meaning: a second option line replaces the value,
                    // a second list line appends. The result can be ignored because the option
                    // name was checked above and the section exists.
                    UciApply(pkg, d);
                }
            } else {
                why = "unknown line";
            }
        }
        if (why != nullptr) {
            ++bad_count;
            Warn("**** <uci> %s:%d: %s, line kept as it is\n", origin ? origin : "?", line, why);
            // Such a line keeps its open quote, which could pair with a quote in any line written
            // after it. It is set aside so that UciSerialize can put it behind all sections.
            if (st.open_quote) {
                pkg->open_quote_lines.push_back(std::move(raw));
            } else {
                keep(std::move(raw));
            }
        }
    }
    if (bad != nullptr) {
        *bad = bad_count;
    }
}

// Kept lines of a section follow its options, whatever their place was before, so a first rewrite
// may reorder the text. UciCommit compares this result with the old text to decide whether to
// write at all.
std::string UciSerialize(const UciPackage& pkg)
{
    std::string out;
    for (const std::string& k : pkg.kept_lines) {
        out += k;
        out += '\n';
    }
    for (const UciSection& s : pkg.sections) {
        out += "\nconfig ";
        out += s.type;
        // An unnamed section is written without its generated name; the next parse derives one
        // again from the position.
        if (!s.anonymous) {
            out += ' ';
            out += UciQuote(s.name);
        }
        out += '\n';
        for (const UciOption& o : s.options) {
            // One line per value, so a list of three gives three list lines in order.
            for (const std::string& v : o.values) {
                out += o.is_list ? "\tlist " : "\toption ";
                out += o.name;
                out += ' ';
                out += UciQuote(v);
                out += '\n';
            }
        }
        for (const std::string& k : s.kept_lines) {
            out += k;
            out += '\n';
        }
    }
    if (!pkg.open_quote_lines.empty()) {
        out += '\n';
    }
    for (const std::string& k : pkg.open_quote_lines) {
        out += k;
        out += '\n';
    }
    out += '\n';
    return out;
}

// The key is cleared first and may be partly filled on false. The first '=' ends the path, so
// net.lan.opt=a=b.c has the option opt and the value a=b.c.
bool UciParseKey(std::string_view text, bool allow_value, UciKey* key)
{
    *key = UciKey{};
    std::string_view path = text;
    size_t eq = text.find('=');
    if (eq != std::string_view::npos) {
        if (!allow_value) {
            return false;
        }
        path = text.substr(0, eq);
        key->value = std::string(text.substr(eq + 1));
        key->has_value = true;
    }
    std::string_view parts[3];
    int count = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = path.find('.', start);
        // Tested before parts is written: a fourth part is refused here and never stored past the
        // array. A trailing dot yields an empty part, which the name checks below refuse.
        if (count == 3) {
            return false;
        }
        if (dot == std::string_view::npos) {
            parts[count++] = path.substr(start);
            break;
        }
        parts[count++] = path.substr(start, dot - start);
        start = dot + 1;
    }
    if (!UciValidPackageName(parts[0])) {
        return false;
    }
    key->package = std::string(parts[0]);
    if (count >= 2) {
        std::string type;
        long idx = 0;
        if (!UciValidName(parts[1]) && !ParseTypeRef(parts[1], &type, &idx)) {
            return false;
        }
        // The reference is checked for form only and stored as text; UciFindSection resolves it
        // against a package.
        key->section = std::string(parts[1]);
    }
    if (count == 3) {
        if (!UciValidName(parts[2])) {
            return false;
        }
        key->option = std::string(parts[2]);
    }
    return true;
}

// With three sections of a type, [0] and [-3] give the first, [-1] the last, and [3] or [-4] null.
// Named sections count too. The pointer holds only until pkg->sections changes.
const UciSection* UciFindSection(const UciPackage* pkg, std::string_view ref)
{
    std::string type;
    long idx = 0;
    if (ParseTypeRef(ref, &type, &idx)) {
        std::vector<const UciSection*> of_type;
        for (const UciSection& s : pkg->sections) {
            if (s.type == type) {
                of_type.push_back(&s);
            }
        }
        long n = static_cast<long>(of_type.size());
        if (idx < 0) {
            idx += n;
        }
        return (idx >= 0 && idx < n) ? of_type[static_cast<size_t>(idx)] : nullptr;
    }
    for (const UciSection& s : pkg->sections) {
        if (s.name == ref) {
            return &s;
        }
    }
    return nullptr;
}

UciSection* UciFindSection(UciPackage* pkg, std::string_view ref)
{
    // Casting const away is allowed because the caller passed a non-const package.
    return const_cast<UciSection*>(UciFindSection(static_cast<const UciPackage*>(pkg), ref));
}

// sec must not be null; a missing option gives null. Adding or erasing options makes the pointer
// invalid.
const UciOption* UciFindOption(const UciSection* sec, std::string_view name)
{
    for (const UciOption& o : sec->options) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

UciOption* UciFindOption(UciSection* sec, std::string_view name)
{
    return const_cast<UciOption*>(UciFindOption(static_cast<const UciSection*>(sec), name));
}

// Counts the earlier sections of the same type, named ones included, just as UciFindSection does,
// so the second rule section gives "@rule[1]". The reference shifts when an earlier one is
// removed.
std::string UciSectionRef(const UciPackage& pkg, const UciSection& sec)
{
    if (!sec.anonymous) {
        return sec.name;
    }
    int idx = 0;
    for (const UciSection& s : pkg.sections) {
        // Compares addresses, so sec must be the element inside pkg.sections and not a copy.
        if (&s == &sec) {
            break;
        }
        if (s.type == sec.type) {
            ++idx;
        }
    }
    return "@" + sec.type + "[" + std::to_string(idx) + "]";
}

// Only picks a name; the section is added separately. Starting at the section count gives the
// index UciParse would use for a config line following that many distinct sections, so the name
// normally survives a write and re-read.
std::string UciNewAnonymousName(const UciPackage& pkg, std::string_view type)
{
    size_t idx = pkg.sections.size();
    std::string name;
    do {
        name = GeneratedName(idx++, type);
    } while (UciFindSection(&pkg, name) != nullptr);
    return name;
}
