// Block playback: blocks of every kind reach a simulated playback card as the PCM expected of
// them, in order; the position follows the sound leaving the card; queued sound is dropped by a
// reset, a change of channel or capture play; bad blocks are refused without touching the queue.
#include <spandsp.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "../engine/stored_config.h"
#include "convert/conv_config.h"
#include "convert/mp3_block.h"
#include "convert/sound_blaster_compress.h"
#include "play/play_texts.h"
#include "play/tplay.h"
#include "play_fixture.h"
#include "qelsound/qelsound.h"
#include "win/mixer.h"
#include "win/registry.h"
#include "win/test_audio.h"

namespace qel::sound::test {
namespace {

// Start times and positions count in days, so one block's start is kStart plus its offset in
// milliseconds times kMs.
constexpr double kStart = 46000.25;  // 06:00:00
constexpr double kMs = 1.0 / kMsPerDay;

// Samples of a sine at an 8000 Hz rate, with the phase taken from the absolute index from + i, so
// Tone(1600, 1600) continues exactly where Tone(1600, 0) stopped and consecutive blocks join
// without a jump. Amplitude 9000 stays well inside the int16 range.
std::vector<std::int16_t> Tone(std::size_t n, std::size_t from, double freq = 440, double amp = 9000) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(std::lround(amp * std::sin(2 * M_PI * freq * double(from + i) / 8000.0)));
    return v;
}

// Codes a PCM stretch with the compression manager and decodes it back the way playback does
// (one whole conversion per block): the coded block and the PCM expected of it.
std::pair<Bytes, Bytes> CodeAndDecode(int tag, const Bytes& pcm) {
    // Zeroed, so any format field that MakeConvFormats does not write stays 0. They are aligned
    // because both buffers are read through WAVEFORMATEX pointers.
    alignas(4) std::uint8_t src[20] = {}, cod[84] = {};
    convcfg::MakeConvFormats(16, 8000, tag, reinterpret_cast<WAVEFORMATEX*>(src), reinterpret_cast<WAVEFORMATEX*>(cod));
    SoundBlasterCompress enc, dec;
    // The encoder runs from the PCM format to the coded one, and the decoder runs the same pair
    // swapped, so its output has the source PCM format. Both opens are expected to return 1.
    EXPECT_EQ(enc.OpenStream(reinterpret_cast<WAVEFORMATEX*>(src), reinterpret_cast<WAVEFORMATEX*>(cod)), 1);
    EXPECT_EQ(dec.OpenStream(reinterpret_cast<WAVEFORMATEX*>(cod), reinterpret_cast<WAVEFORMATEX*>(src)), 1);
    std::uint32_t codedLen = 0, pcmLen = 0;
    // The whole input goes through one Convert call, and the produced length comes back through
    // the last pointer. The decoder is fed exactly the codedLen bytes the encoder reported.
    auto coded = enc.Convert(1, pcm.data(), static_cast<std::uint32_t>(pcm.size()), 0, 0, &codedLen);
    auto back = dec.Convert(1, coded.get(), codedLen, 0, 0, &pcmLen);
    // The converter's buffers are copied into Bytes so the result outlives the owning pointers.
    return {Bytes(coded.get(), coded.get() + codedLen), Bytes(back.get(), back.get() + pcmLen)};
}

// The phone-line reference: spandsp's encoder makes the voice records and its decoder (or
// A-law table) gives the samples; a new decoder whenever the records' format changes, as
// playback switches its decoder.
class PhoneReference {
public:
    PhoneReference() = default;
    // Not copyable, because it owns raw g726 states that the destructor frees; a copy would free
    // them twice.
    PhoneReference(const PhoneReference&) = delete;
    PhoneReference& operator=(const PhoneReference&) = delete;
    ~PhoneReference() {
        FreeEncoders();
        FreeDecoder();
    }

