// Helpers shared by the decoder tests.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "vocodec/vocodec.h"

namespace vocodec::test {

// Owns a filter handle.
struct FilterHandle {
    // Creates the filter on construction and destroys it when the handle leaves scope; copying is
    // deleted so no two handles destroy the same filter.
    explicit FilterHandle(std::uint32_t type) : h(CreateFilter(type)) {}
    ~FilterHandle() { DestroyFilter(h); }
    FilterHandle(const FilterHandle&) = delete;
    FilterHandle& operator=(const FilterHandle&) = delete;
    void* h;
};

// The same seed always gives the same bytes, which keeps tests repeatable; each byte is the low 8
// bits of one 32-bit draw.
inline std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& x : v) x = static_cast<std::uint8_t>(rng());
    return v;
}

// Reads little-endian 16-bit samples, and an odd last byte is dropped: 5 bytes give 2 samples.
inline std::vector<std::int16_t> ToSamples(const std::uint8_t* p, std::size_t bytes) {
    std::vector<std::int16_t> s(bytes / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    }
    return s;
}

// Decodes `data` through the exported Filter, in chunks of 0 to maxChunk bytes when maxChunk is
// nonzero (a seeded random sequence), else in one call.
inline std::vector<std::int16_t> DecodeWithFilter(void* h, std::uint32_t type,
                                                  const std::vector<std::uint8_t>& data,
                                                  std::size_t maxChunk = 0,
                                                  std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<std::int16_t> out;
    std::vector<std::uint8_t> buf(FilterMaxOutput(type, 65535) + 16);
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t n = data.size() - pos;
        // The draw can be zero, so empty calls are exercised as well; with maxChunk 97 a piece
        // holds 0 to 97 bytes.
        if (maxChunk != 0) n = std::min<std::size_t>(n, rng() % (maxChunk + 1));
        // The cap keeps each piece within the 16-bit length argument and within what the buffer
        // above was sized for.
        n = std::min(n, FilterMaxInput(type, 65534));
        // The length starts nonzero, so a call that never sets it is not taken for one that
        // produced nothing.
        std::uint16_t got = 0xBEEF;
        Filter(h, data.data() + pos, static_cast<std::uint16_t>(n), buf.data(), &got);
        auto s = ToSamples(buf.data(), got);
        out.insert(out.end(), s.begin(), s.end());
        pos += n;
    }
    return out;
}

}  // namespace vocodec::test
