// Arbitrary voice data, in arbitrary pieces, through every filter type.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vocodec/vocodec.h"

// The first two bytes choose the filter type and the piece size, so an input shorter than two
// bytes carries no voice data and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const std::uint32_t kTypes[] = {2, 3, 4, 8, 5, 0};
    const std::uint32_t type = kTypes[data[0] % 6];
    void* h = CreateFilter(type);
    // The piece size 1 + data[1] % 255 runs from 1 to 255, so a buffer sized for a 256-byte piece
    // covers every call.
    std::vector<std::uint8_t> out(vocodec::FilterMaxOutput(type, 256) + 2);
    std::size_t pos = 2;
    const std::size_t step = 1 + data[1] % 255;
    while (pos < size) {
        const std::size_t n = size - pos < step ? size - pos : step;
        std::uint16_t len = 0;
        Filter(h, data + pos, static_cast<std::uint16_t>(n), out.data(), &len);
        // A length reported above the bound that FilterMaxOutput gives for this piece's size stops
        // the run, so the fuzzer records the input.
        if (len > vocodec::FilterMaxOutput(type, n)) __builtin_trap();
        pos += n;
    }
    DestroyFilter(h);
    return 0;
}
