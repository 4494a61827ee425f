/*
 * Reads JSON text into a tree of heap nodes, prints such a tree back, and lets callers look up,
 * build and edit its nodes. A container holds its children as a doubly linked sibling list reached
 * through child. Parsing recurses through parseValue with a moving text pointer; a null pointer
 * means failure and makes parse free the partial tree. Printing recurses through printValue into
 * one growing printInfo buffer that ends up with the caller. Freeing runs along siblings, so a
 * node has to be cut from its list before it is freed alone.
 */
#include "dudovozi/json.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace dudovozi {
namespace {

// Powers 10^-(k+1): the number parser adds each fraction digit times its
// entry, which is what stored replies were always read with.
const double mul[17] = {1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,  1e-8, 1e-9,
                        1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16, 1e-17};
// UTF-8 lead-byte marks by sequence length.
const unsigned char firstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};

// parseNumber stores digits in an array of this size and returns as soon as it is full, so the
// write index stays inside it.
constexpr int kMaxDigits = 44;
constexpr int kPrintStart = 14336;
constexpr int kPrintStep = 2048;

// Zeroed memory gives null links, a null key and isReference off, which dealloc depends on when a
// half-built node is dropped. createNull hands the node out unchanged, so Null has to be the zero
// value of jtype.
json* newNode() { return static_cast<json*>(calloc(1, sizeof(json))); }

// Links `node` after `last` (or as the first child) and makes it the new
// last; a null node is never linked.
json* linkAfter(json* parent, json*& last, json* node) {
    if (!node) return nullptr;
    if (last) {
        last->next = node;
        node->prev = last;
    } else {
        parent->child = node;
    }
    last = node;
    return node;
}

char* copyText(const char* text) { return text ? strdup(text) : nullptr; }

unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Ignores ASCII case, so "Id" matches "ID". The final comparison also settles length: for "ab"
// against "abc" the loop stops at the end of `a`, and NUL differs from 'c'. A null on either side
// is no match, which passes over children without a key.
bool keyMatches(const char* a, const char* b) {
    if (!a || !b) return false;
    while (*a && lowerAscii(static_cast<unsigned char>(*a)) == lowerAscii(static_cast<unsigned char>(*b))) {
        ++a;
        ++b;
    }
    return lowerAscii(static_cast<unsigned char>(*a)) == lowerAscii(static_cast<unsigned char>(*b));
}

// A String node with null text, as createString(nullptr) makes, does not count as a String, so a
// typed lookup for String yields a node whose text can be read.
bool hasKind(const json* node, json::jtype type) {
    return node && node->type == type && (type != json::String || node->value.string != nullptr);
}

// Treats bytes 1 to 32 as white space, control characters included. Without the unsigned cast,
// UTF-8 bytes of 0x80 and up would be negative where char is signed, and would be skipped too.
const char* skip(const char* p) {
    while (*p && static_cast<unsigned char>(*p) <= 32) ++p;
    return p;
}

// ---- parsing ---------------------------------------------------------------

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads the four characters of a \u group that lie before `end`; any
// non-hexadecimal character makes the group worth 0. False when fewer than
// four remain: the group is then dropped.
bool parseHex4(const char* p, const char* end, unsigned& out) {
    if (end - p < 4) return false;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hexValue(p[i]);
        if (h < 0) {
            out = 0;
            return true;
        }
        value = (value << 4) | static_cast<unsigned>(h);
    }
    out = value;
    return true;
}

// Fills from the last byte back, six low bits at a time; the OR and AND force the top two bits to
// 10. U+20AC takes three bytes: 0xAC, then 0x82, and the remaining 2 joined to the mark 0xE0 gives
// 0xE2. Advances `out` without a bound check, so the caller provides the room.
void putUtf8(unsigned cp, char*& out) {
    int len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    unsigned char bytes[4];
    for (int i = len - 1; i > 0; --i) {
        bytes[i] = static_cast<unsigned char>((cp | 0x80) & 0xBF);
        cp >>= 6;
    }
    bytes[0] = static_cast<unsigned char>(cp | firstByteMark[len]);
    memcpy(out, bytes, static_cast<size_t>(len));
    out += len;
}

