#include "block/capture_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "convert/mp3_block.h"
#include "win/clock.h"

namespace qel::sound {
namespace {

ChannelSetup SoundCardSetup(std::size_t bound, bool alarmOn = false, std::uint8_t threshold = 0) {
    ChannelSetup s;
    s.header = MakeAudioHeader(kKindSoundCard, "Вход 1", 7, 0x1234, 16000, 16, 1);
    s.queueBound = bound;
    s.alarmOn = alarmOn;
    s.threshold = threshold;
    s.windows = LevelWindows::Nineteen;
    s.bits = 16;
    return s;
}

// A converter that fails, to show that nothing is queued or latched then.
AudioBlockPtr FailingConverter(const std::uint8_t*, std::uint32_t, std::uint16_t, std::uint32_t& dataSize) {
    dataSize = 0;
    return nullptr;
}

class CaptureChannelTest : public testing::Test {
protected:
    ManualClock clock_{46000.5};
    ScopedClock scoped_{clock_};
    std::vector<std::int16_t> loud_ = std::vector<std::int16_t>(1600, 32760);
    std::vector<std::int16_t> quiet_ = std::vector<std::int16_t>(1600, 0);

    std::uint8_t Feed(CaptureChannel& ch, const std::vector<std::int16_t>& s) {
        return ch.Complete(reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size() * 2),
                           CopyWithHeaderRoom);
    }
};

TEST_F(CaptureChannelTest, QueuedBlockCarriesHeaderAndData) {
    CaptureChannel ch(SoundCardSetup(4));
    std::vector<std::int16_t> s(16160);  // 1010 ms at 16000 Hz
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::int16_t((i % 2 ? -1 : 1) * std::int16_t(i % 1000));
    clock_.advanceMs(5000);
    const double now = clock().localDateTime();
    Feed(ch, s);
    AudioBlockPtr b = ch.Pop();
    ASSERT_TRUE(b);
    const AudioBlockHeader* h = HeaderOf(b.get());
    EXPECT_EQ(h->HeaderSize, 72);
    EXPECT_EQ(h->Version, 1);
    EXPECT_EQ(h->DevKind, kKindSoundCard);
    EXPECT_EQ(std::memcmp(h->ChanName, "Вход 1", std::strlen("Вход 1") + 1), 0);
    EXPECT_EQ(h->GlobalChannel, 7);
    EXPECT_EQ(h->ChanTag, 0x1234);
    EXPECT_NEAR(h->StartTime, now - 1010 / kMsPerDay, 1e-6 / kMsPerDay) << "its first sample, 1010 ms back";
    EXPECT_EQ(h->DurationMs, 1010u);
    EXPECT_EQ(h->DataSize, s.size() * 2);
    EXPECT_EQ(h->Pcm.SampleRate, 16000u);
    EXPECT_EQ(h->Pcm.BitsPerSample, 16);
    EXPECT_EQ(h->Pcm.FormatTag, 1);
    EXPECT_EQ(h->Level, Level16(s.data(), s.size(), LevelWindows::Nineteen));
    EXPECT_EQ(std::memcmp(b.get() + 72, s.data(), s.size() * 2), 0);
    EXPECT_FALSE(ch.Pop()) << "one buffer, one block";
}

TEST_F(CaptureChannelTest, QueueBoundKeepsTheNewestBlocks) {
    struct Case {
        const char* what;
        std::size_t bound;  // QueueDepth 4: sound card 4, Bt878 / TW6816 / IP camera 5, phone line 4
        std::size_t held;
    } cases[] = {{"sound card", 4, 4}, {"Bt878", 5, 5}, {"zero bound keeps the newest", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureChannel ch(SoundCardSetup(c.bound));
        std::vector<double> starts;
        for (int i = 0; i < 9; ++i) {
            clock_.advanceMs(100);  // 1600 samples at 16000 Hz
            Feed(ch, quiet_);
            starts.push_back(clock().localDateTime() - 100 / kMsPerDay);
        }
        EXPECT_EQ(ch.queue().Size(), c.held);
        for (std::size_t i = starts.size() - c.held; i < starts.size(); ++i) {
            AudioBlockPtr b = ch.Pop();
            ASSERT_TRUE(b);
            EXPECT_NEAR(HeaderOf(b.get())->StartTime, starts[i], 1e-6 / kMsPerDay) << "oldest first, the newest kept";
        }
        EXPECT_FALSE(ch.Pop());
    }
}

TEST_F(CaptureChannelTest, AlarmThresholdTable) {
    struct Case {
        bool alarmOn;
        std::uint8_t threshold, level;
        bool recording, latch;
    } cases[] = {
        {true, 40, 101, true, false},  // 40 × 255 / 100 = 102
        {true, 40, 102, true, true},
        {true, 40, 102, false, true},  // recording off still latches
        {true, 40, 101, false, false},
        {false, 40, 255, true, false},  // detection off
        {true, 0, 0, true, true},       // threshold 0: any level
        {true, 100, 254, true, false},
        {true, 100, 255, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.alarmOn << " thr " << int(c.threshold) << " level " << int(c.level)
                                        << " rec " << c.recording);
        CaptureChannel ch(SoundCardSetup(4, c.alarmOn, c.threshold));
        ch.SetRecording(c.recording);
        clock_.advanceMs(20);  // the buffer's sound is heard after the switch
        ch.CompleteWithLevel(reinterpret_cast<const std::uint8_t*>(quiet_.data()), 200, c.level, CopyWithHeaderRoom);
        EXPECT_EQ(ch.alarm().Take(), c.latch);
        EXPECT_FALSE(ch.alarm().Take()) << "read clears";
        QueuedBlock q;
        ASSERT_EQ(ch.PopWithMarks(q), c.recording);
        if (c.recording) {
            EXPECT_EQ(q.level, c.level);
            EXPECT_EQ(HeaderOf(q.block.get())->Level, c.level);
            EXPECT_EQ(q.marks & 0xFF, c.threshold);
            EXPECT_EQ((q.marks & kMarkAlarmOn) != 0, c.alarmOn);
            EXPECT_EQ((q.marks & kMarkThresholdReached) != 0, c.latch);
        }
    }
}

TEST_F(CaptureChannelTest, FailedConversionQueuesAndLatchesNothing) {
    CaptureChannel ch(SoundCardSetup(4, true, 10));
    EXPECT_EQ(ch.Complete(reinterpret_cast<const std::uint8_t*>(loud_.data()), std::uint32_t(loud_.size() * 2),
                          FailingConverter),
              255);
    EXPECT_FALSE(ch.Pop());
    EXPECT_FALSE(ch.alarm().IsSet());
    // Without a conversion stream at all, the same.
    ch.Complete(reinterpret_cast<const std::uint8_t*>(loud_.data()), 200, nullptr);
    EXPECT_FALSE(ch.Pop());
    EXPECT_FALSE(ch.alarm().IsSet());
    // The next good buffer goes on.
    Feed(ch, loud_);
    EXPECT_TRUE(ch.Pop());
    EXPECT_TRUE(ch.alarm().Take());
}

TEST_F(CaptureChannelTest, RecordingOffStopsBlocksButKeepsTheQueue) {
    CaptureChannel ch(SoundCardSetup(4));
    Feed(ch, quiet_);
    ch.SetRecording(false);
    clock_.advanceMs(100);  // the next buffer's sound (100 ms) is heard after the switch
    Feed(ch, quiet_);
    EXPECT_EQ(ch.queue().Size(), 1u) << "the block queued before stays for the host";
    EXPECT_TRUE(ch.Pop());
    ch.SetRecording(true);
    clock_.advanceMs(100);
    Feed(ch, quiet_);
    EXPECT_TRUE(ch.Pop());
}

TEST_F(CaptureChannelTest, LatchStaysUntilTheHostReadsIt) {
    CaptureChannel ch(SoundCardSetup(4, true, 50));
    Feed(ch, loud_);
    Feed(ch, quiet_);  // a quiet buffer never clears the latch
    EXPECT_TRUE(ch.alarm().IsSet());
    EXPECT_TRUE(ch.alarm().Take());
    EXPECT_FALSE(ch.alarm().IsSet());
}

TEST_F(CaptureChannelTest, PhoneLineBlocksUseTheShortHeader) {
    ChannelSetup s;
    s.queueBound = 4;
    s.alarmOn = true;
    s.threshold = 40;
    CaptureChannel ch(s);
    const std::uint32_t dataSize = 17 + 40;
    AudioBlockPtr b = AllocAudioBlock(kPhoneLineHeaderSize, dataSize);
    ASSERT_TRUE(b);
    std::memset(b.get() + 66, 0xAB, dataSize);
    WriteAudioHeader(b.get(), MakePhoneLineHeader("Линия 3", 12, 130, 46000.25, 40, dataSize, 1));
    ch.QueueBuilt(std::move(b), 130);
    EXPECT_TRUE(ch.alarm().Take());
    AudioBlockPtr got = ch.Pop();
    ASSERT_TRUE(got);
    const AudioBlockHeader* h = HeaderOf(got.get());
    EXPECT_EQ(h->HeaderSize, 66);
    EXPECT_EQ(h->DevKind, kKindPhoneLine);
    EXPECT_EQ(h->Phone.RecordCount, 1);
    EXPECT_EQ(h->ChanTag, 0);
    EXPECT_EQ(got[66], 0xAB) << "the voice records start right after the short header";
    EXPECT_EQ(AudioBlockTotalSize(*h), 66u + dataSize);
    EXPECT_TRUE(IsValidAudioBlock(got.get(), 66 + dataSize));
}

// Buffers that hold no whole number of codec blocks: each block takes the whole codec blocks of
// what waited and its buffer (for MPEG Layer-3, whose blocks a reader cuts to their duration,
// whole milliseconds), the rest opens the next block. The blocks in a row hold the buffers'
// samples once each, in order, and each starts where the one before it ends.
// The host's switch, for every kind that completes through the channel: the samples heard while
// it was on are queued and those heard while it was off are not (with a codec, less than a codec
// block before each switch-off goes too), and each block starts at its own first sample's time,
// however the switches fall against the buffers (500 ms, each heard exactly).
TEST_F(CaptureChannelTest, HostSwitchCutsBuffersAtTheSampleHeardThen) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t rate;
        int tag;
        std::vector<int> switchMs;  // off, on, off, on, ...
    } cases[] = {
        {kKindBt878, 8000, 1, {1300, 2700}},
        {kKindTw6816, 16000, 1, {250, 401}},        // 151 ms inside a buffer
        {kKindVoiceRecorder, 8000, 17, {999, 1150}},     // 151 ms over a buffer's end, IMA ADPCM blocks
        {kKindIpCamera, 22050, 1, {500, 700, 1200, 1800}},
        {kKindSoundCard, 16000, 17, {2301, 3707}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + std::to_string(c.rate) + " Hz, format " +
                     std::to_string(c.tag));
        ChannelSetup s;
        s.header = MakeAudioHeader(c.kind, "in", 1, 0, c.rate, 16, static_cast<std::uint8_t>(c.tag));
        s.queueBound = 100;
        CaptureChannel ch(s);
        const double t0 = clock().localDateTime();
        const std::size_t per = c.rate / 2;
        std::vector<std::int16_t> buffer(per);
        std::int64_t now = 0;
        std::size_t next = 0;
        auto runTo = [&](std::int64_t ms) {  // completes every buffer heard by then
            while (std::int64_t(500 * (next / per + 1)) <= ms) {
                clock_.advanceMs(500 * std::int64_t(next / per + 1) - now);
                now = 500 * std::int64_t(next / per + 1);
                for (std::size_t i = 0; i < per; ++i) buffer[i] = std::int16_t((next + i) % 30000);
                ch.Arrive(per, clock().localDateTime(), true);
                ch.Complete(reinterpret_cast<const std::uint8_t*>(buffer.data()), std::uint32_t(per * 2),
                            CopyWithHeaderRoom);
                next += per;
            }
            clock_.advanceMs(ms - now);
            now = ms;
        };
        for (std::size_t k = 0; k < c.switchMs.size(); ++k) {
            runTo(c.switchMs[k]);
            ch.SetRecording(k % 2 == 1);
        }
        runTo(5000);
        // Which samples were heard while on: sample i at i / rate s.
        auto heardOn = [&](std::size_t i) {
            bool on = true;
            for (int ms : c.switchMs)
                if (double(i) * 1000 >= double(ms) * c.rate) on = !on;
            return on;
        };
        std::vector<bool> got(next, false);
        while (AudioBlockPtr b = ch.Pop()) {
            const AudioBlockHeader* h = HeaderOf(b.get());
            const auto* x = reinterpret_cast<const std::int16_t*>(b.get() + h->HeaderSize);
            // The start time names the first sample; the values (the sample count) must agree.
            const double at = (h->StartTime - t0) * kMsPerDay * c.rate / 1000.0;
            const auto first = std::size_t(std::llround(at));
            EXPECT_NEAR(at, double(first), 0.05);
            ASSERT_LE(first + h->DataSize / 2, next);
            for (std::size_t i = 0; i < h->DataSize / 2; ++i) {
                ASSERT_EQ(std::size_t(x[i]), (first + i) % 30000) << "block at " << first << ": one stretch of sound";
                got[first + i] = true;
            }
        }
        const std::size_t codec = c.tag == 1 ? 1 : ch.codecBlock();
        for (std::size_t i = 0; i < next;) {
            if (!heardOn(i)) {
                EXPECT_FALSE(got[i]) << "sample " << i << " was heard while off";
                ++i;
                continue;
            }
            if (got[i]) {
                ++i;
                continue;
            }
            // Heard while on and not given: only what waited for a codec block at a switch-off or
            // at the end.
            std::size_t j = i;
            while (j < next && heardOn(j) && !got[j]) ++j;
            EXPECT_LT(j - i, codec) << "samples " << i << " to " << j << " are missing";
            EXPECT_TRUE(j == next || !heardOn(j)) << "samples " << i << " to " << j << " are missing";
            i = j;
        }
    }
}

