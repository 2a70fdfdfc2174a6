// TAdpcmDecoder: one decoder ("filter") of phone-line voice data. G.726 ADPCM at 16, 24 and
// 32 kbit/s (2, 3 or 4 bits per code, read most significant bit first as one continuous bit
// stream) and G.711 A-law, both to 16-bit linear samples.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vocodec {

class TAdpcmDecoder {
public:
    static constexpr std::uint16_t kTypeG726_16 = 2;
    static constexpr std::uint16_t kTypeG726_24 = 3;
    static constexpr std::uint16_t kTypeG726_32 = 4;
    static constexpr std::uint16_t kTypeALaw = 8;
    static constexpr std::int16_t kOutputLinear16 = 2;

    // Whether `type` names a format this decoder handles.
    static constexpr bool Supports(std::uint16_t type) {
        return type == kTypeG726_16 || type == kTypeG726_24 || type == kTypeG726_32 ||
               type == kTypeALaw;
    }

    // Stores type and output mode; for G.726 types also clears the bit reader and sets the
    // predictor to its reset state. `type` must be one that Supports() accepts.
    void Init(std::uint16_t type, std::int16_t mode);

    // Decodes srcLen bytes into dst (2 bytes per sample, little-endian) and returns the number of
    // bytes written. At most `maxOut` bytes (even, at most 65534) are written; samples past that
    // are decoded, so the stream stays in step, but dropped.
    std::uint16_t DecodeBuffer(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst,
                               std::size_t maxOut = 65534);

    // Decodes one G.726 code to one linear sample (-32768..32764).
    std::int16_t DecodeCode(unsigned code);

    // Decodes one G.726 code and returns the reconstructed signal itself, a 16-bit value before
    // it is limited to the 14-bit sample range; DecodeCode limits it and scales it by 4.
    std::int16_t DecodeCodeReconstructed(unsigned code);

    // G.711 A-law expansion of one byte.
    static std::int16_t ALawToLinear(std::uint8_t alaw);

    // The G.726 adaptive state. Each holds a 16-bit fixed-point quantity (yl has 19 bits); the
    // floating histories hold sign, 4-bit exponent and 6-bit mantissa, sign-extended so that a
    // negative value is a negative integer.
    struct G726State {
        std::int32_t yl = 34816;    // slow (locked) quantizer scale factor, 19 bits
        std::int32_t yu = 544;      // fast (unlocked) quantizer scale factor
        std::int32_t dms = 0;       // short-term average of the speed-control function F
        std::int32_t dml = 0;       // long-term average of F
        std::int32_t ap = 0;        // speed-control parameter: 0 locked .. 256 fast
        // The eight predictor coefficients and the eight floating histories they multiply lie in
        // the same order (b1..b6 then a1, a2; dq1..dq6 then sr1, sr2), so the predictor takes them
        // as two runs of eight.
        std::int32_t b[6] = {};     // zero predictor coefficients b1..b6
        std::int32_t a[2] = {};     // pole predictor coefficients a1, a2
        std::int32_t dq[6] = {32, 32, 32, 32, 32, 32};  // quantized differences, floating form
        std::int32_t sr[2] = {32, 32};                  // reconstructed signals, floating form
        std::uint16_t pk[2] = {};   // signs of the last two partial reconstructed signals
        std::int16_t td = 0;        // tone detector: 1 while a narrow-band signal is seen
    };

private:
    // Bit reader.
    std::uint16_t bitsGathered_ = 0;  // bits already collected for the code being assembled
    std::int16_t outputMode_ = kOutputLinear16;
    std::uint16_t filterType_ = 0;
    std::uint16_t shiftRegister_ = 0;  // a byte enters the low 8 bits; codes gather above them
    std::uint8_t bitsLeft_ = 0;  // bits of the current byte not yet shifted out

    G726State state_;

    // The decoding of one call for codes of Bits bits; the two paths append to dst at `out`.
    template <int Bits>
    std::uint16_t Decode(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst, std::size_t maxOut);
    template <int Bits>
    std::size_t DecodeWholeBytes(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst,
                                 std::size_t maxOut, std::size_t& out);
    template <int Bits>
    void DecodeBitStream(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst, std::size_t maxOut,
                         std::size_t& out);
};

}  // namespace vocodec