// Decodes the string at `p` into a new buffer owned by `item` and returns the place after it.
// Without an opening quote or memory it returns null and leaves `item` untouched. parseObject
// reads its keys through this as well.
const char* parseString(json* item, const char* p) {
    if (*p != '"') return nullptr;
    ++p;
    // First pass: where the string ends and how many units it holds; a
    // backslash and the character after it are one unit.
    const char* end = p;
    size_t units = 0;
    while (*end && *end != '"') {
        // A backslash right before the terminator is not paired, or the scan would step over the
        // NUL.
        if (*end == '\\' && end[1]) ++end;
        ++end;
        ++units;
    }
    char* text = static_cast<char*>(malloc(units + 1));
    if (!text) return nullptr;
    char* out = text;
    const char* in = p;
    while (in < end) {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        ++in;
        if (in >= end) break;  // a backslash that ends the text yields nothing
        char c = *in++;
        switch (c) {
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'n': *out++ = '\n'; break;
            case 'r': *out++ = '\r'; break;
            case 't': *out++ = '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!parseHex4(in, end, cp)) {
                    in = end;
                    break;
                }
                in += 4;
                // A NUL would cut the C string short, and a low surrogate without a high one is no
                // character; both are dropped and decoding goes on after the group.
                if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) break;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end - in < 2 || in[0] != '\\' || in[1] != 'u') break;
                    in += 2;
                    unsigned low = 0;
                    if (!parseHex4(in, end, low)) {
                        in = end;
                        break;
                    }
                    in += 4;
                    // Both groups are already consumed here, so a high surrogate followed by some
                    // other group loses the two of them.
                    if (low < 0xDC00 || low > 0xDFFF) break;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10 |
                    // 0x200) = 0x1F600.
                    cp = 0x10000 + (((cp & 0x3FF) << 10) | (low & 0x3FF));
                }
                putUtf8(cp, out);
                break;
            }
            // Covers the quote, the backslash and the slash; an unknown escape keeps its character
            // and loses the backslash.
            default: *out++ = c; break;
        }
    }
    *out = '\0';
    item->type = json::String;
    item->value.string = text;
    // Text that stops before a closing quote is taken as it stands; the result then stays on the
    // NUL, so the caller does not read past it.
    return *end == '"' ? end + 1 : end;
}

// Decimal digits to a magnitude, saturating at `limit`.
unsigned long long digitsValue(const int* digits, int count, unsigned long long limit) {
    unsigned long long v = 0;
    for (int i = 0; i < count; ++i) {
        // Tested before multiplying, so the step below can neither pass `limit` nor wrap. With
        // limit 9223372036854775807 and v = 922337203685477580, a digit 7 still fits, while 8
        // lowers the bound by one and gives `limit`.
        if (v > (limit - static_cast<unsigned>(digits[i])) / 10) return limit;
        v = v * 10 + static_cast<unsigned>(digits[i]);
    }
    return v;
}

void setInteger(json* item, unsigned long long magnitude, bool negative) {
    const unsigned long long maxPos = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    item->type = json::Integer;
    if (negative) {
        // 2^63 has no positive long long that could be negated, so it maps straight to the
        // minimum.
        item->value.integer = magnitude > maxPos ? std::numeric_limits<long long>::min()
                                                 : -static_cast<long long>(magnitude);
    } else {
        item->value.integer = static_cast<long long>(magnitude > maxPos ? maxPos : magnitude);
    }
}

void setDouble(json* item, double d, bool negative) {
    item->type = json::Double;
    item->value.real = negative ? -d : d;
}

