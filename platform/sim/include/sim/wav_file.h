// Reading and writing of PCM WAV files (RIFF "WAVE" with a "fmt " and a "data" chunk).
// The reader takes outside files: every size is checked against the file, and a file it cannot
// use gives an error text instead of data.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "win/types.h"

namespace qel::sim {

struct QEL_PLATFORM_API WavData {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;          // 8 (unsigned) or 16 (signed)
    std::vector<std::uint8_t> data;  // interleaved frames as stored
    std::size_t frames() const {
        std::size_t fb = static_cast<std::size_t>(channels) * (bits / 8);
        return fb ? data.size() / fb : 0;
    }
    // Sample of frame f, channel c as a signed 16-bit value.
    std::int16_t sample16(std::size_t f, unsigned c) const;
};

// Reads a PCM WAV file of 8 or 16 bits, 1 to 8 channels. On failure gives false and a reason.
QEL_PLATFORM_API bool readWav(const std::filesystem::path& file, WavData& out, std::string& error);
QEL_PLATFORM_API bool parseWav(const std::uint8_t* bytes, std::size_t size, WavData& out,
                               std::string& error);

// Writes a PCM WAV file as data arrives; the sizes in the header are brought up to date on
// every flush() and at close. Every write goes to the file at once (no buffer), so a failure is
// known at the call that met it: from then on the writer refuses to write, error() gives the
// system's error number, and the file holds the header and the data written whole before it
// (dataBytes()); a part of the failed write is cut off again. A header that cannot be written
// makes open() fail and the file is removed. The header counts the data in 32 bits: a write that
// would take them past 4294967259 bytes (the RIFF size, 36 more, at its largest) fails as
// EFBIG.
class QEL_PLATFORM_API WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    bool open(const std::filesystem::path& file, std::uint16_t channels, std::uint32_t rate,
              std::uint16_t bits);
    bool isOpen() const { return f_ != nullptr; }
    // False when the data (or an earlier write) could not be written.
    bool write(const void* data, std::size_t bytes);
    // False when the header could not be brought up to date (or an earlier write failed).
    bool flush();
    // False when anything since open() failed, the opening and the closing included.
    bool close();
    std::uint32_t dataBytes() const { return dataBytes_; }
    // errno of the first failure since open(), 0 when none.
    int error() const { return error_; }

private:
    bool patchHeader();
    bool fail(int error);
    std::FILE* f_ = nullptr;
    std::uint32_t dataBytes_ = 0;
    int error_ = 0;
};

}  // namespace qel::sim
