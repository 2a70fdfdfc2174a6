/*
 * Tests TMixer against a simulated mixer card installed as mixer device 0, with both fake wave
 * handles resolving to it. The playback tests open the output side, check which mutes it writes
 * and in what order, and check how a percentage becomes a volume value. The capture tests open the
 * wave-in destination with choice bits, then call SelectInputLine, FindInputVolume and
 * SetInputVolume, and read back the card's values and its recorded writes. Errors reported through
 * the conversion config's observer are collected so the tests can compare their exact text.
 */
#include "convert/tmixer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/conv_config.h"
#include "win/mixer_topology.h"
#include "win/test_tools.h"

namespace {

using qel::MixerControlModel;
using qel::MixerControlRef;
using qel::MixerDestinationModel;
using qel::MixerLineModel;
using qel::MixerTopology;
using qel::sound::TMixer;

// Opaque handle values that only the resolver set in SetUp accepts; nothing dereferences them.
const HANDLE kWaveIn = reinterpret_cast<HANDLE>(0x1000);
const HANDLE kWaveOut = reinterpret_cast<HANDLE>(0x2000);
constexpr DWORD kMic = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
constexpr DWORD kLine = MIXERLINE_COMPONENTTYPE_SRC_LINE;
constexpr DWORD kCd = MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC;
constexpr DWORD kWave = MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;

// The bounds 0 and 65535 are the range that the volume cases below are clamped to.
MixerControlModel volume() { return {MIXERCONTROL_CONTROLTYPE_VOLUME, "Volume", 0, 65535, 0, {}, {}}; }
MixerControlModel mute() { return {MIXERCONTROL_CONTROLTYPE_MUTE, "Mute", 0, 1, 0, {}, {}}; }
// Items name the selector's entries; values, when given, are its starting selection, one entry per
// item.
MixerControlModel selector(DWORD type, std::vector<qel::MixerItem> items, std::vector<LONG> values = {}) {
    return {type, "Select", 0, 1, 0, std::move(items), std::move(values)};
}
MixerLineModel line(DWORD type, const char* name, std::vector<MixerControlModel> controls) {
    return {type, name, 1, std::move(controls)};
}
MixerDestinationModel destination(DWORD type, std::vector<MixerControlModel> controls,
                                  std::vector<MixerLineModel> sources) {
    MixerDestinationModel d;
    d.componentType = type;
    d.name = "Destination";
    d.controls = std::move(controls);
    d.sources = std::move(sources);
    return d;
}

using qel::test::Cp1251;

// One card whose mixer answers the wave handles kWaveIn and kWaveOut.
class MixerCard : public ::testing::Test {
protected:
    // Clears any mixers so each test starts with none. Both fake handles map to mixer id 0 and any
    // other handle fails to resolve. Reported error texts are appended to errors.
    void SetUp() override {
        qel::clearMixerDevices();
        qel::setWaveHandleResolver([](HANDLE h, bool, UINT& id) {
            id = 0;
            return h == kWaveIn || h == kWaveOut;
        });
        qel::sound::convcfg::SetErrorObserver([this](const char* t) { errors.emplace_back(t); });
    }
    // Unhooks the observer, which captures this, before the fixture goes away, then restores an
    // empty device table.
    void TearDown() override {
        qel::sound::convcfg::SetErrorObserver(nullptr);
        qel::setWaveHandleResolver(nullptr);
        qel::clearMixerDevices();
    }
    // Replaces device 0 and keeps a pointer to it, so a test can inspect its values and recorded
    // writes after TMixer has used it.
    void install(MixerTopology t) {
        card = std::make_shared<qel::TopologyMixerDevice>(std::move(t));
        qel::setMixerDevice(0, card);
    }
    // A source index of -1 addresses the destination's own controls rather than a source line's.
    std::vector<LONG> values(int d, int s, int c) { return card->values(MixerControlRef{d, s, c}); }