// Collects the digits without the point and tracks `position`, the number of digits before the
// point once the exponent is applied. The spelling does not settle the type: 1.0 and 1.5e2 become
// Integer 1 and 150, while 1.25 is a Double. Integers out of range saturate instead of failing.
const char* parseNumber(json* item, const char* p) {
    const unsigned long long maxPos = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    // The negative side reaches one further, so -9223372036854775808 is read exactly.
    const unsigned long long limit = negative ? maxPos + 1 : maxPos;
    int digits[kMaxDigits];
    int total = 0;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };

    // A leading zero stands alone: 012 ends after the 0, and an enclosing array or object then
    // fails because it finds 1 instead of a comma or bracket.
    if (*p == '0') {
        digits[total++] = 0;
        ++p;
    } else {
        while (isDigit(*p)) {
            digits[total++] = *p++ - '0';
            // A whole part this long starts with a non-zero digit and is far beyond 64 bits, so
            // the remaining digits are skipped and the value saturates.
            if (total == kMaxDigits) {
                while (isDigit(*p)) ++p;
                setInteger(item, limit, negative);
                return p;
            }
        }
    }
    bool point = false;
    long long position = 0;
    if (*p == '.') {
        point = true;
        position = total;
        ++p;
        while (isDigit(*p)) {
            digits[total++] = *p++ - '0';
            if (total == kMaxDigits) {
                while (isDigit(*p)) ++p;
                setDouble(item, std::numeric_limits<double>::max(), negative);
                return p;
            }
        }
    }
    bool exponent = false;
    if (*p == 'e' || *p == 'E') {
        exponent = true;
        ++p;
        bool expNegative = false;
        if (*p == '+' || *p == '-') expNegative = *p++ == '-';
        // Exponents beyond 32 bits saturate; far past any digit count they all
        // give the same result.
        long long e = 0;
        while (isDigit(*p)) {
            if (e < 1000000000) e = e * 10 + (*p - '0');
            ++p;
        }
        // Without a point all digits are whole ones: 5e-3 starts at position 1 and ends at -2.
        if (!point) position = total;
        position += expNegative ? -e : e;
    }
    if (!point && !exponent) {
        setInteger(item, digitsValue(digits, total, limit), negative);
        return p;
    }
    // Zeros lie between the point and the first digit. For 5e-3, position -2 pairs digit 0 with
    // mul[2], giving 5 * 1e-3. Digits that would need an entry past the table are ignored.
    if (position < 0) {
        double sum = 0.0;
        for (long long j = 0; j < total && j - position < 17; ++j) sum += digits[j] * mul[j - position];
        setDouble(item, sum, negative);
        return p;
    }
    // All digits are whole, with position - total zeros to append: 1.5e2 has digits 1 and 5 and
    // position 3, so 15 becomes 150. Stopping at zero or at `limit` keeps a huge exponent from
    // looping for long.
    if (position >= total) {
        unsigned long long v = digitsValue(digits, total, limit);
        for (long long k = total; k < position && v != 0; ++k) {
            if (v > limit / 10) {
                v = limit;
                break;
            }
            v *= 10;
        }
        setInteger(item, v, negative);
        return p;
    }
    const int whole = static_cast<int>(position);
    bool zeroFraction = true;
    for (int j = whole; j < total; ++j) zeroFraction = zeroFraction && digits[j] == 0;
    if (zeroFraction) {
        setInteger(item, digitsValue(digits, whole, limit), negative);
        return p;
    }
    double integral = 0.0;
    // Nineteen digits stay below 10^19 and fit 64 unsigned bits, so they are rounded once, in the
    // conversion; longer parts are accumulated in double.
    if (whole <= 19) {
        integral = static_cast<double>(digitsValue(digits, whole, std::numeric_limits<unsigned long long>::max()));
    } else {
        for (int j = 0; j < whole; ++j) integral = integral * 10.0 + digits[j];
    }
    double fraction = 0.0;
    // For 12.05, whole is 2 and the loop adds 0 * 0.1 and 5 * 0.01. Fraction digits after the
    // seventeenth have no table entry and do not count.
    for (int j = 0; whole + j < total && j < 17; ++j) fraction += digits[whole + j] * mul[j];
    setDouble(item, integral + fraction, negative);
    return p;
}

const char* parseValue(json* item, const char* p, int depth);

const char* parseArray(json* item, const char* p, int depth) {
    item->type = json::Array;
    p = skip(p + 1);
    if (*p == ']') return p + 1;
    json* last = nullptr;
    while (true) {
        // The element is linked before it is parsed, so after a failure the partial tree hangs
        // together and parse frees it through the root. A comma commits the loop to another value,
        // hence [1,] fails.
        json* element = linkAfter(item, last, newNode());
        if (!element) return nullptr;
        p = parseValue(element, skip(p), depth + 1);
        if (!p) return nullptr;
        p = skip(p);
        if (*p != ',') break;
        ++p;
    }
    return *p == ']' ? p + 1 : nullptr;
}

const char* parseObject(json* item, const char* p, int depth) {
    item->type = json::Object;
    p = skip(p + 1);
    if (*p == '}') return p + 1;
    json* last = nullptr;
    while (true) {
        json* member = linkAfter(item, last, newNode());
        if (!member) return nullptr;
        p = parseString(member, skip(p));
        if (!p) return nullptr;
        // parseString leaves the key as the node's text. Moving it to `key` and setting the node
        // back to Null gives it one owner, so dealloc frees it once if the value then fails to
        // parse.
        member->key = member->value.string;
        member->value.string = nullptr;
        member->type = json::Null;
        p = skip(p);
        if (*p != ':') return nullptr;
        p = parseValue(member, skip(p + 1), depth + 1);
        if (!p) return nullptr;
        p = skip(p);
        if (*p != ',') break;
        ++p;
    }
    return *p == '}' ? p + 1 : nullptr;
}