TEST_F(CaptureChannelTest, SamplesThatFillNoCodecBlockOpenTheNextBlock) {
    struct Case {
        int tag;
        std::uint32_t rate;
    } cases[] = {{17, 11025}, {17, 22050}, {49, 22050}, {49, 44100}, {85, 11025}, {85, 22050}, {1, 11025}};
    for (const auto& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.tag) + " at " + std::to_string(c.rate));
        ChannelSetup s;
        s.header = MakeAudioHeader(kKindIpCamera, "cam", 3, 0, c.rate, 16, static_cast<std::uint8_t>(c.tag));
        s.queueBound = 10;
        CaptureChannel ch(s);
        const std::size_t per = std::size_t(c.rate) * 1010 / 1000;  // a 1010 ms buffer
        std::vector<std::int16_t> source(per * 5);
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::int16_t(i * 7);
        for (int b = 0; b < 5; ++b) {
            clock_.advanceMs(1010);
            ch.Complete(reinterpret_cast<const std::uint8_t*>(source.data() + b * per), std::uint32_t(per * 2),
                        CopyWithHeaderRoom);
        }
        std::vector<std::int16_t> joined;
        double next = 0;
        while (AudioBlockPtr b = ch.Pop()) {
            const AudioBlockHeader* h = HeaderOf(b.get());
            const std::size_t n = h->DataSize / 2;
            if (c.tag == 85) {
                EXPECT_EQ(BlockSampleCount(h->DurationMs, c.rate), n) << "a reader plays each sample";
            } else {
                EXPECT_EQ(n % ch.codecBlock(), 0u) << "whole codec blocks";
            }
            EXPECT_EQ((n * 1000 + c.rate / 2) / c.rate, h->DurationMs);
            if (next != 0) {
                EXPECT_NEAR((h->StartTime - next) * kMsPerDay, 0.0, 0.001);
            }
            next = h->StartTime + double(n) / c.rate / 86400.0;
            const auto* x = reinterpret_cast<const std::int16_t*>(b.get() + 72);
            joined.insert(joined.end(), x, x + n);
        }
        ASSERT_GT(joined.size(), source.size() - 505);
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), source.begin())) << "each sample once, in order";
    }
}