    std::shared_ptr<qel::TopologyMixerDevice> card;
    std::vector<std::string> errors;
};

// --- playback side -----------------------------------------------------------------------------

TEST_F(MixerCard, OutputMutesEverySourceButWaveOut) {
    // Per the checks below, destination 0 holds the sources wave, line, microphone and CD, in that
    // order, and control 1 of each is its mute.
    install(qel::standardCardTopology("Card"));
    TMixer m;
    ASSERT_EQ(m.OpenOutput(kWaveOut), 1);
    EXPECT_EQ(m.Mode(), 1);
    EXPECT_EQ(values(0, -1, 1), std::vector<LONG>{0});  // speakers unmuted
    EXPECT_EQ(values(0, 0, 1), std::vector<LONG>{0});   // wave
    EXPECT_EQ(values(0, 1, 1), std::vector<LONG>{1});   // line
    EXPECT_EQ(values(0, 2, 1), std::vector<LONG>{1});   // microphone
    EXPECT_EQ(values(0, 3, 1), std::vector<LONG>{1});   // CD
}

// Percentages outside 0..100 (150 and -5) land on the ends of the control's range rather than
// outside it.
TEST_F(MixerCard, OutputVolumeEndsStayInTheControlsRange) {
    install(qel::standardCardTopology("Card"));
    TMixer m;
    ASSERT_EQ(m.OpenOutput(kWaveOut), 1);
    const struct {
        int percent;
        LONG value;
    } cases[] = {{100, 65535}, {50, 32767}, {80, 52427}, {1, 654}, {0, 0}, {150, 65535}, {-5, 0}};
    for (const auto& c : cases) {
        m.SetOutputVolume(c.percent);
        EXPECT_EQ(values(0, 0, 0), std::vector<LONG>{c.value}) << c.percent << "%";
    }
}

// Only the first wave source gets the volume. It is unmuted again after each later source, so a
// later source sharing its type cannot leave it muted.
TEST_F(MixerCard, FirstWaveSourceKeepsTheVolumeAndIsUnmutedAfterEachLaterSource) {
    install({"Card",
             {destination(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, {mute()},
                          {line(kWave, "Wave A", {volume(), mute()}), line(kLine, "Line", {mute()}),
                           line(kWave, "Wave B", {volume(), mute()}), line(kCd, "CD", {})})}});
    TMixer m;
    ASSERT_EQ(m.OpenOutput(kWaveOut), 1);
    m.SetOutputVolume(100);
    EXPECT_EQ(values(0, 0, 0), std::vector<LONG>{65535});
    EXPECT_EQ(values(0, 2, 0), std::vector<LONG>{0});  // the second wave source's volume untouched
    // Writes in order: speakers, A, line, A again, B, A again, (CD has no mute) A again, volume.
    std::vector<MixerControlRef> order;
    for (const auto& w : card->writes()) order.push_back(w.ref);
    const std::vector<MixerControlRef> expected = {{0, -1, 0}, {0, 0, 1}, {0, 1, 0}, {0, 0, 1},
                                                   {0, 2, 1},  {0, 0, 1}, {0, 0, 1}, {0, 0, 0}};
    EXPECT_EQ(order, expected);
    // The line source ends muted (1).
    EXPECT_EQ(values(0, 1, 0), std::vector<LONG>{1});
}

// With no mixer installed, one Cp1251-encoded error is reported and later calls write nothing. A
// speakers destination with a volume but no mute also fails, and it fails before any write.
TEST_F(MixerCard, OutputFailsWithoutMixerOrWithoutTheSpeakersMute) {
    TMixer none;
    EXPECT_EQ(none.OpenOutput(kWaveOut), 0);
    EXPECT_EQ(errors, std::vector<std::string>{Cp1251("Невозможно открыть микшер для устройства воспроизведения")});
    none.SetOutputVolume(50);  // nothing open: nothing happens

    install({"Card", {destination(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, {volume()}, {line(kWave, "Wave", {mute()})})}});
    TMixer m;
    EXPECT_EQ(m.OpenOutput(kWaveOut), 0);
    EXPECT_TRUE(card->writes().empty());
    m.SetOutputVolume(50);  // no volume control was found: nothing is written
    EXPECT_TRUE(card->writes().empty());
}

// --- capture side ------------------------------------------------------------------------------

// Playback destination first, the wave-in destination last, sources with mutes and volumes.
MixerTopology captureCard(DWORD selectorType, std::vector<qel::MixerItem> items, std::vector<LONG> selected = {}) {
    // In the wave-in destination (index 1), control 0 is volume, 1 is mute and 2 is the selector.
    // Mic and Line carry volume then mute; CD has only a mute, so its mute is control 0.
    return {"Card",
            {destination(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, {volume(), mute()}, {line(kWave, "Wave", {mute()})}),
             destination(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, {volume(), mute(), selector(selectorType, items, selected)},
                         {line(kMic, "Mic", {volume(), mute()}), line(kLine, "Line", {volume(), mute()}),
                          line(kCd, "CD", {mute()})})}};
}

// The "Aux" and "Microphone" items later given -1 are matched only by name in the selector tests.
const std::vector<qel::MixerItem> kItems = {{"Mic", 0}, {"Line", 1}, {"CD", 2}};

// Choice bit 1 picks the microphone and bit 2 the line, and 3 resolves to the line. With 0, the
// type stays as the previous open left it, which is line here.
TEST_F(MixerCard, InputChoiceBitsPickTheSourceToUnmute) {
    install(captureCard(MIXERCONTROL_CONTROLTYPE_MUX, kItems));
    const struct {
        std::uint32_t choice;
        DWORD type;
        std::vector<LONG> micLineCdMutes;
    } cases[] = {{1, kMic, {0, 1, 1}}, {2, kLine, {1, 0, 1}}, {3, kLine, {1, 0, 1}}, {0, kLine, {1, 0, 1}}};
    TMixer m;  // one object: with no bit set the type stays as it was
    for (const auto& c : cases) {
        ASSERT_EQ(m.OpenInput(kWaveIn, 0, c.choice), 1);
        EXPECT_EQ(m.SourceType(), c.type) << c.choice;
        EXPECT_EQ(values(1, -1, 1), std::vector<LONG>{0});
        // CD's mute is read from control 0, because that source has no volume.
        std::vector<LONG> mutes = {values(1, 0, 1)[0], values(1, 1, 1)[0], values(1, 2, 0)[0]};
        EXPECT_EQ(mutes, c.micLineCdMutes) << c.choice;
        EXPECT_EQ(values(0, 0, 0), std::vector<LONG>{0}) << "the playback destination is not touched";
        m.Close();
    }
    EXPECT_EQ(TMixer::InputDestinations(), 2u);
    // A new object reports the microphone, so the remembered type belongs to each TMixer, not to
    // the class.
    TMixer fresh;
    EXPECT_EQ(fresh.SourceType(), kMic);
}

// Without a mixer, each input call still returns without touching a device. FindInputVolume
// reports 1 here, while SelectInputLine reports 0.
TEST_F(MixerCard, InputWithoutMixerReportsAndGivesZero) {
    TMixer m;
    EXPECT_EQ(m.OpenInput(kWaveIn, 0, 1), 0);
    EXPECT_EQ(errors, std::vector<std::string>{Cp1251("Невозможно открыть микшер для ввода")});
    EXPECT_EQ(m.SelectInputLine(), 0);
    EXPECT_EQ(m.FindInputVolume(), 1);
    m.SetInputVolume(80);
}

// With choice 2 (line), the MUX is first set to item 0 ({1,0,0}) and then to the line ({0,1,0}):
// exactly two writes.
TEST_F(MixerCard, MuxSelectsTheChosenSourceThroughAnotherItemFirst) {
    install(captureCard(MIXERCONTROL_CONTROLTYPE_MUX, kItems));
    TMixer m;
    ASSERT_EQ(m.OpenInput(kWaveIn, 0, 2), 1);
    const auto before = card->writes().size();
    ASSERT_EQ(m.SelectInputLine(), 1);
    auto w = card->writes();
    ASSERT_EQ(w.size(), before + 2);
    EXPECT_EQ(w[before].values, (std::vector<LONG>{1, 0, 0}));
    EXPECT_EQ(w[before + 1].values, (std::vector<LONG>{0, 1, 0}));
}

// A MIXER-type selector (control 2) is placed before an added MUX (control 3). Choosing the
// microphone sets its entry and leaves the CD selection from {0,0,1} standing, giving {1,0,1}.
TEST_F(MixerCard, MixerTypeSelectorKeepsOtherSelectionsAndIsPreferredToAMux) {
    MixerTopology t = captureCard(MIXERCONTROL_CONTROLTYPE_MIXER, kItems, {0, 0, 1});
    t.destinations[1].controls.push_back(selector(MIXERCONTROL_CONTROLTYPE_MUX, kItems));
    install(t);
    TMixer m;
    ASSERT_EQ(m.OpenInput(kWaveIn, 0, 1), 1);
    ASSERT_EQ(m.SelectInputLine(), 1);
    EXPECT_EQ(values(1, -1, 2), (std::vector<LONG>{1, 0, 1}));
    EXPECT_EQ(values(1, -1, 3), (std::vector<LONG>{1, 0, 0})) << "the MUX keeps its first item";
}

// When no item matches the microphone by type or name, or the selector has one item, the selection
// stays as it started and the call still returns 1.
TEST_F(MixerCard, SelectorWithoutAMatchingItemIsLeftAlone) {
    struct Case {
        const char* name;
        std::vector<qel::MixerItem> items;
        std::vector<LONG> start;
        std::vector<LONG> end;
        int result;
    } cases[] = {
        {"no microphone, line or item named so", {{"CD", 2}, {"Aux", -1}}, {0, 1}, {0, 1}, 1},
        {"a single item", {{"Mic", 0}}, {1}, {1}, 1},
        {"found by its name only", {{"CD", 2}, {"Microphone", -1}}, {1, 0}, {0, 1}, 1},
    };
    for (const auto& c : cases) {
        install(captureCard(MIXERCONTROL_CONTROLTYPE_MUX, c.items, c.start));
        TMixer m;
        ASSERT_EQ(m.OpenInput(kWaveIn, 0, 1), 1);
        EXPECT_EQ(m.SelectInputLine(), c.result) << c.name;
        EXPECT_EQ(values(1, -1, 2), c.end) << c.name;
    }
    MixerTopology noSelector = captureCard(MIXERCONTROL_CONTROLTYPE_MUX, kItems);
    // The selector is the wave-in destination's last control, so popping it leaves a card with no
    // selector, and SelectInputLine then gives 0.
    noSelector.destinations[1].controls.pop_back();
    install(noSelector);
    TMixer m;
    ASSERT_EQ(m.OpenInput(kWaveIn, 0, 1), 1);
    EXPECT_EQ(m.SelectInputLine(), 0);
}

TEST_F(MixerCard, InputVolumeGoesToTheChosenSourceElseToTheDestination) {
    install(captureCard(MIXERCONTROL_CONTROLTYPE_MUX, kItems));
    // Input volume is percent times 65536 over 100, clamped to the range. For example, 50 gives
    // 32768, 80 gives 52428.8 stored as 52428, and 100 gives 65536 held to 65535.
    const struct {
        std::uint32_t choice;
        int percent;
        MixerControlRef written;
        LONG value;
    } cases[] = {
        {1, 50, {1, 0, 0}, 32768},   // microphone volume
        {2, 80, {1, 1, 0}, 52428},   // line volume
        {2, 100, {1, 1, 0}, 65535},  // 65536 held to the range
        {2, 0, {1, 1, 0}, 0},
    };
    for (const auto& c : cases) {
        TMixer m;
        ASSERT_EQ(m.OpenInput(kWaveIn, 0, c.choice), 1);
        // FindInputVolume picks the control that the next SetInputVolume writes, so it is called
        // first.
        EXPECT_EQ(m.FindInputVolume(), 1);
        const auto before = card->writes().size();
        m.SetInputVolume(c.percent);
        auto w = card->writes();
        ASSERT_EQ(w.size(), before + 1);
        EXPECT_EQ(w.back().ref, c.written) << c.choice << " " << c.percent;
        EXPECT_EQ(w.back().values, std::vector<LONG>{c.value});
    }

    // The CD source has no volume control: the destination's is used.
    MixerTopology t = captureCard(MIXERCONTROL_CONTROLTYPE_MUX, kItems);
    // Source 0 (the microphone, picked by choice 1) is left with only a mute, so the volume falls
    // back to the destination's control 0.
    t.destinations[1].sources[0].controls = {mute()};
    install(t);
    TMixer m;
    ASSERT_EQ(m.OpenInput(kWaveIn, 0, 1), 1);
    m.FindInputVolume();
    m.SetInputVolume(50);
    EXPECT_EQ(values(1, -1, 0), std::vector<LONG>{32768});
}

// Here the wave-in destination is the only one, so it is index 0. With no volume controls
// anywhere, SetInputVolume writes nothing, while the MUX is still set to the microphone.
TEST_F(MixerCard, MissingControlsAreSkipped) {
    // A wave-in destination without mute, sources without mutes or volumes.
    install({"Card",
             {destination(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, {selector(MIXERCONTROL_CONTROLTYPE_MUX, kItems)},
                          {line(kMic, "Mic", {}), line(kLine, "Line", {}), line(kCd, "CD", {})})}});
    TMixer m;
    ASSERT_EQ(m.OpenInput(kWaveIn, 0, 1), 1);
    EXPECT_EQ(m.SelectInputLine(), 1);
    EXPECT_EQ(m.FindInputVolume(), 1);
    const auto before = card->writes().size();
    m.SetInputVolume(80);
    EXPECT_EQ(card->writes().size(), before);
    EXPECT_EQ(values(0, -1, 0), (std::vector<LONG>{1, 0, 0}));
    m.Close();
}

}  // namespace
