/*
 * Reads and writes PCM WAV files for the simulator. parseWav walks the RIFF chunks of a file held
 * in memory, readWav loads a bounded regular file into memory and hands it to parseWav, and
 * WavData::sample16 returns samples as signed 16-bit values. WavWriter writes a header with empty
 * sizes on open, appends data without buffering, and rewrites the two size fields on flush and
 * close. The first error it meets is kept and makes later writes fail.
 */
#include "sim/wav_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qel::sim {

namespace {
// readWav refuses larger files before allocating a buffer for them.
constexpr std::uintmax_t kMaxWavBytes = 256u << 20;  // a simulated source, not an archive

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
}  // namespace

std::int16_t WavData::sample16(std::size_t f, unsigned c) const {
    // A default WavData has 0 channels and yields silence; so does any frame past the data.
    if (channels == 0 || c >= channels) return 0;
    if (bits == 8) {
        std::size_t i = f * channels + c;
        // 8-bit samples are unsigned around 128: byte 0 gives -32768, 128 gives 0 and 255 gives
        // 32512.
        return i < data.size() ? static_cast<std::int16_t>((data[i] - 128) << 8) : 0;
    }
    std::size_t i = (f * channels + c) * 2;
    // Both bytes of the sample must lie inside the data.
    if (i + 1 >= data.size()) return 0;
    return static_cast<std::int16_t>(le16(&data[i]));
}

bool parseWav(const std::uint8_t* b, std::size_t size, WavData& out, std::string& error) {
    // out is reset first, so after a failure it can hold partly parsed fields.
    out = WavData{};
    if (size < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
        error = "not a RIFF WAVE file";
        return false;
    }
    bool haveFmt = false, haveData = false;
    std::uint16_t tag = 0;
    std::size_t pos = 12;
    // Each chunk is a 4-byte id, a 32-bit little-endian length, and a body padded to an even size.
    while (pos + 8 <= size) {
        std::uint32_t len = le32(b + pos + 4);
        const std::uint8_t* body = b + pos + 8;
        std::size_t avail = size - pos - 8;
        if (std::memcmp(b + pos, "fmt ", 4) == 0) {
            // A fmt chunk shorter than the 16 bytes read, or longer than the rest of the file, is
            // rejected.
            if (len < 16 || len > avail) {
                error = "bad fmt chunk";
                return false;
            }
            tag = le16(body);
            out.channels = le16(body + 2);
            out.rate = le32(body + 4);
            out.bits = le16(body + 14);
            haveFmt = true;
        } else if (std::memcmp(b + pos, "data", 4) == 0) {
            std::size_t n = len > avail ? avail : len;  // a cut file keeps what it has
            out.data.assign(body, body + n);
            haveData = true;
            // The walk stops at data, so a fmt chunk after it is never seen and the file is
            // refused.
            break;
        }
        // A chunk that runs past the end of the file ends the walk.
        if (len > avail) break;
        // Example: a chunk of length 5 advances 8 + 5 + 1 = 14 bytes.
        pos += 8 + static_cast<std::size_t>(len) + (len & 1);
    }
    if (!haveFmt || !haveData) {
        error = "fmt or data chunk missing";
        return false;
    }
    if (tag != 1 || (out.bits != 8 && out.bits != 16) || out.channels < 1 || out.channels > 8 ||
        out.rate < 1000 || out.rate > 384000) {
        error = "only 8- or 16-bit PCM with 1 to 8 channels is read";
        return false;
    }
    std::size_t fb = static_cast<std::size_t>(out.channels) * (out.bits / 8);
    // Example: 2 channels of 16 bits give 4-byte frames, so 10 data bytes become 8.
    out.data.resize(out.data.size() / fb * fb);
    return true;
}