// Chooses by the first characters, so `p` has to be past white space already. Returns the place
// after the value without judging what follows: for nullx that is the x, and the caller decides.
const char* parseValue(json* item, const char* p, int depth) {
    if (!strncmp(p, "null", 4)) {
        item->type = json::Null;
        return p + 4;
    }
    if (!strncmp(p, "false", 5)) {
        item->type = json::Bool;
        item->value.boolean = 0;
        return p + 5;
    }
    if (!strncmp(p, "true", 4)) {
        item->type = json::Bool;
        item->value.boolean = 1;
        return p + 4;
    }
    if (*p == '"') return parseString(item, p);
    if (*p == '-' || (*p >= '0' && *p <= '9')) return parseNumber(item, p);
    if (*p == '[' || *p == '{') {
        // The root has depth 0, so kMaxParseDepth containers inside one another are the most
        // accepted. This bounds the recursion here and, for parsed trees, in dealloc, print and
        // duplicate.
        if (depth >= json::kMaxParseDepth) return nullptr;
        return *p == '[' ? parseArray(item, p, depth) : parseObject(item, p, depth);
    }
    return nullptr;
}

// ---- printing --------------------------------------------------------------

// Makes room for `needed` more bytes (plus the closing NUL and slack); grows
// by whole steps, copying into a new buffer as the stored texts expect.
bool ensure(printInfo& pi, size_t needed) {
    const size_t want = static_cast<size_t>(pi.length) + needed + 3;
    if (want <= static_cast<size_t>(pi.capacity)) return true;
    // Rounds the shortfall up to whole steps: capacity 14336 and want 14400 lack 64 bytes, which
    // becomes 2048. A failure below leaves the old buffer in place for print to free.
    size_t grow = ((want - static_cast<size_t>(pi.capacity) + kPrintStep - 1) / kPrintStep) * kPrintStep;
    size_t capacity = static_cast<size_t>(pi.capacity) + grow;
    if (capacity > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    char* bigger = static_cast<char*>(malloc(capacity));
    if (!bigger) return false;
    memcpy(bigger, pi.buffer, static_cast<size_t>(pi.length));
    free(pi.buffer);
    pi.buffer = bigger;
    pi.capacity = static_cast<int32_t>(capacity);
    return true;
}

bool append(printInfo& pi, const char* text, size_t n) {
    if (!ensure(pi, n)) return false;
    memcpy(pi.buffer + pi.length, text, n);
    pi.length += static_cast<int32_t>(n);
    return true;
}

bool append(printInfo& pi, const char* text) { return append(pi, text, strlen(text)); }

bool tabs(printInfo& pi, int depth) {
    if (depth <= 0) return true;
    if (!ensure(pi, static_cast<size_t>(depth))) return false;
    memset(pi.buffer + pi.length, '\t', static_cast<size_t>(depth));
    pi.length += depth;
    return true;
}

// The first pass computes the exact output size and the second writes without checks, so both have
// to classify bytes alike. Bytes of 0x80 and up pass through, leaving UTF-8 as it is. Null text
// prints as an unquoted null.
bool printStringPtr(printInfo& pi, const char* text) {
    if (!text) return append(pi, "null");
    size_t n = 2;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s) {
        if (*s == '"' || *s == '\\' || *s == '\b' || *s == '\f' || *s == '\n' || *s == '\r' || *s == '\t') n += 2;
        else if (*s < 0x20) n += 6;
        else n += 1;
    }
    if (!ensure(pi, n)) return false;
    char* out = pi.buffer + pi.length;
    *out++ = '"';
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s) {
        if (*s >= 0x20 && *s != '"' && *s != '\\') {
            *out++ = static_cast<char>(*s);
            continue;
        }
        *out++ = '\\';
        switch (*s) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            // snprintf writes five characters and a NUL; the NUL lands where the next character or
            // the closing quote goes.
            default: out += snprintf(out, 6, "u%04x", *s); break;
        }
    }
    *out++ = '"';
    pi.length = static_cast<int32_t>(out - pi.buffer);
    return true;
}

bool printDouble(printInfo& pi, double d) {
    char text[64];
    double magnitude = std::fabs(d);
    // %f keeps six decimals, so 1234.5 prints as 1234.500000; smaller values than 1e-6 would lose
    // their digits and use %e, as does zero. A Double 2 prints as 2.000000, which parseNumber
    // reads back as an Integer.
    snprintf(text, sizeof text, (magnitude < 1e-6 || magnitude > 1e9) ? "%e" : "%f", d);
    // The host may have set a locale with a decimal comma; JSON wants a point.
    for (char* c = text; *c; ++c)
        if (*c == ',') *c = '.';
    return append(pi, text);
}