    // Format 8 yields one A-law byte per sample, and 9 yields the raw 16-bit samples. Formats 2 to
    // 4 yield G.726 at 8000 * format bit/s, so format 4 gives 32000. out starts at two bytes per
    // sample, the most any branch writes, and is then cut to what the branch produced.
    VoiceRecord Encode(std::uint16_t format, const std::vector<std::int16_t>& pcm) {
        Bytes out(pcm.size() * 2);
        if (format == 8) {
            for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = linear_to_alaw(pcm[i]);
            out.resize(pcm.size());
        } else if (format == 9) {
            out = Pcm16Bytes(pcm);
        } else {
            // A new encoder whenever the format changes, in step with the decoder playback makes.
            if (format != encFormat_ && enc_[format]) g726_free(enc_[format]), enc_[format] = nullptr;
            if (!enc_[format]) enc_[format] = g726_init(nullptr, 8000 * format, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
            // g726_encode returns the bytes it packed. For example, 800 samples at 16 kbit/s are 2
            // bits each, which gives 200 bytes.
            out.resize(static_cast<std::size_t>(g726_encode(enc_[format], out.data(), pcm.data(), int(pcm.size()))));
        }
        encFormat_ = format;
        return {format, out};
    }

    // A format change frees the decoder, and only formats 2 to 4 get a new G.726 one. For formats
    // 8 and 9, dec_ stays null, because those branches never call it.
    Bytes Decode(const VoiceRecord& r) {
        if (r.format != decFormat_) {
            FreeDecoder();
            decFormat_ = r.format;
            if (r.format >= 2 && r.format <= 4)
                dec_ = g726_init(nullptr, 8000 * r.format, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
        }
        if (r.format == 9) return r.data;
        // Eight samples per input byte is more than any branch yields: A-law gives 1 and G.726 at
        // 2 bits gives 4. The vector is cut to n afterwards.
        std::vector<std::int16_t> s(r.data.size() * 8);
        std::size_t n = 0;
        if (r.format == 8)
            for (std::uint8_t c : r.data) s[n++] = alaw_to_linear(c);
        else
            n = static_cast<std::size_t>(g726_decode(dec_, s.data(), r.data.data(), int(r.data.size())));
        s.resize(n);
        return Pcm16Bytes(s);
    }

    // Called once encoding is done, so that decoding afterwards runs with only the decoder's state
    // alive.
    void FreeEncoders() {
        for (auto*& e : enc_)
            if (e) g726_free(e), e = nullptr;
    }

private:
    void FreeDecoder() {
        if (dec_) g726_free(dec_);
        dec_ = nullptr;
    }
    g726_state_t* enc_[5] = {};
    // -1 makes the first Encode count as a format change before any encoder exists. decFormat_
    // starts the same way, so the first Decode always sets itself up.
    int encFormat_ = -1;
    g726_state_t* dec_ = nullptr;
    int decFormat_ = -1;
};

// One test input: the encoded blocks in play order and the exact bytes the card must end up with.
struct Blocks {
    std::vector<Bytes> blocks;
    Bytes expected;  // what the card must play, in order
    // PCM byte count of block 0, the divisor in the first-position check.
    std::uint32_t firstPcmBytes = 0;
    // The default is 100 ms of 16-bit mono at 8000 Hz (800 samples × 2 bytes). The pcm8 case sets
    // 800.
    std::uint32_t bytesPer100Ms = 1600;
};

// Three 200 ms blocks of channel 1, back to back from kStart.
Blocks MakeBlocks(const std::string& what) {
    Blocks out;
    // 200 ms at 8000 Hz.
    constexpr std::size_t kSamples = 1600;
    for (int k = 0; k < 3; ++k) {
        // Block k starts where block k - 1 ends, so the three blocks abut in time as well as in
        // phase.
        const double start = kStart + k * 200 * kMs;
        const auto pcm = Tone(kSamples, k * kSamples);
        if (what == "pcm16") {
            out.blocks.push_back(PcmKindBlock(kKindSoundCard, 1, start, 200, 8000, 16, 1, Pcm16Bytes(pcm)));
            const Bytes b = Pcm16Bytes(pcm);
            out.expected.insert(out.expected.end(), b.begin(), b.end());
        } else if (what == "pcm8") {
            Bytes b(kSamples);
            // Unsigned 8-bit PCM from the sample's high byte plus 128. For example, 9000 >> 8 =
            // 35, which becomes 163, and -9000 >> 8 = -36, which becomes 92.
            for (std::size_t i = 0; i < kSamples; ++i) b[i] = static_cast<std::uint8_t>((pcm[i] >> 8) + 128);
            out.blocks.push_back(PcmKindBlock(kKindBt878, 1, start, 200, 8000, 8, 1, b));
            out.bytesPer100Ms = 800;
            out.expected.insert(out.expected.end(), b.begin(), b.end());
        } else if (what == "ima" || what == "gsm") {
            // Lossy codecs change the samples, so the expected bytes are the decoder's output and
            // not the tone itself.
            auto [coded, back] = CodeAndDecode(what == "ima" ? WAVE_FORMAT_IMA_ADPCM : WAVE_FORMAT_GSM610, Pcm16Bytes(pcm));
            out.blocks.push_back(PcmKindBlock(what == "ima" ? kKindSoundCard : kKindTw6816, 1, start, 200, 8000, 16,
                                              what == "ima" ? 17 : 49, coded));
            out.expected.insert(out.expected.end(), back.begin(), back.end());
            // A coded block may decode to more or fewer than 3200 bytes, so block 0's real decoded
            // size is kept for the position check.
            if (k == 0) out.firstPcmBytes = static_cast<std::uint32_t>(back.size());
        } else if (what == "mp3") {
            // An MP3 block plays exactly its duration: the codec's lead-in and padding are cut.
            auto [coded, back] = CodeAndDecode(WAVE_FORMAT_MPEGLAYER3, Pcm16Bytes(pcm));
            out.blocks.push_back(PcmKindBlock(kKindSoundCard, 1, start, 200, 8000, 16, 85, coded));
            Bytes sound;
            // The cut sound must be exactly the block's duration: 200 ms × 8000 Hz × 2 bytes =
            // 3200, which is kSamples * 2.
            EXPECT_EQ(Mp3BlockSound(back.data(), back.size(), 16, 8000, 200,
                                    static_cast<std::uint32_t>(coded.size()), sound),
                      kSamples * 2);
            out.expected.insert(out.expected.end(), sound.begin(), sound.end());
        }
    }
    // For the PCM kinds the three blocks are equal, so a third of the total is block 0: 9600 / 3 =
    // 3200 for pcm16 and 4800 / 3 = 1600 for pcm8.
    if (out.firstPcmBytes == 0) out.firstPcmBytes = static_cast<std::uint32_t>(out.expected.size() / 3);
    return out;
}

// Three phone-line blocks of two 100 ms voice records each.
Blocks MakePhoneBlocks(std::vector<std::uint16_t> formats) {
    Blocks out;
    PhoneReference ref;
    // All records are encoded before any is decoded, so the single reference decoder then sees the
    // records in the same format order that playback will.
    std::vector<std::vector<VoiceRecord>> perBlock(3);
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 2; ++r)
            perBlock[k].push_back(ref.Encode(formats[r % formats.size()], Tone(800, (2 * k + r) * 800)));
    ref.FreeEncoders();
    for (int k = 0; k < 3; ++k) {
        out.blocks.push_back(PhoneBlock(1, kStart + k * 200 * kMs, 200, perBlock[k]));
        for (const auto& r : perBlock[k]) {
            // One reference decodes all three blocks, so G.726 state carries from block to block
            // unless the format changes, as it did while encoding.
            const Bytes b = ref.Decode(r);
            out.expected.insert(out.expected.end(), b.begin(), b.end());
        }
        if (k == 0) out.firstPcmBytes = static_cast<std::uint32_t>(out.expected.size());
    }
    return out;
}

// Through the library's exports, with the card selected for playback.
class PlayExports : public PlayFixture {
protected:
    void SetUp() override {
        // The stored configuration has to be in place before _QelSound_Open, which must succeed
        // for every test here.
        StoreConfig({}, {Output(0, true, 100)});
        ASSERT_NE(_QelSound_Open(), nullptr);
    }
    void TearDown() override { _QelSound_Close(); }
    bool PositionIs(double expected) {
        // A position counts as reached when it is within half a millisecond, and it is polled
        // because the card reports from its own thread.
        return Eventually([&] { return std::fabs(_QelSound_GetPosition() - expected) < 0.5 * kMs; });
    }
};

TEST_F(PlayExports, EveryKindOfBlockReachesTheCardAsItsPcmInOrder) {
    struct Case {
        const char* what;
        Blocks blocks;
    } cases[] = {
        {"pcm16", MakeBlocks("pcm16")},
        {"pcm8", MakeBlocks("pcm8")},
        {"ima", MakeBlocks("ima")},
        {"gsm", MakeBlocks("gsm")},
        {"mp3", MakeBlocks("mp3")},
        {"g726 16k", MakePhoneBlocks({2})},
        {"g726 24k", MakePhoneBlocks({3})},
        {"g726 32k", MakePhoneBlocks({4})},
        {"a-law", MakePhoneBlocks({8})},
        {"g726 then linear", MakePhoneBlocks({2, 9})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that decoded to almost nothing fails here instead of matching a near-empty
        // playback.
        ASSERT_GT(c.blocks.expected.size(), 3000u);
        // The card's recorded sound is cleared so that Played() shows only this case.
        sim::clearPlayedSound(0);
        // WrittenInProcess is a static count across TPlay objects, so only its growth by 3 is
        // checked.
        const auto written = TPlay::WrittenInProcess();
        for (const Bytes& b : c.blocks.blocks) EXPECT_EQ(_QelSound_PlayData(b.data()), 0);
        ASSERT_TRUE(Eventually([&] { return TPlay::WrittenInProcess() == written + 3; }));
        // This is compared exactly: before any time passes, the position is the first block's
        // start.
        EXPECT_EQ(_QelSound_GetPosition(), kStart) << "the first block starts at once";
        Advance(100);
        // The first block's offset scales its PCM to its duration (a coded block may decode to a
        // little more than its duration).
        EXPECT_TRUE(PositionIs(kStart + double(c.blocks.bytesPer100Ms * 200u / c.blocks.firstPcmBytes) * kMs));
        // Together with the first 100 ms this goes past the 600 ms of queued sound.
        Advance(800);
        ASSERT_TRUE(Eventually([&] { return Played().size() >= c.blocks.expected.size(); }))
            << Played().size() << " of " << c.blocks.expected.size();
        EXPECT_TRUE(Played() == c.blocks.expected) << Played().size() << " bytes played";
        EXPECT_TRUE(Eventually([] { return _QelSound_GetPosition() == 0.0; })) << "nothing plays any more";
        _QelSound_ResetSound();
        // The next case starts from an empty queue with the clock 5 s further on.
        clock_.advanceMs(5000);
    }
}

TEST_F(PlayExports, QueuedSoundIsDroppedByResetChannelChangeAndCapturePlay) {
    enum class Action { Reset, OtherChannel, CapturePlay };
    for (Action action : {Action::Reset, Action::OtherChannel, Action::CapturePlay}) {
        SCOPED_TRACE(int(action));
        // Capture play is turned off and the sound reset each round, so that a previous round's
        // CapturePlay(1) or leftover queue does not carry over.
        _QelSound_CapturePlay(0);
        _QelSound_ResetSound();
        sim::clearPlayedSound(0);
        const Blocks queued = MakeBlocks("pcm16");
        auto written = TPlay::WrittenInProcess();
        for (const Bytes& b : queued.blocks) ASSERT_EQ(_QelSound_PlayData(b.data()), 0);
        ASSERT_TRUE(Eventually([&] { return TPlay::WrittenInProcess() == written + 3; }));
        EXPECT_EQ(_QelSound_GetPosition(), kStart);
        Advance(100);
        ASSERT_TRUE(PositionIs(kStart + 100 * kMs));

        // A 1000 Hz tone makes the new block's sound differ from the queued 440 Hz blocks.
        const auto pcm = Tone(800, 0, 1000);
        const std::int16_t channel = action == Action::OtherChannel ? 2 : 1;
        written = TPlay::WrittenInProcess();
        // Starts 5 s after kStart, so the position check afterwards can only match this block.
        const Bytes next = PcmKindBlock(kKindSoundCard, channel, kStart + 5000 * kMs, 100, 8000, 16, 1, Pcm16Bytes(pcm));
        switch (action) {
        case Action::Reset:
            _QelSound_ResetSound();
            EXPECT_EQ(_QelSound_GetPosition(), 0.0);
            EXPECT_EQ(_QelSound_PlayData(next.data()), 0);
            break;
        // A block for channel 2 alone, with no reset, has to drop the three queued channel-1
        // blocks.
        case Action::OtherChannel: EXPECT_EQ(_QelSound_PlayData(next.data()), 0); break;
        case Action::CapturePlay:
            _QelSound_CapturePlay(1);
            // Under capture play the plain call returns 0 but nothing is queued, and the EX call
            // afterwards does queue. The write count check below requires exactly one write from
            // the two calls.
            EXPECT_EQ(_QelSound_PlayData(next.data()), 0) << "accepted and held back";
            EXPECT_EQ(_QelSound_GetPosition(), 0.0);
            EXPECT_EQ(_QelSound_PlayDataEX(next.data(), nullptr), 0);
            break;
        }
        ASSERT_TRUE(Eventually([&] { return TPlay::WrittenInProcess() == written + 1; }));
        EXPECT_EQ(_QelSound_GetPosition(), kStart + 5000 * kMs);
        Advance(1000);
        // The remaining 500 ms of the queued blocks must never be heard.
        Bytes expected(queued.expected.begin(), queued.expected.begin() + 1600);  // 100 ms of the first
        const Bytes b = Pcm16Bytes(pcm);
        expected.insert(expected.end(), b.begin(), b.end());
        ASSERT_TRUE(Eventually([&] { return Played().size() >= expected.size(); }));
        EXPECT_TRUE(Played() == expected) << Played().size();
    }
}

// The playback object itself, driven as the engine drives it.
class PlayObject : public PlayFixture {};

TEST_F(PlayObject, PositionFollowsTheSoundLeavingTheCardAndAFourthBlockWaits) {
    TPlay play(0, 100);
    EXPECT_EQ(play.GetPlayTime(), 0.0) << "before any block";
    std::vector<Bytes> blocks;
    Bytes expected;
    for (int k = 0; k < 4; ++k) {
        const Bytes pcm = Pcm16Bytes(Tone(1600, k * 1600));
        // Four 200 ms blocks on channel 3, back to back, with the expected sound being all four in
        // order.
        blocks.push_back(PcmKindBlock(kKindSoundCard, 3, kStart + k * 200 * kMs, 200, 8000, 16, 1, pcm));
        expected.insert(expected.end(), pcm.begin(), pcm.end());
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(play.PlayBlock(0, blocks[k].data(), nullptr), 0);
    // Only three buffers exist, so a fourth block is refused with 1 while the first three are
    // still out.
    EXPECT_EQ(play.PlayBlock(0, blocks[3].data(), nullptr), 1) << "no free buffer";
    ASSERT_TRUE(Eventually([&] { return play.writtenCount() == 3; }));
    EXPECT_EQ(play.GetPlayTime(), kStart);

    auto positionIs = [&](double t) { return Eventually([&] { return std::fabs(play.GetPlayTime() - t) < 0.5 * kMs; }); };
    // The position advances 50 ms for each 50 ms of clock, following the card and not the time of
    // the writes.
    for (int x = 50; x <= 250; x += 50) {
        clock_.advanceMs(50);
        EXPECT_TRUE(positionIs(kStart + x * kMs)) << x;
    }
    // After 250 ms the first 200 ms buffer is done, which frees one buffer for block 3.
    ASSERT_TRUE(Eventually([&] { return play.filledBuffers() == 2; })) << "the first buffer came back";
    EXPECT_EQ(play.PlayBlock(0, blocks[3].data(), nullptr), 0);
    ASSERT_TRUE(Eventually([&] { return play.writtenCount() == 4; }));
    for (int x = 300; x < 800; x += 50) {
        clock_.advanceMs(50);
        EXPECT_TRUE(positionIs(kStart + x * kMs)) << x;
    }
    // At 800 ms all four 200 ms blocks have left the card, so the position falls back to 0.
    clock_.advanceMs(50);
    EXPECT_TRUE(Eventually([&] { return play.GetPlayTime() == 0.0; }));
    ASSERT_TRUE(Eventually([&] { return Played().size() >= expected.size(); }));
    EXPECT_TRUE(Played() == expected);
}

TEST_F(PlayObject, BadBlocksGiveMinusOneAndLeaveTheQueueAlone) {
    TPlay play(0, 100);
    const Bytes good = PcmKindBlock(kKindSoundCard, 1, kStart, 200, 8000, 16, 1, Pcm16Bytes(Tone(1600, 0)));
    // One good block is queued first, so each bad case below can be checked against a queue
    // holding exactly one buffer.
    ASSERT_EQ(play.PlayBlock(0, good.data(), nullptr), 0);
    ASSERT_TRUE(Eventually([&] { return play.writtenCount() == 1; }));

    const Bytes data = Pcm16Bytes(Tone(80, 0));
    // A valid 10 ms block of 80 samples on channel 7. Its header is copied out, changed by field
    // name, and copied back, so no case depends on field offsets.
    auto pcmBlock = [&](auto change) {
        Bytes b = PcmKindBlock(kKindSoundCard, 7, kStart, 10, 8000, 16, 1, data);
        AudioBlockHeader h;
        std::memcpy(&h, b.data(), sizeof h);
        change(h);
        std::memcpy(b.data(), &h, sizeof h);
        return b;
    };
    PhoneReference ref;
    // A format-4 record of 80 samples at 4 bits each gives 40 bytes. The length 41 and the data
    // size 17 + 39 in the cases below are each one past or one short of that.
    const VoiceRecord rec = ref.Encode(4, Tone(80, 0));
    ref.FreeEncoders();
    auto phoneBlock = [&](auto change) {
        Bytes b = PhoneBlock(7, kStart, 10, {rec});
        change(b);
        return b;
    };
    // Offsets used below: 0 is the header size, 60 the data size, 64 the record count, and 66 the
    // first record, whose length sits 15 bytes into its 17-byte header.
    auto setU16 = [](Bytes& b, std::size_t off, std::uint16_t v) { std::memcpy(b.data() + off, &v, 2); };
    auto setU32 = [](Bytes& b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
    struct Case {
        const char* what;
        Bytes block;
    } cases[] = {
        {"header size 0", pcmBlock([](AudioBlockHeader& h) { h.HeaderSize = 0; })},
        {"header size 71", pcmBlock([](AudioBlockHeader& h) { h.HeaderSize = 71; })},
        {"header size 73", pcmBlock([](AudioBlockHeader& h) { h.HeaderSize = 73; })},
        {"unknown kind 0", pcmBlock([](AudioBlockHeader& h) { h.DevKind = 0; })},
        {"unknown kind 7", pcmBlock([](AudioBlockHeader& h) { h.DevKind = 7; })},
        {"rate 0", pcmBlock([](AudioBlockHeader& h) { h.Pcm.SampleRate = 0; })},
        {"bits 0", pcmBlock([](AudioBlockHeader& h) { h.Pcm.BitsPerSample = 0; })},
        {"bits 12", pcmBlock([](AudioBlockHeader& h) { h.Pcm.BitsPerSample = 12; })},
        {"format tag 2", pcmBlock([](AudioBlockHeader& h) { h.Pcm.FormatTag = 2; })},
        {"no data", pcmBlock([](AudioBlockHeader& h) { h.DataSize = 0; })},
        {"phone block with a 72-byte header", phoneBlock([&](Bytes& b) { setU16(b, 0, 72); })},
        {"voice record longer than the block", phoneBlock([&](Bytes& b) { setU16(b, 66 + 15, 41); })},
        {"more records than the block holds", phoneBlock([&](Bytes& b) { setU16(b, 64, 2); })},
        {"data size short of a record header", phoneBlock([&](Bytes& b) { setU32(b, 60, 16); })},
        {"data size short of the record's data", phoneBlock([&](Bytes& b) { setU32(b, 60, 17 + 39); })},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with 0xAB, so any PCM written for a refused block would show.
        Bytes out(64, 0xAB);
        EXPECT_EQ(play.PlayBlock(0, c.block.data(), reinterpret_cast<char*>(out.data())), -1);
        EXPECT_EQ(out, Bytes(64, 0xAB)) << "no PCM handed out";
        EXPECT_EQ(play.filledBuffers(), 1) << "the queued block stays";
    }
    // A null block gives -2, which is kept apart from the -1 given for malformed blocks.
    EXPECT_EQ(play.PlayBlock(0, nullptr, nullptr), -2);
    // 300 ms is enough to play the one good 200 ms block. Exactly 3200 bytes means no refused
    // block reached the card.
    clock_.advanceMs(300);
    ASSERT_TRUE(Eventually([&] { return Played().size() >= 3200; }));
    EXPECT_EQ(Played().size(), 3200u);

    // A record whose format has no decoder leaves nothing to play.
    EXPECT_EQ(play.PlayBlock(0, PhoneBlock(7, kStart, 10, {{18, Bytes(40, 1)}}).data(), nullptr), -1);
    // The well-formed phone block plays.
    EXPECT_EQ(play.PlayBlock(0, PhoneBlock(7, kStart, 10, {rec}).data(), nullptr), 0);
}

TEST_F(PlayObject, AnOddLinearRecordKeepsTheNextRecordsSamplesAligned) {
    // Three bytes are one whole 16-bit sample (0x0201, little-endian) and one stray byte.
    const Bytes odd = {0x01, 0x02, 0x03};
    const Bytes next = Pcm16Bytes({0x1111, 0x2222});
    const Bytes block = PhoneBlock(3, kStart, 20, {{9, odd}, {9, next}});
    TPlay play(0, 100);
    Bytes out(64, 0xEE);
    ASSERT_EQ(play.PlayEx(0, block.data(), reinterpret_cast<char*>(out.data())), 0);
    std::uint32_t prefix[3];
    std::memcpy(prefix, out.data(), 12);
    // The first prefix word counts the 12-byte prefix plus the PCM. 18 - 12 = 6 bytes means the
    // stray byte was dropped and the next record starts on a sample boundary.
    EXPECT_EQ(prefix[0] - 12, 6u) << "one whole sample of the odd record, then the two of the next";
    std::int16_t s[3];
    std::memcpy(s, out.data() + 12, sizeof s);
    EXPECT_EQ(s[0], 0x0201);
    EXPECT_EQ(s[1], 0x1111);
    EXPECT_EQ(s[2], 0x2222);
}

TEST_F(PlayObject, PcmOutputCarriesLengthRateAndBitsBeforeThePcm) {
    struct Case {
        const char* what;
        Bytes block;
        std::uint32_t rate, bits;
        Bytes pcm;
    };
    // 50 ms at 16000 Hz, 8 bits: 16000 × 0.05 = 800 bytes.
    const Bytes pcm8(800, 0x90);
    const Bytes linear = Pcm16Bytes(Tone(160, 0));
    Case cases[] = {
        {"8-bit at 16000", PcmKindBlock(kKindVoiceRecorder, 2, kStart, 50, 16000, 8, 1, pcm8), 16000, 8, pcm8},
        {"linear voice records", PhoneBlock(3, kStart, 20, {{9, linear}}), 8000, 16, linear},
    };
    TPlay play(0, 100);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 16 spare bytes of 0xEE past the prefix and PCM reveal any write beyond the reported
        // length.
        Bytes out(12 + c.pcm.size() + 16, 0xEE);
        ASSERT_EQ(play.PlayEx(0, c.block.data(), reinterpret_cast<char*>(out.data())), 0);
        std::uint32_t prefix[3];
        std::memcpy(prefix, out.data(), 12);
        EXPECT_EQ(prefix[0], c.pcm.size() + 12);
        EXPECT_EQ(prefix[1], c.rate);
        EXPECT_EQ(prefix[2], c.bits);
        EXPECT_TRUE(std::equal(c.pcm.begin(), c.pcm.end(), out.begin() + 12));
        EXPECT_EQ(out[12 + c.pcm.size()], 0xEE) << "nothing past the PCM";
    }
}

TEST_F(PlayObject, AlarmMusicTakesPriorityOverChannelBlocks) {
    TPlay play(0, 100);
    const Bytes data = Pcm16Bytes(Tone(160, 0));
    const Bytes channel5 = PcmKindBlock(kKindSoundCard, 5, kStart, 20, 8000, 16, 1, data);
    const Bytes music = PcmKindBlock(kKindSoundCard, -1, kStart, 20, 8000, 16, 1, data);
    // With the alarm flag set, the channel-5 block is refused with 1 and not queued, while the
    // channel -1 music block is accepted.
    play.SetAlarmFlag();
    EXPECT_EQ(play.PlayBlock(0, channel5.data(), nullptr), 1);
    EXPECT_EQ(play.filledBuffers(), 0);
    EXPECT_EQ(play.PlayBlock(0, music.data(), nullptr), 0);
    play.ClearAlarmFlag();
    // After the flag is cleared, a channel block is accepted, and the queue holds it alone.
    EXPECT_EQ(play.PlayBlock(0, channel5.data(), nullptr), 0);
    EXPECT_EQ(play.filledBuffers(), 1) << "the music block was dropped for the new channel";
}

TEST_F(PlayObject, BlocksGrowTheirBufferWhenLongerThanASecond) {
    TPlay play(0, 100);
    const Bytes shortPcm = Pcm16Bytes(Tone(800, 0));
    const Bytes longPcm = Pcm16Bytes(Tone(8000 * 3, 800));  // three seconds: past the buffer's capacity
    ASSERT_EQ(play.PlayBlock(0, PcmKindBlock(kKindSoundCard, 1, kStart, 100, 8000, 16, 1, shortPcm).data(), nullptr), 0);
    ASSERT_EQ(play.PlayBlock(0, PcmKindBlock(kKindSoundCard, 1, kStart + 100 * kMs, 3000, 8000, 16, 1, longPcm).data(), nullptr), 0);
    ASSERT_TRUE(Eventually([&] { return play.writtenCount() == 2; }));
    // 3200 ms covers the 100 ms block and the 3000 ms block.
    Advance(3200);
    Bytes expected = shortPcm;
    expected.insert(expected.end(), longPcm.begin(), longPcm.end());
    ASSERT_TRUE(Eventually([&] { return Played().size() >= expected.size(); })) << Played().size() << " of " << expected.size();
    EXPECT_TRUE(Played() == expected);
}

TEST_F(PlayObject, ADeviceThatDoesNotOpenIsTriedAgainOnceTheBuffersAreFull) {
    std::vector<std::string> errors;
    convcfg::SetErrorObserver([&](const char* text) { errors.push_back(text); });
    TPlay play(1, 100);  // the machine has one card only
    const Bytes pcm = Pcm16Bytes(Tone(800, 0));
    auto block = [&](int k) { return PcmKindBlock(kKindSoundCard, 1, kStart + k * 100 * kMs, 100, 8000, 16, 1, pcm); };
    // Each block is accepted with 0 although the device fails to open, and it is held until the
    // three buffers are full.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(play.PlayBlock(1, block(k).data(), nullptr), 0) << "converted and kept";
    EXPECT_EQ(play.PlayBlock(1, block(3).data(), nullptr), 1) << "no free buffer";
    EXPECT_FALSE(play.deviceOpen());
    // Four errors means one open attempt per call, including the refused fourth block.
    ASSERT_EQ(errors.size(), 4u) << "each block tried the device";
    EXPECT_EQ(errors[0], play_texts::kOutputOpenError);

    // A second card appears: the next block opens it, the kept blocks are dropped, and it plays.
    std::ofstream(root_.path() / "hardware.ini", std::ios::app) << "[soundcard]\nname = Second\nrates = 8000\n";
    EXPECT_EQ(play.PlayBlock(1, block(4).data(), nullptr), 0);
    EXPECT_TRUE(play.deviceOpen());
    // Only the new block is queued, because the three blocks kept while the device was closed are
    // gone.
    EXPECT_EQ(play.filledBuffers(), 1);
    ASSERT_TRUE(Eventually([&] { return play.writtenCount() == 1; }));
    clock_.advanceMs(100);
    sim::WavData w;
    // The sound is read from card 1, the device this object was made for.
    ASSERT_TRUE(Eventually([&] { return sim::playedSound(1, w) && w.data.size() >= pcm.size(); }));
    EXPECT_TRUE(w.data == pcm);
    // The observer captures the local errors vector, so it is cleared before that vector goes
    // away.
    convcfg::SetErrorObserver(nullptr);
}

// The wave-out source volume of the card's mixer.
DWORD WaveOutMixerVolume() {
    MIXERLINE dest{};
    dest.cbStruct = sizeof dest;
    dest.dwDestination = 0;
    // Destination 0 of mixer 0. 0xFFFFFFFF marks every failure, a value no fader holds since
    // faders top out at 65535.
    if (mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(UINT_PTR{0}), &dest, MIXER_GETLINEINFOF_DESTINATION | MIXER_OBJECTF_MIXER) != 0)
        return 0xFFFFFFFF;
    // The destination's source lines are scanned for the first wave-out line, and its volume
    // control is read.
    for (DWORD s = 0; s < dest.cConnections; ++s) {
        MIXERLINE src{};
        src.cbStruct = sizeof src;
        src.dwSource = s;
        if (mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(UINT_PTR{0}), &src, MIXER_GETLINEINFOF_SOURCE | MIXER_OBJECTF_MIXER) != 0 ||
            src.dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT)
            continue;
        MIXERCONTROL c{};
        MIXERLINECONTROLS lc{};
        lc.cbStruct = sizeof lc;
        lc.dwLineID = src.dwLineID;
        lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
        lc.cControls = 1;
        lc.cbmxctrl = sizeof c;
        lc.pamxctrl = &c;
        if (mixerGetLineControls(reinterpret_cast<HMIXEROBJ>(UINT_PTR{0}), &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE | MIXER_OBJECTF_MIXER) != 0)
            return 0xFFFFFFFF;
        MIXERCONTROLDETAILS_UNSIGNED v{};
        MIXERCONTROLDETAILS cd{};
        cd.cbStruct = sizeof cd;
        cd.dwControlID = c.dwControlID;
        // With one channel, the uniform value across all channels is read.
        cd.cChannels = 1;
        cd.cbDetails = sizeof v;
        cd.paDetails = &v;
        if (mixerGetControlDetails(reinterpret_cast<HMIXEROBJ>(UINT_PTR{0}), &cd, MIXER_GETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_MIXER) != 0)
            return 0xFFFFFFFF;
        return v.dwValue;
    }
    return 0xFFFFFFFF;
}

TEST_F(PlayObject, VolumeReachesTheOutputMixerOnceTheDeviceIsOpen) {
    const DWORD before = WaveOutMixerVolume();
    TPlay play(0, 40);
    // Setting the volume before any block leaves the mixer untouched, as the next check requires.
    play.SetVolume(30);
    EXPECT_EQ(WaveOutMixerVolume(), before) << "no mixer before the first block";
    ASSERT_EQ(play.PlayBlock(0, PcmKindBlock(kKindSoundCard, 1, kStart, 20, 8000, 16, 1, Pcm16Bytes(Tone(160, 0))).data(), nullptr), 0);
    // 30 × 65536 / 100 is 19660 in integer arithmetic, minus 1 gives 19659.
    EXPECT_EQ(WaveOutMixerVolume(), 30u * 65536 / 100 - 1);
    play.SetVolume(100);
    // 100 × 65536 / 100 - 1 = 65535, the fader's top.
    EXPECT_EQ(WaveOutMixerVolume(), 65535u);
    EXPECT_EQ(play.volume(), 100);
}

// What the card plays is the block scaled by the volume, as the card's mixer scales it.
TEST_F(PlayObject, TheVolumeIsHeard) {
    TPlay play(0, 100);
    const std::vector<std::int16_t> tone = Tone(160, 0);
    const Bytes block = PcmKindBlock(kKindSoundCard, 1, kStart, 20, 8000, 16, 1, Pcm16Bytes(tone));
    std::uint64_t written = 0;
    for (int percent : {100, 30, 0, 75}) {
        play.SetVolume(percent);
        sim::clearPlayedSound(0);
        ASSERT_EQ(play.PlayBlock(0, block.data(), nullptr), 0) << percent;
        ++written;
        ASSERT_TRUE(Eventually([&] { return play.writtenCount() == written; })) << percent;
        Advance(20);
        ASSERT_TRUE(Eventually([&] { return Played().size() >= tone.size() * 2; })) << percent;
        const Bytes heard = Played();
        // The wave-out fader holds percent * 65536 / 100 - 1 (0 at 0 %).
        const double gain = std::max(0, percent * 65536 / 100 - 1) / 65535.0;
        for (std::size_t i = 0; i < tone.size(); ++i) {
            // Samples are rebuilt from little-endian byte pairs. The tolerance of 1 allows for the
            // mixer's rounding.
            const int got = static_cast<std::int16_t>(heard[2 * i] | heard[2 * i + 1] << 8);
            ASSERT_NEAR(got, tone[i] * gain, 1.0) << percent << "% sample " << i;
        }
    }
}

// The debug log is written into the current directory.
class DebugLog : public PlayFixture {
protected:
    // The current directory is switched into a fresh temporary directory so the log lands there,
    // and the destructor restores the old one.
    DebugLog() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_ / "."); }
    ~DebugLog() override { std::filesystem::current_path(old_); }
    bool LogExists() { return std::filesystem::exists(kDebugLogFile); }
    std::uintmax_t LogSize() { return std::filesystem::file_size(kDebugLogFile); }
    // The key is opened with creation allowed, so the switch can be written or read even when the
    // key did not exist.
    static TRegistry& Key(TRegistry& reg) {
        reg.RootKey = HKEY_LOCAL_MACHINE;
        EXPECT_TRUE(reg.OpenKey(kDebugKeyPath, true));
        return reg;
    }
    static void SetSwitch(int v) {
        TRegistry reg;
        Key(reg).WriteInteger(kDebugSwitch, v);
    }
    static int Switch() {
        TRegistry reg;
        return Key(reg).ReadInteger(kDebugSwitch);
    }
    Bytes Block(int k) { return PcmKindBlock(kKindSoundCard, 1, kStart + k * 20 * kMs, 20, 8000, 16, 1, Pcm16Bytes(Tone(160, 0))); }

