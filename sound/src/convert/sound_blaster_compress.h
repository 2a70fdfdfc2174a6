// One conversion stream of the compression manager between mono PCM and a device's coded
// format: the base of the device classes, of the playback class and of the AVI writer.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "win/msacm.h"

class SoundDevPar;

namespace qel::sound {

class SoundBlasterCompress {
public:
    // A converted buffer: with header room, the header bytes come first (an audio block).
    using Buffer = std::unique_ptr<std::uint8_t[]>;

    SoundBlasterCompress();
    ~SoundBlasterCompress();
    SoundBlasterCompress(const SoundBlasterCompress&) = delete;
    SoundBlasterCompress& operator=(const SoundBlasterCompress&) = delete;

    // Opens the stream from the record's mono PCM (Bits, Rate) to its FormatTag for device
    // kinds 1, 3, 4, 5 and 6. 1 when open; 0 (the codec error text to the error sink) when not.
    int OpenDeviceStream(const SoundDevPar* rec);
    // Opens a stream between two formats; 1 when open, else 0 (with the codec error text).
    int OpenStream(const WAVEFORMATEX* src, const WAVEFORMATEX* dst);
    void CloseStream();

    // Converts srcLen bytes in one piece (the stream's state is not carried over).
    // noHeader 1: a zeroed buffer of the size the stream asks for, the size asked for every call.
    // noHeader 0: headerSize bytes of header room in front of the data; the size is asked only
    // when srcLen differs from the last asked. *outLen := the bytes the codec produced.
    // Null (the reason to the error sink) on failure; null without a report when src is null
    // or the stream is not open. The fourth argument is not used.
    Buffer Convert(int noHeader, const void* src, std::uint32_t srcLen, int unused, std::uint16_t headerSize,
                   std::uint32_t* outLen);

    // The block pipeline's form: a new block with headerRoom bytes reserved at its front and the
    // converted data behind them; dataSize := the converted bytes.
    Buffer ConvertWithHeaderRoom(const std::uint8_t* pcm, std::uint32_t bytes, std::uint16_t headerRoom,
                                 std::uint32_t& dataSize) {
        return Convert(0, pcm, bytes, 0, headerRoom, &dataSize);
    }

    // "В системе нет кодека для преобразования аудиоформата <source> в <destination>".
    static std::string CodecErrorText(int srcTag, int dstTag);

    // Samples of mono PCM (bits, rate) that one block of the coded format formatTag holds, as
    // the capture side builds that format: 1 for PCM and unknown tags; 0 for MPEG Layer-3, whose
    // blocks are streams of their own that a reader cuts to their duration.
    static std::uint32_t CodecBlockSamples(int bits, std::uint32_t rate, int formatTag);

    bool IsOpen() const { return open_; }
    const WAVEFORMATEX* SourceFormat() const { return reinterpret_cast<const WAVEFORMATEX*>(srcFormat_.data()); }
    const WAVEFORMATEX* DestFormat() const { return reinterpret_cast<const WAVEFORMATEX*>(dstFormat_.data()); }

private:
    void KeepFormat(std::array<std::uint8_t, 84>& to, const WAVEFORMATEX* f);

    alignas(4) std::array<std::uint8_t, 84> dstFormat_{};  // the coded side when capturing
    alignas(4) std::array<std::uint8_t, 84> srcFormat_{};  // the PCM side when capturing
    MMRESULT lastResult_ = MMSYSERR_NOERROR;
    HACMSTREAM stream_ = nullptr;
    std::uint32_t outSize_ = 0;                // the size the stream gave for askedFor_
    std::optional<std::uint32_t> askedFor_;    // the source length that size was asked for
    bool open_ = false;
};

}  // namespace qel::sound