bool isContainer(const json* node) { return node->type == json::Array || node->type == json::Object; }

bool printValue(printInfo& pi, const json* node, int depth, bool formatted, bool memberValue);

bool printArray(printInfo& pi, const json* node, int depth, bool formatted) {
    if (!node->child) return append(pi, "[]");
    if (!formatted) {
        if (!append(pi, "[")) return false;
        for (const json* c = node->child; c; c = c->next) {
            if (!printValue(pi, c, depth + 1, false, false)) return false;
            if (c->next && !append(pi, ",")) return false;
        }
        return append(pi, "]");
    }
    // Formatted arrays of plain values stay on one line, as in [ 1, 2 ]; a single array or object
    // among the elements switches to one element per line.
    bool nested = false;
    for (const json* c = node->child; c; c = c->next) nested = nested || isContainer(c);
    if (nested) {
        if (!append(pi, "[\n")) return false;
        for (const json* c = node->child; c; c = c->next) {
            if (!printValue(pi, c, depth + 1, true, false)) return false;
            if (c->next && !append(pi, ",")) return false;
            if (!append(pi, "\n")) return false;
        }
        return tabs(pi, depth) && append(pi, "]");
    }
    if (!append(pi, "[ ")) return false;
    for (const json* c = node->child; c; c = c->next) {
        if (!printValue(pi, c, depth + 1, true, false)) return false;
        if (!append(pi, c->next ? ", " : " ")) return false;
    }
    return append(pi, "]");
}

// Formatted, {"a":[1,2]} becomes an opening brace, a line with one tab and "a": [ 1, 2 ], and a
// closing brace at the object's own depth.
bool printObject(printInfo& pi, const json* node, int depth, bool formatted) {
    if (!node->child) return append(pi, "{}");
    if (!append(pi, formatted ? "{\n" : "{")) return false;
    for (const json* c = node->child; c; c = c->next) {
        if (formatted && !tabs(pi, depth + 1)) return false;
        if (!printStringPtr(pi, c->key)) return false;
        if (!append(pi, formatted ? ": " : ":")) return false;
        if (!printValue(pi, c, depth + 1, formatted, true)) return false;
        if (c->next && !append(pi, ",")) return false;
        if (formatted && !append(pi, "\n")) return false;
    }
    if (formatted && !tabs(pi, depth)) return false;
    return append(pi, "}");
}

bool printValue(printInfo& pi, const json* node, int depth, bool formatted, bool memberValue) {
    switch (node->type) {
        case json::Null: return append(pi, "null");
        case json::Bool: return append(pi, node->value.boolean ? "true" : "false");
        case json::Integer: {
            char text[32];
            snprintf(text, sizeof text, "%lld", node->value.integer);
            return append(pi, text);
        }
        case json::Double: return printDouble(pi, node->value.real);
        case json::String: return printStringPtr(pi, node->value.string);
        case json::Array:
        case json::Object:
            // A container inside an array starts its own line and indents itself; as a member
            // value it follows its key on the same line and must not.
            if (formatted && !memberValue && !tabs(pi, depth)) return false;
            return node->type == json::Array ? printArray(pi, node, depth, formatted)
                                             : printObject(pi, node, depth, formatted);
    }
    return append(pi, "null");
}

// ---- editing helpers -------------------------------------------------------

void unlink(json* parent, json* c) {
    if (c->prev) c->prev->next = c->next;
    if (c->next) c->next->prev = c->prev;
    if (parent->child == c) parent->child = c->next;
    // dealloc follows next, so a link left here would free the former siblings along with this
    // node.
    c->next = nullptr;
    c->prev = nullptr;
}

// Overwrites both links of `item`, so it has to be out of any other list. Each call walks to the
// tail, which makes long runs of adds quadratic; parsing and duplicate keep a `last` pointer
// instead.
void append(json* parent, json* item) {
    item->next = nullptr;
    if (!parent->child) {
        item->prev = nullptr;
        parent->child = item;
        return;
    }
    json* last = parent->child;
    while (last->next) last = last->next;
    last->next = item;
    item->prev = last;
}

// Cuts the link first because dealloc would otherwise free the nodes after this one.
void freeOne(json* node) {
    node->next = nullptr;
    node->dealloc();
}