// Sound lost inside a buffer the device completes, for every format a channel may convert to:
// booked by the device (a driver's count of what was written over) or seen in an exact
// observation (the samples after it were heard later than the count places them). No block runs
// across the loss: each block is one unbroken stretch of the stream, its first sample at its
// start time, so a host that places sample i of a block at start + i / rate places every sample
// where it was heard. The loss is a gap between two blocks, of its length; the samples before it
// that fill no codec block go with it.
TEST_F(CaptureChannelTest, NoBlockRunsAcrossALoss) {
    struct Case {
        int tag;
        std::uint32_t rate;
        bool booked;       // the device counts the loss; else an exact observation shows it
        int lostDeliveries;  // each 250 ms
    } cases[] = {
        {1, 8000, true, 1},    {1, 16000, false, 2}, {1, 48000, true, 3},  {1, 44100, false, 1},
        {17, 8000, true, 1},   {17, 22050, false, 2}, {17, 44100, true, 2},
        {49, 8000, true, 1},   {49, 8000, false, 3},
        {85, 16000, true, 1},  {85, 22050, false, 2}, {85, 44100, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.tag) + " at " + std::to_string(c.rate) + " Hz, " +
                     (c.booked ? "booked" : "observed") + ", " + std::to_string(c.lostDeliveries) + " lost");
        ChannelSetup s;
        s.header = MakeAudioHeader(kKindTw6816, "in", 1, 0, c.rate, 16, static_cast<std::uint8_t>(c.tag));
        s.queueBound = 1000;
        CaptureChannel ch(s);
        const double t0 = clock().localDateTime();
        const std::int64_t m0 = clock_.monotonicNs();
        // The device reads deliveries of 250 ms and completes blocks of 1010 ms (no whole number
        // of deliveries or codec blocks); the stream's sample n is heard at n / rate and holds
        // n % 30000. Deliveries 5, 11 and 18 on come after a loss.
        const std::uint64_t delivery = c.rate / 4, blockSamples = std::uint64_t(c.rate) * 1010 / 1000;
        const std::vector<int> lossBefore = {5, 11, 18};
        std::vector<std::int16_t> block;
        std::vector<bool> delivered;
        int completions = 0;
        std::uint64_t n = 0;  // the next sample of the stream
        for (int d = 0; d < 26; ++d) {
            if (std::find(lossBefore.begin(), lossBefore.end(), d) != lossBefore.end()) {
                const std::uint64_t lost = std::uint64_t(c.lostDeliveries) * delivery;
                if (c.booked) ch.clock().Lost(lost);
                delivered.resize(delivered.size() + lost, false);
                n += lost;
            }
            clock_.advanceNs(std::int64_t((n + delivery) * 1'000'000'000 / c.rate) - (clock_.monotonicNs() - m0));
            ch.Arrive(delivery, t0 + double(n + delivery) / c.rate / 86400.0, true);
            for (std::uint64_t i = 0; i < delivery; ++i) {
                block.push_back(std::int16_t((n + i) % 30000));
                delivered.push_back(true);
                if (block.size() == blockSamples) {
                    ch.Complete(reinterpret_cast<const std::uint8_t*>(block.data()), std::uint32_t(block.size() * 2),
                                CopyWithHeaderRoom);
                    ++completions;
                    block.clear();
                }
            }
            n += delivery;
        }
        const std::uint64_t completed = n - block.size();
        std::vector<bool> got(n, false);
        int blocks = 0;
        while (AudioBlockPtr b = ch.Pop()) {
            ++blocks;
            const AudioBlockHeader* h = HeaderOf(b.get());
            const auto* x = reinterpret_cast<const std::int16_t*>(b.get() + h->HeaderSize);
            const std::size_t count = h->DataSize / 2;
            const double at = (h->StartTime - t0) * kMsPerDay * c.rate / 1000.0;
            const auto first = std::uint64_t(std::llround(at));
            ASSERT_NEAR(at, double(first), 0.1) << "block " << blocks;  // (a date-time's precision)
            ASSERT_LE(first + count, n);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(x[i], std::int16_t((first + i) % 30000))
                    << "block " << blocks << " (" << first << ".." << first + count << ") sample " << i
                    << " is not the sound its start time gives";
                ASSERT_TRUE(delivered[first + i]);
                got[first + i] = true;
            }
            if (c.tag == 85) {
                EXPECT_EQ(BlockSampleCount(h->DurationMs, c.rate), count) << "whole milliseconds";
            } else if (c.tag != 1) {
                EXPECT_EQ(count % ch.codecBlock(), 0u) << "whole codec blocks";
            }
        }
        EXPECT_GE(blocks, completions);
        // Every sample delivered and completed is in a block, but for fewer than a codec block's
        // right before a loss and at the end.
        const std::uint64_t codec = c.tag == 85 ? c.rate / 1000 + 1 : c.tag == 1 ? 1 : ch.codecBlock();
        for (std::uint64_t i = 0; i < completed;) {
            if (!delivered[i] || got[i]) {
                ++i;
                continue;
            }
            std::uint64_t j = i;
            while (j < completed && delivered[j] && !got[j]) ++j;
            EXPECT_LT(j - i, codec) << "samples " << i << " to " << j << " are missing";
            EXPECT_TRUE(j == completed || !delivered[j]) << "samples " << i << " to " << j << " are missing";
            i = j;
        }
    }
}

