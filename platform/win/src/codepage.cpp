/*
 * Converts between single-byte text and UTF-8 using one table of 128 UTF-16 values for the bytes
 * 0x80 to 0xFF. Bytes below 0x80 map to themselves in both directions. cp1251ToUtf8 looks up each
 * byte and encodes the result. utf8ToCp1251 decodes UTF-8 by hand, searches the table for each
 * character, and writes '?' for anything it cannot decode or find.
 */
#include "win/codepage.h"

#include <cstdint>

namespace qel {

namespace {

// Characters of the bytes 0x80 to 0xFF.
constexpr char16_t kHigh[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Only values below 0x80 or from the table reach this function, and all are under 0x10000, so
// three bytes are enough; for example, 0x20AC becomes E2 82 AC.
void putUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Searches all 128 entries in order and returns 0x80 plus the index of the match, or '?' if
// nothing matches. 0xFFFD is caught first, so it never maps back to the byte that holds it in the
// table.
char toCp1251(std::uint32_t c) {
    if (c < 0x80) return static_cast<char>(c);
    if (c == 0xFFFD) return '?';
    for (int i = 0; i < 128; ++i)
        if (kHigh[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

}  // namespace

std::string cp1251ToUtf8(std::string_view cp1251) {
    std::string out;
    // This is only a size hint: each high byte grows into two or three UTF-8 bytes.
    out.reserve(cp1251.size() * 2);
    for (char ch : cp1251) {
        auto b = static_cast<unsigned char>(ch);
        putUtf8(out, b < 0x80 ? b : kHigh[b - 0x80]);
    }
    return out;
}

std::string utf8ToCp1251(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // Number of continuation bytes after this lead byte: 0 for ASCII, 1 to 3 for multi-byte
        // leads, and -1 for a stray continuation byte or 0xF8 and above.
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        std::uint32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        bool ok = extra >= 0;
        if (extra > 0) {
            // Every continuation byte must lie inside the input, so a lead byte such as C3 at the
            // very end fails here. A valid four-byte character passes but is not in the table, so
            // it becomes one '?'.
            ok = i + static_cast<size_t>(extra) < s.size();
            for (int k = 1; ok && k <= extra; ++k) {
                auto nb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
                if ((nb & 0xC0) != 0x80) ok = false;
                else c = (c << 6) | (nb & 0x3F);
            }
            // Overlong forms and surrogates are not characters.
            if (ok && ((extra == 1 && c < 0x80) || (extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
                       (extra == 3 && (c < 0x10000 || c > 0x10FFFF))))
                ok = false;
        }
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        out += toCp1251(c);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

}  // namespace qel
