/*
 * Drives a TSoundBlaster directly against the simulated cards that hardware.ini describes. Each
 * test writes the hardware, builds a record with MakeCard and opens the card. It then moves the
 * hand-driven clock so the capture thread completes buffers, and waits in real time for the blocks
 * or the alarm latch that result. Popped blocks are checked field by field and sample by sample
 * against ideal tones. The tests also cover the latch's read-and-clear, record edits while
 * capturing, channel switching, the queue bound, coded formats, the limits the open imposes, open
 * failure, the mixer's recording source, reopening and many cards at once.
 */
#include "soundblaster_fixture.h"
#include "config/wave_formats.h"
#include "qelsound/audio_block.h"
#include "win/mixer.h"

namespace qel::sound::test {
namespace {

// Little-endian signed 16-bit sample i: the bytes 0x34 then 0x12 give 0x1234, and a high byte
// above 0x7F makes the sample negative through the cast.
std::int16_t Sample16(const std::uint8_t* data, std::size_t i) {
    return static_cast<std::int16_t>(data[2 * i] | data[2 * i + 1] << 8);
}

// Ideal sample n of a sine at phase zero, with peak as a fraction of 32767: at peak 0.5 the crest
// is about 16384.
double Tone(double freq, double peak, std::size_t n, double rate) {
    return peak * 32767.0 * std::sin(2 * std::numbers::pi * freq * n / rate);
}

class SoundCard : public SoundCardTest {};

TEST_F(SoundCard, BlocksCarryTheHeaderAndTheChannelsOwnSamples) {
    WriteHardware("[soundcard]\nname = A\nchannels = 2\nsource0 = tone 1000 50\nsource1 = tone 500 20\n");
    // The cases are one channel; two channels both enabled; and two channels with only channel 1
    // enabled (mask 2, since bit i enables channel i).
    struct Case {
        int channels;
        int enabledMask;  // which channels are enabled
    } cases[] = {{1, 1}, {2, 3}, {2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("channels " + std::to_string(c.channels) + " mask " + std::to_string(c.enabledMask));
        auto rec = MakeCard({.channels = c.channels, .firstNumber = 7});
        for (int i = 0; i < c.channels; ++i) SoundDevPar::SetChanEnabled(rec->rec, i, (c.enabledMask >> i) & 1);
        TSoundBlaster sb(0);
        ASSERT_EQ(sb.Open(rec->rec), 1);
        // The block is taken from channel 1 only when channel 0 is disabled.
        const int probe = c.enabledMask == 2 ? 1 : 0;
        clock.advanceMs(1000);
        // One clock second completes one buffer; the capture thread queues it on its own, so the
        // test waits in real time.
        ASSERT_TRUE(WaitFor([&] { return sb.queued(probe) == 1; }));
        const double now = clock.localDateTime();
        if (c.enabledMask == 2) {
            EXPECT_EQ(sb.queued(0), 0u) << "a disabled channel queues nothing";
        }

        AudioBlockPtr b = sb.PopBlock(probe);
        ASSERT_TRUE(b);
        AudioBlockHeader h;
        std::memcpy(&h, b.get(), sizeof h);
        EXPECT_EQ(h.HeaderSize, 72);
        EXPECT_EQ(h.Version, 1);
        EXPECT_EQ(h.DevKind, 1);
        EXPECT_STREQ(h.ChanName, probe ? "ch1" : "ch0");
        // MakeCard numbered the channels from 7 and tagged them 100 + index.
        EXPECT_EQ(h.GlobalChannel, 7 + probe);
        EXPECT_EQ(h.ChanTag, 100 + probe);
        EXPECT_NEAR((now - h.StartTime) * kMsPerDay, 1000.0, 1.0) << "start = now - BlockMs";
        EXPECT_EQ(h.DurationMs, 1000u);
        // One second at 8000 Hz is 8000 samples of 2 bytes.
        EXPECT_EQ(h.DataSize, 16000u);
        EXPECT_EQ(h.Pcm.SampleRate, 8000u);
        EXPECT_EQ(h.Pcm.BitsPerSample, 16);
        EXPECT_EQ(h.Pcm.FormatTag, 1);
        // Channel 0's source is 1000 Hz at 50 % and channel 1's is 500 Hz at 20 %, so each block
        // must carry only its own channel's samples.
        const double freq = probe ? 500 : 1000, peak = probe ? 0.2 : 0.5;
        EXPECT_NEAR(h.Level, ToneLevel(freq, peak), 1);
        const std::uint8_t* data = b.get() + 72;
        // Every sample must lie within 2 of the ideal tone: the split takes nothing from the other
        // channel and adds no offset.
        for (std::size_t i = 0; i < 8000; ++i)
            ASSERT_NEAR(Sample16(data, i), Tone(freq, peak, i, 8000), 2.0) << "sample " << i;
    }
}

TEST_F(SoundCard, EightBitCardSplitsBytes) {
    WriteHardware("[soundcard]\nname = A\nsource0 = silence\nsource1 = tone 1000 50\n");
    // Two 8-bit channels with channel 0 disabled, so channel 1 carries the tone alone.
    auto rec = MakeCard({.channels = 2, .bits = 8});
    SoundDevPar::SetChanEnabled(rec->rec, 0, 0);
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    clock.advanceMs(1000);
    ASSERT_TRUE(WaitFor([&] { return sb.queued(1) == 1; }));
    AudioBlockPtr b = sb.PopBlock(1);
    AudioBlockHeader h;
    std::memcpy(&h, b.get(), sizeof h);
    // One byte per sample: 8000 samples in one second.
    EXPECT_EQ(h.DataSize, 8000u);
    EXPECT_EQ(h.Pcm.BitsPerSample, 8);
    int lo = 255, hi = 0;
    for (std::size_t i = 0; i < 8000; ++i) lo = std::min<int>(lo, b[72 + i]), hi = std::max<int>(hi, b[72 + i]);
    // The first buffer passes without DC removal; 8-bit samples move 1 away from the midpoint.
    EXPECT_NEAR(hi, 128 + 64, 2);
    EXPECT_NEAR(lo, 128 - 65, 2);
    EXPECT_NEAR(h.Level, ToneLevel(1000, 0.5), 4) << "8-bit steps and the move by 1 change it a little";
}

TEST_F(SoundCard, AlarmLatchesAtTheThresholdOnly) {
    // A burst of 90 % in every second of sound: 200 ms tone, 800 ms silence.
    WriteHardware("[soundcard]\nname = A\nsource0 = script 200 tone 1000 90; 800 silence\n");
    // The level of the burst, around which the threshold cases are built.
    const int burst = ToneLevel(1000, 0.9);
    // Thresholds are in percent of the 255-step level. For a burst level of 200, 200 * 100 / 255 =
    // 78, so the thresholds would be 76 and 81, just below and just above. The third case has a
    // low threshold but the alarm off.
    struct Case {
        int threshold;
        bool alarmOn;
        bool latched;
    } cases[] = {{burst * 100 / 255 - 2, true, true},
                 {burst * 100 / 255 + 3, true, false},
                 {10, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold));
        auto rec = MakeCard({});
        SoundDevPar::SetChanAlarmOn(rec->rec, 0, c.alarmOn);
        SoundDevPar::SetChanThreshold(rec->rec, 0, c.threshold);
        TSoundBlaster sb(0);
        ASSERT_EQ(sb.Open(rec->rec), 1);
        clock.advanceMs(1000);
        ASSERT_TRUE(WaitFor([&] { return sb.queued(0) == 1; }));
        AudioBlockPtr b = sb.PopBlock(0);
        EXPECT_NEAR(HeaderOf(b.get())->Level, burst, 2) << "the burst is measured over its tenth";
        // The latch is set just after the block is queued.
        if (c.latched) {
            EXPECT_TRUE(WaitFor([&] { return sb.GetAlarm(0) == 1; }));
        }
        // GetAlarm only looks; TakeAlarm returns the latch and clears it, as the next check shows.
        EXPECT_EQ(sb.GetAlarm(0), c.latched ? 1 : 0);
        EXPECT_EQ(sb.TakeAlarm(0), c.latched ? 1 : 0);
        EXPECT_EQ(sb.GetAlarm(0), 0) << "the read cleared the latch";
    }
}

TEST_F(SoundCard, AlarmSwitchedOffAfterTheLatchReadsNothing) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 1000 90\n");
    auto rec = MakeCard({});
    SoundDevPar::SetChanAlarmOn(rec->rec, 0, 1);
    SoundDevPar::SetChanThreshold(rec->rec, 0, 10);
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    sb.ChannelOff(0);  // not recording: the alarm is still tested
    clock.advanceMs(1000);
    // The alarm latches from a block that is never queued, since the channel is off.
    ASSERT_TRUE(WaitFor([&] { return sb.GetAlarm(0) == 1; }));
    EXPECT_EQ(sb.queued(0), 0u);
    // Switching the alarm off in the record after the latch was set hides it: both reads give 0,
    // so the record is consulted when the latch is read.
    SoundDevPar::SetChanAlarmOn(rec->rec, 0, 0);
    EXPECT_EQ(sb.GetAlarm(0), 0);
    EXPECT_EQ(sb.TakeAlarm(0), 0);
}

// The settings program edits the record of a running card: each buffer takes alarm detection,
// threshold and the channel's name, number and tag from it as they are then.
TEST_F(SoundCard, RecordEditsWhileCapturingReachTheNextBlock) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 1000 90\n");
    auto rec = MakeCard({.firstNumber = 3});
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    // Each step is what the record holds before one buffer, and what that buffer's block and latch
    // must show; the first step keeps MakeCard's name, number 3 and tag 100, with the alarm off.
    struct Step {
        bool alarmOn;
        int threshold;
        const char* name;
        int number;
        int tag;
        int latched;
    } steps[] = {{false, 10, "ch0", 3, 100, 0},
                 {true, 10, "renamed", 42, 7, 1},   // switched on after the open
                 {true, 100, "renamed", 42, 7, 0},  // raised above the tone's level
                 {false, 10, "again", 5, 8, 0}};
    for (const auto& st : steps) {
        SCOPED_TRACE(std::string("step ") + st.name + " threshold " + std::to_string(st.threshold));
        SoundDevPar::SetChanAlarmOn(rec->rec, 0, st.alarmOn);
        SoundDevPar::SetChanThreshold(rec->rec, 0, st.threshold);
        SoundDevPar::SetChanName(rec->rec, 0, st.name);
        SoundDevPar::SetChanNumber(rec->rec, 0, st.number);
        SoundDevPar::SetChanTag(rec->rec, 0, st.tag);
        clock.advanceMs(1000);  // exactly one buffer completes, after the edit
        ASSERT_TRUE(WaitFor([&] { return sb.queued(0) == 1; }));
        if (st.latched) {
            EXPECT_TRUE(WaitFor([&] { return sb.GetAlarm(0) == 1; })) << "latched after the block";
        }
        AudioBlockPtr b = sb.PopBlock(0);
        const AudioBlockHeader* h = HeaderOf(b.get());
        EXPECT_STREQ(h->ChanName, st.name);
        EXPECT_EQ(h->GlobalChannel, st.number);
        EXPECT_EQ(h->ChanTag, st.tag);
        // Taking the latch also clears it, so each step starts unlatched.
        EXPECT_EQ(sb.TakeAlarm(0), st.latched);
    }
}