    qel::test::TempDir dir_;
    std::filesystem::path old_;
};

TEST_F(DebugLog, WithoutTheKeyNothingIsWrittenAndNoKeyIsMade) {
    TPlay play(0, 100);
    EXPECT_EQ(play.PlayBlock(0, Block(0).data(), nullptr), 0);
    EXPECT_FALSE(LogExists());
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    // Playing without the key must neither write a log nor create the registry key.
    EXPECT_FALSE(reg.KeyExists(kDebugKeyPath));
}

TEST_F(DebugLog, AppearsOnlyAfterTheSwitchWasFoundSetAndTheSwitchIsSetBack) {
    {
        TRegistry reg;
        // Creates the key but not the switch value.
        Key(reg);  // the key without the switch
    }
    TPlay play(0, 100);
    // Constructing TPlay with the key present but the switch missing writes the switch as 0.
    EXPECT_EQ(Switch(), 0) << "made as 0";
    EXPECT_EQ(play.PlayBlock(0, Block(0).data(), nullptr), 0);
    EXPECT_FALSE(LogExists());

    // The switch is read on the next block. That block opens the log, and the switch is written
    // back to 0.
    SetSwitch(1);
    EXPECT_EQ(play.PlayBlock(0, Block(1).data(), nullptr), 0);
    ASSERT_TRUE(LogExists());
    EXPECT_EQ(Switch(), 0) << "set back after the read";
    const auto first = LogSize();
    EXPECT_GT(first, 0u);
    EXPECT_EQ(play.PlayBlock(0, Block(2).data(), nullptr), 0);
    EXPECT_GT(LogSize(), first) << "later blocks append although the switch is 0 now";
    EXPECT_EQ(Switch(), 0);
    EXPECT_EQ(play.PlayBlock(0, Block(3).data(), nullptr), 1) << "three blocks are queued";
    // The whole log is read to check for the entry marker, the return lines and the refusal
    // message written for the fourth block.
    const std::string text(std::istreambuf_iterator<char>(std::ifstream(kDebugLogFile).rdbuf()), {});
    EXPECT_NE(text.find("E N T E R    "), std::string::npos);
    EXPECT_NE(text.find("dll     Return 0"), std::string::npos);
    EXPECT_NE(text.find("Missed audio block - there are no free blocks\ndll     Return 1\n"), std::string::npos);
}

TEST_F(DebugLog, ASwitchFoundAtConstructionStartsAnEmptyLog) {
    std::ofstream(kDebugLogFile) << "old text\n";
    // Any non-zero switch counts, here 5, when it is found at construction time.
    SetSwitch(5);
    TPlay play(0, 100);
    ASSERT_TRUE(LogExists());
    EXPECT_EQ(LogSize(), 0u) << "an old log is truncated";
    EXPECT_EQ(Switch(), 0);
}

}  // namespace
}  // namespace qel::sound::test