bool readWav(const std::filesystem::path& file, WavData& out, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {  // a device or a pipe could block
        error = "not a file: " + file.string();
        return false;
    }
    auto sz = std::filesystem::file_size(file, ec);
    if (ec) {
        error = "cannot read " + file.string();
        return false;
    }
    if (sz > kMaxWavBytes) {
        error = "file too large: " + file.string();
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sz));
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(sz))) {
        error = "cannot read " + file.string();
        return false;
    }
    return parseWav(bytes.data(), bytes.size(), out, error);
}

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::filesystem::path& file, std::uint16_t channels,
                     std::uint32_t rate, std::uint16_t bits) {
    // Closing first finalizes any earlier file; its error is then dropped.
    close();
    error_ = 0;
    dataBytes_ = 0;
    f_ = std::fopen(file.c_str(), "wb");
    if (!f_) {
        error_ = errno ? errno : EIO;
        return false;
    }
    // Unbuffered, so each fwrite fails in the call that caused it and no stdio buffer holds data
    // when write() truncates through the descriptor.
    std::setvbuf(f_, nullptr, _IONBF, 0);
    std::uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, channels);
    put32(h + 24, rate);
    // Example: 2 channels of 16 bits at 48000 Hz give align 4 and 192000 bytes per second.
    std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
    put32(h + 28, rate * align);
    put16(h + 32, align);
    put16(h + 34, bits);
    std::memcpy(h + 36, "data", 4);
    // The sizes describe an empty data chunk until patchHeader() rewrites them.
    put32(h + 4, 36);
    errno = 0;
    if (std::fwrite(h, 1, sizeof h, f_) != sizeof h) {
        const int e = errno ? errno : EIO;
        struct stat st {};
        const bool regular = ::fstat(::fileno(f_), &st) == 0 && S_ISREG(st.st_mode);
        std::fclose(f_);
        f_ = nullptr;
        std::error_code ec;
        // Only a regular file is removed, never a device or pipe the path named.
        if (regular) std::filesystem::remove(file, ec);  // it holds nothing
        error_ = e;
        return false;
    }
    return true;
}

bool WavWriter::fail(int error) {
    // Only the first error is kept; an error of 0 becomes EIO, so a failure never reads as
    // success.
    if (error_ == 0) error_ = error ? error : EIO;
    return false;
}

bool WavWriter::write(const void* data, std::size_t bytes) {
    if (!f_ || error_) return false;
    if (bytes == 0) return true;
    // The RIFF size, 36 header bytes and the data, is a 32-bit field: a file ends just below 4 GiB.
    if (bytes > 0xFFFFFFFFu - 36 - dataBytes_) return fail(EFBIG);
    errno = 0;
    if (std::fwrite(data, 1, bytes, f_) != bytes) {
        const int e = errno;
        // The file keeps the data written whole before this call.
        if (::ftruncate(::fileno(f_), static_cast<off_t>(44 + dataBytes_)) == 0) std::fseek(f_, 0, SEEK_END);
        return fail(e);
    }
    dataBytes_ += static_cast<std::uint32_t>(bytes);
    return true;
}

bool WavWriter::patchHeader() {
    std::uint8_t v[8];
    // The RIFF size is 36 plus the data bytes, and the data chunk's size is the data bytes.
    put32(v, 36 + dataBytes_);
    put32(v + 4, dataBytes_);
    errno = 0;
    const bool ok = std::fseek(f_, 4, SEEK_SET) == 0 && std::fwrite(v, 1, 4, f_) == 4 &&
                    std::fseek(f_, 40, SEEK_SET) == 0 && std::fwrite(v + 4, 1, 4, f_) == 4;
    const int e = errno;
    // Returns to the end even after a failed patch, so later writes append instead of overwriting
    // the header.
    std::fseek(f_, 0, SEEK_END);
    return ok || fail(e);
}

bool WavWriter::flush() {
    if (!f_) return false;
    // Fails if an earlier error was recorded, even when the patch itself works.
    return patchHeader() && !error_;
}

bool WavWriter::close() {
    // With no open file, reports whether the last open or write failed.
    if (!f_) return error_ == 0;
    // A failed patch is recorded through fail() and makes close() return false.
    patchHeader();
    errno = 0;
    if (std::fclose(f_) != 0) fail(errno);
    f_ = nullptr;
    return error_ == 0;
}

}  // namespace qel::sim