TEST_F(SoundCard, ChannelOffStopsNewBlocksAndKeepsTheQueued) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 1000 50\n");
    auto rec = MakeCard({});
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    // Two blocks are queued before the switch-off.
    ASSERT_TRUE(Capture(sb, 0, 2, 1000));
    sb.ChannelOff(0);
    clock.advanceMs(3000);
    // The condition never holds, so this only sleeps 200 ms of real time, long enough for the
    // capture thread to handle 3 s of buffers had it been queuing.
    WaitFor([] { return false; }, 200);
    // Nothing new is queued, and the two blocks already queued are kept.
    EXPECT_EQ(sb.queued(0), 2u);
    EXPECT_TRUE(sb.PopBlock(0));
    sb.ChannelOn(0);
    // One block is left after the pop, so one new block brings the count back to 2.
    EXPECT_TRUE(Capture(sb, 0, 2, 1000));
}

TEST_F(SoundCard, QueueKeepsTheNewestBlocksWhenNobodyPolls) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 1000 50\n");
    auto rec = MakeCard({.queueDepth = 3});
    // Every block of the loud tone passes the low threshold, and the latch is set just after the
    // block is queued: taking it at each step waits for that step's block, however slowly the
    // capture thread runs (the queue's count says nothing once it is full).
    SoundDevPar::SetChanAlarmOn(rec->rec, 0, 1);
    SoundDevPar::SetChanThreshold(rec->rec, 0, 5);
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    double last = 0;
    for (int i = 0; i < 6; ++i) {
        clock.advanceMs(1000);
        // Start of the block this step completes: the clock minus one second, in days.
        last = clock.localDateTime() - 1000 / kMsPerDay;
        ASSERT_TRUE(WaitFor([&] { return sb.TakeAlarm(0) == 1; })) << "block " << i;
        // The count grows 1, 2, 3 and stays at 3 for steps 4 to 6.
        EXPECT_EQ(sb.queued(0), static_cast<std::size_t>(std::min(i + 1, 3)));
    }
    EXPECT_EQ(sb.queued(0), 3u);
    double first = HeaderOf(sb.PopBlock(0).get())->StartTime;
    // The oldest block left is block 4, which starts 2000 ms before block 6.
    EXPECT_NEAR((last - first) * kMsPerDay, 2000, 5) << "the oldest blocks were dropped";
}