// The new node shares the text and children of `item`, and isReference makes dealloc leave them
// alone, so `item` has to outlive it. The key is not copied. child is read once: if `item` later
// gets another first child, the reference does not follow.
json* makeReference(const json* item) {
    json* ref = newNode();
    if (!ref) return nullptr;
    ref->type = item->type;
    ref->value = item->value;
    ref->child = item->child;
    ref->isReference = 1;
    return ref;
}

// Takes place of `old` among its siblings.
void swapIn(json* parent, json* old, json* item) {
    item->next = old->next;
    item->prev = old->prev;
    if (item->next) item->next->prev = item;
    if (item->prev) item->prev->next = item;
    if (parent->child == old) parent->child = item;
    // Has to come last, since the links of `old` are read above and the node is gone afterwards.
    freeOne(old);
}

// Keys run until a null pointer, so callers end the list with a null const char*; a bare 0 would
// be passed as an int. A missing key at any step gives null, and a null first key gives the
// starting node.
json* followPath(const json* node, const char* key, va_list args) {
    const json* at = node;
    for (const char* k = key; k; k = va_arg(args, const char*)) {
        at = at->atKey(k);
        if (!at) return nullptr;
    }
    return const_cast<json*>(at);
}

// A failed element ends the loop and the shorter array is returned, so only a comparison of
// getArraySize with `count` reveals it. A count of zero or less gives an empty array.
template <typename Builder>
json* buildArray(int count, Builder make) {
    json* array = json::createArray();
    if (!array) return nullptr;
    for (int i = 0; i < count; ++i) {
        json* element = make(i);
        if (!element) break;
        append(array, element);
    }
    return array;
}

}  // namespace

// ---- parse, print, whole trees ---------------------------------------------

json* json::parse(const char* text, const char** end, bool requireEnd) {
    if (!text) return nullptr;
    json* root = newNode();
    if (!root) return nullptr;
    const char* p = parseValue(root, skip(text), 0);
    if (!p) {
        root->dealloc();
        return nullptr;
    }
    // Only white space may follow the value in this mode, and `end` lands on the terminator.
    // Otherwise it points right after the value, so values written in a row can be read one by
    // one. A failed parse does not write `*end`.
    if (requireEnd) {
        p = skip(p);
        if (*p) {
            root->dealloc();
            return nullptr;
        }
    }
    if (end) *end = p;
    return root;
}