TEST(AudioBlockHeader, ValidityOfHostBlocks) {
    std::vector<std::uint8_t> buf(200, 0);
    auto h = MakeAudioHeader(kKindSoundCard, "x", 1, 0, 8000, 16, 1);
    h.DataSize = 100;
    WriteAudioHeader(buf.data(), h);
    EXPECT_TRUE(IsValidAudioBlock(buf.data(), 172));
    EXPECT_FALSE(IsValidAudioBlock(buf.data(), 171)) << "data past the buffer";
    EXPECT_FALSE(IsValidAudioBlock(buf.data(), 50));
    EXPECT_FALSE(IsValidAudioBlock(nullptr, 200));
    buf[0] = 73;
    EXPECT_FALSE(IsValidAudioBlock(buf.data(), 200)) << "unknown header size";
}

TEST(AudioBlockHeader, LongNamesFillAll32BytesWithoutTerminator) {
    const char name[] = "0123456789012345678901234567890123456789";
    auto h = MakeAudioHeader(kKindIpCamera, name, -1, 0, 8000, 8, 17);
    EXPECT_EQ(std::memcmp(h.ChanName, name, 32), 0);
    auto s = MakeAudioHeader(kKindIpCamera, "ab", -1, 0, 8000, 8, 17);
    for (int i = 2; i < 32; ++i) EXPECT_EQ(s.ChanName[i], 0);
}

}  // namespace
}  // namespace qel::sound