TEST_F(SoundCard, CodedFormatsGiveWholeCodecBlocksThatDecodeToTheSource) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 400 60\n");
    // At 8000 Hz, 1010 ms is 8080 samples, 16 blocks of 505 samples each stored in 256 bytes; at
    // 16000 Hz, 16160 samples make 32 such blocks. The third format's block is 25 codec blocks of
    // 65 bytes.
    struct Case {
        int tag;
        DWORD rate;
        int blockMs;
        std::uint32_t size;
    } cases[] = {{17, 8000, 1010, 16 * 256}, {17, 16000, 1010, 32 * 256}, {49, 8000, 1000, 25 * 65}};
    for (const auto& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.tag) + " rate " + std::to_string(c.rate));
        auto rec = MakeCard({.rate = c.rate, .formatTag = c.tag, .blockMs = c.blockMs});
        TSoundBlaster sb(0);
        ASSERT_EQ(sb.Open(rec->rec), 1);
        clock.advanceMs(c.blockMs);
        ASSERT_TRUE(WaitFor([&] { return sb.queued(0) == 1; }));
        AudioBlockPtr b = sb.PopBlock(0);
        const AudioBlockHeader* h = HeaderOf(b.get());
        EXPECT_EQ(h->DataSize, c.size);
        EXPECT_EQ(h->DurationMs, static_cast<std::uint32_t>(c.blockMs));
        EXPECT_EQ(h->Pcm.FormatTag, c.tag);
        EXPECT_EQ(h->Pcm.SampleRate, c.rate);

        // Decode with a stream of our own and compare with the tone.
        SoundBlasterCompress dec;
        PcmFormat pcm;
        TargetFormat coded;
        MakeConvFormats(16, c.rate, c.tag, &pcm, &coded);
        ASSERT_EQ(dec.OpenStream(&coded.wfx, &pcm.wfx), 1);
        std::uint32_t outLen = 0;
        auto out = dec.Convert(1, b.get() + 72, h->DataSize, 0, 0, &outLen);
        ASSERT_TRUE(out);
        // Samples compared: 8080, 16160 and 8000 in turn.
        const std::size_t n = c.rate * c.blockMs / 1000;
        ASSERT_GE(outLen, n * 2);
        double err = 0, sig = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double want = Tone(400, 0.6, i, c.rate);
            err += std::pow(Sample16(out.get(), i) - want, 2);
            sig += want * want;
        }
        // 12 dB is a ratio of about 15.8, so the squared error must stay below about 6 % of the
        // signal's energy.
        EXPECT_GT(10 * std::log10(sig / err), 12.0) << "signal to noise of the decoded block (dB)";
    }
}