// Works in place: `out` cannot overtake `in`, because each byte written uses up one read. Strings
// are copied whole, with an escaped quote taken as a pair so that it does not end them early.
// {"a": 1} // x becomes {"a":1}.
void json::minify(char* text) {
    if (!text) return;
    char* in = text;
    char* out = text;
    while (*in) {
        if (*in == ' ' || *in == '\t' || *in == '\r' || *in == '\n') {
            ++in;
        } else if (in[0] == '/' && in[1] == '/') {
            while (*in && *in != '\n') ++in;
        } else if (in[0] == '/' && in[1] == '*') {
            in += 1;  // the opening asterisk may close the comment too: /*/
            while (*in && !(in[0] == '*' && in[1] == '/')) ++in;
            // At the NUL the comment was not closed, and stepping on would leave the buffer.
            if (*in) in += 2;
        } else if (*in == '"') {
            *out++ = *in++;
            while (*in && *in != '"') {
                if (*in == '\\' && in[1]) *out++ = *in++;
                *out++ = *in++;
            }
            if (*in) *out++ = *in++;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// Prints this node and what lies below it, without its siblings or its own key. The caller
// releases the result with free; null means that the buffer could not grow.
char* json::print(bool formatted) const {
    printInfo pi{static_cast<char*>(malloc(kPrintStart)), kPrintStart, 0};
    if (!pi.buffer) return nullptr;
    if (!printValue(pi, this, 0, formatted, false)) {
        free(pi.buffer);
        return nullptr;
    }
    // ensure leaves three bytes spare beyond what was asked for, so the terminator has room.
    pi.buffer[pi.length] = '\0';
    return pi.buffer;
}

// Frees this node, its later siblings and what they own. Siblings go through the loop and only
// children recurse, so long arrays do not deepen the stack. A reference gives up just its key and
// itself.
void json::dealloc() {
    json* node = this;
    while (node) {
        json* following = node->next;
        if (!node->isReference) {
            if (node->child) node->child->dealloc();
            if (node->type == String) free(node->value.string);
        }
        free(node->key);
        free(node);
        node = following;
    }
}

// Leaves siblings out and does not carry isReference over, so a recursive copy of a reference owns
// its text and children. Without `recurse`, a container's copy is empty.
json* json::duplicate(bool recurse) const {
    json* copy = newNode();
    if (!copy) return nullptr;
    copy->type = type;
    copy->value = value;
    if (type == String) {
        // The copied value still points at the original's text; it is cleared first because
        // dealloc on the failure path would free that text.
        copy->value.string = nullptr;
        if (value.string && !(copy->value.string = strdup(value.string))) {
            copy->dealloc();
            return nullptr;
        }
    }
    if (key && !(copy->key = strdup(key))) {
        copy->dealloc();
        return nullptr;
    }
    if (!recurse) return copy;
    json* last = nullptr;
    for (const json* c = child; c; c = c->next) {
        if (!linkAfter(copy, last, c->duplicate(true))) {
            copy->dealloc();
            return nullptr;
        }
    }
    return copy;
}

// ---- builders --------------------------------------------------------------

json* json::createNull() { return newNode(); }

json* json::createBool(bool b) {
    json* n = newNode();
    if (n) {
        n->type = Bool;
        n->value.boolean = b ? 1 : 0;
    }
    return n;
}

json* json::createInteger(long long i) {
    json* n = newNode();
    if (n) {
        n->type = Integer;
        n->value.integer = i;
    }
    return n;
}

json* json::createDouble(double d) {
    json* n = newNode();
    if (n) {
        n->type = Double;
        n->value.real = d;
    }
    return n;
}

json* json::createString(const char* text) {
    json* n = newNode();
    if (!n) return nullptr;
    n->type = String;
    // Null text is allowed and gives a String without text, which prints as null.
    if (text && !(n->value.string = strdup(text))) {
        free(n);
        return nullptr;
    }
    return n;
}

json* json::createArray() {
    json* n = newNode();
    if (n) n->type = Array;
    return n;
}

json* json::createObject() {
    json* n = newNode();
    if (n) n->type = Object;
    return n;
}

json* json::createIntArray(const int* values, int count) {
    return buildArray(count, [&](int i) { return createInteger(values[i]); });
}

json* json::createLongLongIntArray(const long long* values, int count) {
    return buildArray(count, [&](int i) { return createInteger(values[i]); });
}

json* json::createFloatArray(const float* values, int count) {
    return buildArray(count, [&](int i) { return createDouble(values[i]); });
}

json* json::createDoubleArray(const double* values, int count) {
    return buildArray(count, [&](int i) { return createDouble(values[i]); });
}

json* json::createStringArray(const char* const* texts, int count) {
    return buildArray(count, [&](int i) { return createString(texts[i]); });
}

// ---- navigation ------------------------------------------------------------

uint32_t json::getArraySize() const {
    uint32_t n = 0;
    for (const json* c = child; c; c = c->next) ++n;
    return n;
}

json* json::atIndex(int index) const {
    json* c = child;
    while (c && index > 0) {
        c = c->next;
        --index;
    }
    return c;
}

// The first match wins, so with keys "ID" and "id" in one object only the earlier is reachable by
// name.
json* json::atKey(const char* k) const {
    for (json* c = child; c; c = c->next)
        if (keyMatches(c->key, k)) return c;
    return nullptr;
}

// Only the first match is tested: if a key occurs twice and the first has another type, the result
// is null even if the second would fit.
json* json::atKeyWithType(const char* k, jtype t) const {
    json* found = atKey(k);
    return hasKind(found, t) ? found : nullptr;
}

// Gives a node for an explicit null and a null pointer for a missing key, which tells the two
// apart.
json* json::nullAtKey(const char* k) const { return atKeyWithType(k, Null); }
json* json::boolAtKey(const char* k) const { return atKeyWithType(k, Bool); }
json* json::intAtKey(const char* k) const { return atKeyWithType(k, Integer); }
// 2.0 in parsed text is stored as an Integer, so a field that may hold whole or fractional numbers
// has to be looked up with intAtKey too.
json* json::doubleAtKey(const char* k) const { return atKeyWithType(k, Double); }
json* json::stringAtKey(const char* k) const { return atKeyWithType(k, String); }
json* json::arrayAtKey(const char* k) const { return atKeyWithType(k, Array); }
json* json::objectAtKey(const char* k) const { return atKeyWithType(k, Object); }

json* json::atKeyRecursive(const char* k, ...) const {
    va_list args;
    va_start(args, k);
    json* found = followPath(this, k, args);
    va_end(args);
    return found;
}

// The type test applies to the last node only; steps on the way need no more than a matching key.
#define DUDOVOZI_TYPED_PATH(name, kind)                      \
    json* json::name(const char* k, ...) const {             \
        va_list args;                                        \
        va_start(args, k);                                   \
        json* found = followPath(this, k, args);             \
        va_end(args);                                        \
        return hasKind(found, kind) ? found : nullptr;       \
    }
DUDOVOZI_TYPED_PATH(nullAtKeyRecursive, Null)
DUDOVOZI_TYPED_PATH(boolAtKeyRecursive, Bool)
DUDOVOZI_TYPED_PATH(intAtKeyRecursive, Integer)
DUDOVOZI_TYPED_PATH(doubleAtKeyRecursive, Double)
DUDOVOZI_TYPED_PATH(stringAtKeyRecursive, String)
DUDOVOZI_TYPED_PATH(arrayAtKeyRecursive, Array)
DUDOVOZI_TYPED_PATH(objectAtKeyRecursive, Object)
#undef DUDOVOZI_TYPED_PATH

json* json::atKeyWithTypeRecursive(jtype t, const char* k, ...) const {
    va_list args;
    va_start(args, k);
    json* found = followPath(this, k, args);
    va_end(args);
    return hasKind(found, t) ? found : nullptr;
}

// ---- editing ---------------------------------------------------------------

void json::addToArray(json* item) {
    // The tree takes ownership of `item`, which has to be detached beforehand.
    if (item) append(this, item);
}

// Does not look for an existing member of that name; an earlier one stays and still wins in atKey.
// `k` must not point at the item's own key, which is freed before `k` is copied.
void json::addToObject(const char* k, json* item) {
    if (!item) return;
    free(item->key);
    item->key = copyText(k);
    append(this, item);
}

// Only the reference node belongs to this tree; `item` stays with its owner and has to live at
// least as long.
void json::addReferenceToArray(json* item) {
    if (!item) return;
    if (json* ref = makeReference(item)) append(this, ref);
}

void json::addReferenceToObject(const char* k, json* item) {
    if (!item) return;
    json* ref = makeReference(item);
    if (!ref) return;
    ref->key = copyText(k);
    append(this, ref);
}

// Passes ownership to the caller, who has to dealloc or re-add the node. Null means there was no
// such element.
json* json::detachFromArray(int index) {
    json* c = atIndex(index);
    if (c) unlink(this, c);
    return c;
}

json* json::detachFromObject(const char* k) {
    json* c = atKey(k);
    if (c) unlink(this, c);
    return c;
}

void json::deleteFromArray(int index) {
    if (json* c = detachFromArray(index)) c->dealloc();
}

void json::deleteFromObject(const char* k) {
    if (json* c = detachFromObject(k)) c->dealloc();
}

// Takes `item` over in either case: with no element at `index` it is freed, so the caller must not
// use it after the call.
void json::replaceInArray(int index, json* item) {
    if (!item) return;
    json* old = atIndex(index);
    if (!old) {
        freeOne(item);
        return;
    }
    swapIn(this, old, item);
}

void json::replaceInObject(const char* k, json* item) {
    if (!item) return;
    json* old = atKey(k);
    if (!old) {
        freeOne(item);
        return;
    }
    free(item->key);
    // Copied before swapIn frees `old`, so `k` may point at the replaced member's key, though not
    // at the item's own, freed above.
    item->key = copyText(k);
    swapIn(this, old, item);
}

// ---- holder ----------------------------------------------------------------

namespace {
void deallocTree(json* root) {
    if (root) root->dealloc();
}
}  // namespace

json_unique_ptr::json_unique_ptr() noexcept : root_(nullptr), deleter_(deallocTree) {}
json_unique_ptr::json_unique_ptr(json* root) noexcept : root_(root), deleter_(deallocTree) {}
json_unique_ptr::json_unique_ptr(json_unique_ptr&& other) noexcept : root_(other.release()), deleter_(deallocTree) {}

json_unique_ptr& json_unique_ptr::operator=(json_unique_ptr&& other) noexcept {
    // Without this check a self-move would put the root back and then free it as `previous`,
    // leaving a dangling pointer.
    if (this != &other) {
        json* previous = root_;
        root_ = other.release();
        if (previous) deleter_(previous);
    }
    return *this;
}

json_unique_ptr::~json_unique_ptr() {
    if (root_) deleter_(root_);
}

// Hands the tree to the caller, who has to dealloc it; the destructor then finds null and does
// nothing. Both move operations empty their source through this.
json* json_unique_ptr::release() noexcept {
    json* r = root_;
    root_ = nullptr;
    return r;
}

json_unique_ptr json_null_ptr() { return json_unique_ptr(); }

}  // namespace dudovozi
