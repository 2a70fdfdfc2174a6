// Compression streams and mixer handles used from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "win/mixer_topology.h"
#include "win/msacm.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Zeroed, 4-byte-aligned buffer that the helpers reinterpret as a WAVEFORMATEX or as a
// codec-specific extension of it, so any extra field not written stays zero.
struct Format {
    alignas(4) std::uint8_t bytes[84] = {};
    WAVEFORMATEX* wfx() { return reinterpret_cast<WAVEFORMATEX*>(bytes); }
};

// Mono 8 kHz 16-bit PCM: one 2-byte block per sample gives 8000 × 2 = 16000 bytes per second, and
// cbSize is 0 because no extra bytes follow.
Format pcm16() {
    Format f;
    *f.wfx() = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    return f;
}

// IMA ADPCM and GSM 6.10 declare 2 extra bytes and fill in their samples-per-block field; any
// other tag ignores its value and yields an MP3 format whose 12 extra bytes stay zero.
Format coded(WORD tag) {
    Format f;
    switch (tag) {
    case WAVE_FORMAT_IMA_ADPCM:
        *f.wfx() = {tag, 1, 8000, 4055, 256, 4, 2};
        reinterpret_cast<IMAADPCMWAVEFORMAT*>(f.bytes)->wSamplesPerBlock = 505;
        break;
    case WAVE_FORMAT_GSM610:
        *f.wfx() = {tag, 1, 8000, 1625, 65, 0, 2};
        reinterpret_cast<GSM610WAVEFORMAT*>(f.bytes)->wSamplesPerBlock = 320;
        break;
    default:
        *f.wfx() = {WAVE_FORMAT_MPEGLAYER3, 1, 8000, 1000, 1, 0, 12};
        break;
    }
    return f;
}

// 8080 samples of a 440 Hz sine at amplitude 12000, sampled at 8000 Hz and stored as 16-bit values
// in native byte order.
Bytes tone() {
    Bytes b(8080 * 2);
    for (int i = 0; i < 8080; ++i) {
        auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * i / 8000.0));
        std::memcpy(&b[2 * i], &v, 2);
    }
    return b;
}

// Gives the result code; out receives the converted bytes.
MMRESULT convert(HACMSTREAM h, Bytes src, Bytes& out) {
    // With ACM_STREAMSIZEF_SOURCE this asks for the destination size needed for the given source
    // bytes; any nonzero result is returned unchanged.
    DWORD size = 0;
    MMRESULT r = acmStreamSize(h, static_cast<DWORD>(src.size()), &size, ACM_STREAMSIZEF_SOURCE);
    if (r) return r;
    out.assign(size, 0);
    ACMSTREAMHEADER hdr{};
    hdr.cbStruct = sizeof hdr;
    // src is a by-value copy, so the header's source pointer stays valid for the whole conversion.
    hdr.pbSrc = src.data();
    hdr.cbSrcLength = static_cast<DWORD>(src.size());
    hdr.pbDst = out.data();
    hdr.cbDstLength = size;
    if ((r = acmStreamPrepareHeader(h, &hdr, 0))) return r;
    // START and END together treat the input as one complete conversion, so the codec also emits a
    // final partial block.
    r = acmStreamConvert(h, &hdr, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END);
    // The header is unprepared even when the conversion failed, and before out is shrunk to the
    // bytes actually written.
    acmStreamUnprepareHeader(h, &hdr, 0);
    out.resize(hdr.cbDstLengthUsed);
    return r;
}