TEST_F(SoundCard, ChannelCountAndBlockLengthAreBounded) {
    WriteHardware("[soundcard]\nname = A\nchannels = 2\nsource0 = tone 1000 50\n");
    // A 20 ms block of the coded format is too short to hold one codec block.
    auto rec = MakeCard({.channels = 2, .formatTag = 17, .blockMs = 20});
    SoundDevPar::SetChannelCount(rec->rec, 12);  // room for 12 blocks, a card has 2
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    // The count is cut to the 2 channels the hardware has.
    EXPECT_EQ(sb.settings().channelCount, 2);
    // 505 samples at 8000 Hz last 63.125 ms, which the open raises to 64.
    EXPECT_EQ(sb.settings().blockMs, 64u) << "one IMA block of 505 samples at 8000 Hz";
    ASSERT_TRUE(Capture(sb, 0, 1, 64));
    // 64 ms hold 512 samples: one whole IMA block, and the 7 left over wait for the next block.
    AudioBlockPtr b = sb.PopBlock(0);
    EXPECT_EQ(HeaderOf(b.get())->DataSize, 256u);
    // 505 * 1000 / 8000 = 63.125, stored as 63 ms.
    EXPECT_EQ(HeaderOf(b.get())->DurationMs, 63u) << "505 samples at 8000 Hz";
}