#include "block/compress_converter.h"
#include "config/defaults.h"

namespace qel::sound {
namespace {

TEST(CaptureChannelConversion, DeviceStreamFillsTheBlockBehindTheHeader) {
    SoundDevDefaults d;  // a sound card as discovery makes it: 16000 Hz, 16 bits, IMA ADPCM
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    ASSERT_NE(rec, nullptr);
    SoundBlasterCompress stream;
    ASSERT_TRUE(stream.OpenDeviceStream(rec));
    ChannelSetup s;
    s.header = MakeAudioHeader(kKindSoundCard, "ima", 2, 0, 16000, 16, 17);
    s.queueBound = 4;
    s.windows = LevelWindows::Nineteen;
    CaptureChannel ch(s);
    std::vector<std::int16_t> pcm(16160);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::int16_t((i % 64) * 300 - 9600);
    const std::uint8_t level = ch.Complete(reinterpret_cast<const std::uint8_t*>(pcm.data()),
                                           std::uint32_t(pcm.size() * 2), ConverterOf(stream));
    AudioBlockPtr b = ch.Pop();
    ASSERT_TRUE(b);
    const AudioBlockHeader* h = HeaderOf(b.get());
    EXPECT_EQ(h->Level, level);
    EXPECT_GT(level, 0);
    EXPECT_EQ(h->Pcm.FormatTag, 17);
    EXPECT_GT(h->DataSize, 0u);
    EXPECT_LT(h->DataSize, pcm.size() * 2 / 3) << "IMA ADPCM holds 4 bits a sample";
    SoundDevPar::Free(rec);
}

}  // namespace
}  // namespace qel::sound