// Each call opens its own stream, so the output depends only on the tag. EXPECT is used because
// gtest's ASSERT macros cannot return from a non-void function.
Bytes encodeOnce(WORD tag) {
    Format s = pcm16(), d = coded(tag);
    HACMSTREAM h = nullptr;
    EXPECT_EQ(acmStreamOpen(&h, nullptr, s.wfx(), d.wfx(), nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    Bytes out;
    EXPECT_EQ(convert(h, tone(), out), MMSYSERR_NOERROR);
    acmStreamClose(h, 0);
    return out;
}

TEST(AcmThreads, StreamsConvertIndependentlyInParallel) {
    // IMA ADPCM appears twice, so two threads run the same codec at once.
    const WORD tags[] = {WAVE_FORMAT_IMA_ADPCM, WAVE_FORMAT_GSM610, WAVE_FORMAT_MPEGLAYER3, WAVE_FORMAT_IMA_ADPCM};
    std::vector<Bytes> serial;
    for (WORD t : tags) serial.push_back(encodeOnce(t));
    std::vector<Bytes> parallel(std::size(tags));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(tags); ++i)
        threads.emplace_back([&, i] {
            // Each thread encodes three times and keeps the last result, which must still match
            // the single-threaded baseline.
            for (int k = 0; k < 3; ++k) parallel[i] = encodeOnce(tags[i]);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(parallel, serial);
}

TEST(AcmThreads, ClosingAStreamWhileAnotherThreadConvertsIsSafe) {
    Format s = pcm16(), d = coded(WAVE_FORMAT_GSM610);
    HACMSTREAM h = nullptr;
    ASSERT_EQ(acmStreamOpen(&h, nullptr, s.wfx(), d.wfx(), nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    std::atomic<bool> started{false};
    std::atomic<int> converted{0}, refused{0};
    std::thread worker([&] {
        for (int k = 0; k < 50; ++k) {
            Bytes out;
            MMRESULT r = convert(h, tone(), out);
            // This is set only after the first conversion returns, so the close cannot come before
            // it; that is why at least one conversion must succeed.
            started = true;
            (r == MMSYSERR_NOERROR ? converted : refused)++;
            // 8080 samples are 8080 / 320 = 25.25 GSM blocks, and the partial block rounds up to
            // 26 blocks of 65 bytes.
            if (r == MMSYSERR_NOERROR) EXPECT_EQ(out.size(), 26u * 65);
            else EXPECT_EQ(r, MMSYSERR_INVALHANDLE);
        }
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(acmStreamClose(h, 0), MMSYSERR_NOERROR);
    worker.join();
    EXPECT_GE(converted.load(), 1);
    EXPECT_EQ(converted + refused, 50);
}

TEST(MixerThreads, HandlesWorkWhileTheDeviceListChanges) {
    qel::clearMixerDevices();
    // Device 0 stays fixed while the churn thread keeps installing and removing device 1.
    auto card = std::make_shared<qel::TopologyMixerDevice>(qel::standardCardTopology("Card"));
    qel::setMixerDevice(0, card);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            qel::setMixerDevice(1, std::make_shared<qel::TopologyMixerDevice>(qel::standardCardTopology("Other")));
            qel::setMixerDevice(1, nullptr);
        }
    });
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t)
        users.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                HMIXER h = nullptr;
                ASSERT_EQ(mixerOpen(&h, 0, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
                MIXERCONTROL c{};
                MIXERLINECONTROLS lc{sizeof lc, 0, {MIXERCONTROL_CONTROLTYPE_VOLUME}, 1, sizeof c, &c};
                ASSERT_EQ(mixerGetLineControls(h, &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE | MIXER_OBJECTF_HMIXER),
                          MMSYSERR_NOERROR);
                // Each thread and iteration writes a different value.
                MIXERCONTROLDETAILS_UNSIGNED v{static_cast<DWORD>(t * 1000 + k)};
                MIXERCONTROLDETAILS cd{sizeof cd, c.dwControlID, 1, 0, sizeof v, &v};
                EXPECT_EQ(mixerSetControlDetails(h, &cd, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
                EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
            }
        });
    for (auto& u : users) u.join();
    stop = true;
    churn.join();
    // 3 threads × 200 writes = 600, so no write went missing or reached the churned device.
    EXPECT_EQ(card->writes().size(), 600u);
    // Clears the device list so later tests do not see this card.
    qel::clearMixerDevices();
}

}  // namespace