TEST_F(SoundCard, RecordWithoutBufferCountCapturesWithTheDefaultCount) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 1000 50\n");
    auto rec = MakeCard({.bufferCount = 0});  // as a record stored before the field was read
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    // A zero count falls back to 2 buffers, and capture runs with them.
    EXPECT_EQ(sb.settings().bufferCount, 2);
    clock.advanceMs(1000);
    EXPECT_TRUE(WaitFor([&] { return sb.queued(0) == 1; }, 5000));
}

TEST_F(SoundCard, OpenFailureIsReported) {
    WriteHardware("[soundcard]\nname = A\n");
    // Only one card is listed, so hwIndex 5 names no described card and the open fails.
    auto rec = MakeCard({.hwIndex = 5});
    TSoundBlaster sb(0);
    EXPECT_EQ(sb.Open(rec->rec), 0);
    // The failure text reaches the handler the fixture installed, and the last collected text must
    // match exactly.
    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors().back(), "TSoundBlaster: \xCE\xF8\xE8\xE1\xEA\xE0 \xEF\xF0\xE8 \xEE\xF2\xEA\xF0\xFB\xF2\xE8\xE8 "
                               "\xF3\xF1\xF2\xF0\xEE\xE9\xF1\xF2\xE2\xE0");
}

TEST_F(SoundCard, OpenSetsTheRecordingSourceAndLevel) {
    // The mixer lists two capture items in this order: microphone is item 0 and line is item 1.
    WriteHardware("[soundcard]\nname = A\nmixer.capture = microphone, line\n");
    struct Case {
        std::uint32_t use;
        int item;
    } cases[] = {{USE_ENABLED | USE_MICROPHONE, 0}, {USE_ENABLED | USE_LINE, 1}};
    for (const auto& c : cases) {
        // USE_MICROPHONE or USE_LINE in the record picks the item the open selects.
        auto rec = MakeCard({.useFlags = c.use});
        SoundDevPar::SetInputLevel(rec->rec, 50);
        TSoundBlaster sb(0);
        ASSERT_EQ(sb.Open(rec->rec), 1);
        HMIXER mx = nullptr;
        ASSERT_EQ(mixerOpen(&mx, 0, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
        MIXERLINE line{};
        line.cbStruct = sizeof line;
        // The capture destination line and its single multiplexer control are looked up, then
        // every item's state is read.
        line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
        ASSERT_EQ(mixerGetLineInfo(mx, &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE),
                  MMSYSERR_NOERROR);
        MIXERCONTROL ctl{};
        MIXERLINECONTROLS lc{};
        lc.cbStruct = sizeof lc;
        lc.dwLineID = line.dwLineID;
        lc.dwControlType = MIXERCONTROL_CONTROLTYPE_MUX;
        lc.cControls = 1;
        lc.cbmxctrl = sizeof ctl;
        lc.pamxctrl = &ctl;
        ASSERT_EQ(mixerGetLineControls(mx, &lc, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
                  MMSYSERR_NOERROR);
        std::vector<MIXERCONTROLDETAILS_BOOLEAN> v(ctl.cMultipleItems);
        MIXERCONTROLDETAILS d{sizeof d, ctl.dwControlID, 1, ctl.cMultipleItems, sizeof v[0], v.data()};
        ASSERT_EQ(mixerGetControlDetails(mx, &d, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
        // Only the chosen item is set.
        for (int i = 0; i < static_cast<int>(v.size()); ++i) EXPECT_EQ(v[i].fValue, i == c.item ? 1 : 0) << i;
        mixerClose(mx);
    }
}

TEST_F(SoundCard, ReopeningAndDestroyingNeverFreeABufferTheDriverHolds) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 1000 50\n[soundcard]\nname = B\nsource0 = tone 500 50\n");
    auto a = MakeCard({.bufferCount = 4});
    // Card B has 3 buffers and numbers its channels from 9, so its blocks can be told apart from
    // A's.
    auto b = MakeCard({.hwIndex = 1, .bufferCount = 3, .firstNumber = 9});
    {
        TSoundBlaster sb(0);
        ASSERT_EQ(sb.Open(a->rec), 1);
        clock.advanceMs(1500);  // one buffer done, one half full, two waiting
        ASSERT_TRUE(WaitFor([&] { return sb.queued(0) == 1; }));
        ASSERT_EQ(sb.Open(b->rec), 1) << "reopening closes the open device first";
        EXPECT_EQ(sb.queued(0), 0u) << "the new device starts with fresh queues";
        // The reopened device queues from B's source at the next clock steps.
        ASSERT_TRUE(Capture(sb, 0, 1, 1000));
        EXPECT_EQ(HeaderOf(sb.PopBlock(0).get())->GlobalChannel, 9);
        // Half a buffer more, so the object is destroyed below while buffers are partly filled and
        // held.
        clock.advanceMs(500);
    }  // destroyed while the driver holds buffers: reset returns them, the thread ends
    TSoundBlaster again(0);
    // Card A opens again only if the destroyed object released it.
    EXPECT_EQ(again.Open(a->rec), 1) << "the card is free again";
}

TEST_F(SoundCard, EveryCardHasItsOwnCaptureThreadBeyondTen) {
    std::string hw;
    // Twelve simulated cards, each with its own section and tone.
    for (int i = 0; i < 12; ++i) hw += "[soundcard]\nname = C" + std::to_string(i) + "\nsource0 = tone 1000 50\n";
    WriteHardware(hw);
    std::vector<std::unique_ptr<RecordPtr>> recs;
    std::vector<std::unique_ptr<TSoundBlaster>> cards;
    for (int i = 0; i < 12; ++i) {
        recs.push_back(MakeCard({.hwIndex = i, .firstNumber = 1 + i}));
        cards.push_back(std::make_unique<TSoundBlaster>(i));
        ASSERT_EQ(cards.back()->Open(recs.back()->rec), 1) << i;
    }
    // One clock second for all the cards at once: each card must queue its block, which needs
    // every card's capture thread to run.
    clock.advanceMs(1000);
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(WaitFor([&] { return cards[i]->queued(0) == 1; })) << "card " << i;
}

}  // namespace
}  // namespace qel::sound::test