namespace qel::sound {
namespace {

// A machine whose wall clock is put back or forward while the monotonic one runs on.
class SteppedWallClock : public ManualClock {
public:
    SteppedWallClock() : ManualClock(46000.5) {}
    double localDateTime() override { return ManualClock::localDateTime() + stepMs / kMsPerDay; }
    double stepMs = 0;
};

// The host switches, then the wall clock is put back or forward before the samples heard after the
// switch are completed: the switch still cuts the stream at the sample heard when it was made.
TEST(CaptureChannelWallClock, ASwitchJustBeforeAStepOfTheWallClockCutsWhereItWasMade) {
    struct Case {
        const char* what;
        bool switchOn;  // the channel was off and is switched on, or the other way
        double stepMs;
    } cases[] = {
        {"switched on, then daylight saving ends", true, -3'600'000},
        {"switched off, then daylight saving ends", false, -3'600'000},
        {"switched on, then daylight saving begins", true, 3'600'000},
        {"switched off, then daylight saving begins", false, 3'600'000},
        {"switched on, then the clock is put back 3 s", true, -3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SteppedWallClock wall;
        ScopedClock use(wall);
        ChannelSetup s;
        s.header = MakeAudioHeader(kKindSoundCard, "in", 1, 0, 8000, 16, 1);
        s.queueBound = 100;
        CaptureChannel ch(s);
        ch.SetRecording(!c.switchOn);
        std::vector<std::int16_t> buffer(4000);  // 500 ms
        std::uint64_t recorded = 0;
        for (int k = 0; k < 8; ++k) {
            if (k == 4) {
                wall.advanceMs(250);
                ch.SetRecording(c.switchOn);  // halfway through the fifth buffer
                wall.stepMs = c.stepMs;
                wall.advanceMs(250);
            } else {
                wall.advanceMs(500);
            }
            ch.Arrive(buffer.size(), wall.localDateTime(), true);
            ch.Complete(reinterpret_cast<const std::uint8_t*>(buffer.data()), std::uint32_t(buffer.size() * 2),
                        CopyWithHeaderRoom);
        }
        while (AudioBlockPtr b = ch.Pop()) recorded += HeaderOf(b.get())->DataSize / 2;
        // Switched on: the last 3.5 buffers; switched off: the first 4.5.
        EXPECT_EQ(recorded, c.switchOn ? 14000u : 18000u);
    }
}

}  // namespace
}  // namespace qel::sound
