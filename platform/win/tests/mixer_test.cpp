/*
 * Checks the mixer functions against a standard card topology installed at place 1 with place 0
 * left empty, plus a wave-handle resolver that knows one handle. The fixture installs these before
 * each test and removes them after. Tests open the mixer, find lines and controls through
 * mixerGetLineInfo and mixerGetLineControls, and the value tests read the card's own record of
 * values and writes to see what a set really stored.
 */
#include "win/mixer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "win/mixer_topology.h"

namespace {

using qel::MixerControlRef;

class Mixer : public ::testing::Test {
protected:
    void SetUp() override {
        qel::clearMixerDevices();
        card = std::make_shared<qel::TopologyMixerDevice>(qel::standardCardTopology("Card A"));
        qel::setMixerDevice(1, card);  // place 0 stays empty: a card without a mixer
        // Handle 0x1234 resolves to id 1 when asked as input and 7 when asked as output; every
        // other handle resolves to nothing.
        qel::setWaveHandleResolver([](HANDLE h, bool output, UINT& id) {
            if (h != reinterpret_cast<HANDLE>(0x1234)) return false;
            id = output ? 7 : 1;
            return true;
        });
    }
    void TearDown() override {
        qel::setWaveHandleResolver(nullptr);
        qel::clearMixerDevices();
    }

    HMIXER open() {
        HMIXER h = nullptr;
        EXPECT_EQ(mixerOpen(&h, 1, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
        return h;
    }

    // Fetches the single control of the given type on a line; the result code goes to res when
    // asked for, and on failure the zeroed control comes back.
    MIXERCONTROL control(HMIXER h, DWORD lineId, DWORD type, MMRESULT* res = nullptr) {
        MIXERCONTROL c{};
        MIXERLINECONTROLS lc{};
        lc.cbStruct = sizeof lc;
        lc.dwLineID = lineId;
        lc.dwControlType = type;
        lc.cControls = 1;
        lc.cbmxctrl = sizeof c;
        lc.pamxctrl = &c;
        MMRESULT r = mixerGetLineControls(h, &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE | MIXER_OBJECTF_HMIXER);
        if (res) *res = r;
        return c;
    }

    MMRESULT setUnsigned(HMIXER h, DWORD id, DWORD value) {
        MIXERCONTROLDETAILS_UNSIGNED v{value};
        // Fields in order: size, control id, one channel, no multiple items, size of one value,
        // the value.
        MIXERCONTROLDETAILS cd{sizeof cd, id, 1, 0, sizeof v, &v};
        return mixerSetControlDetails(h, &cd, MIXER_SETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER);
    }

    std::shared_ptr<qel::TopologyMixerDevice> card;
};

TEST_F(Mixer, OpensByMixerIdWaveIdAndWaveHandle) {
    // Places 0 and 1 both count, though place 0 holds no mixer.
    EXPECT_EQ(mixerGetNumDevs(), 2u);
    struct Case {
        const char* name;
        UINT_PTR id;
        DWORD flags;
        MMRESULT expected;
    } cases[] = {
        {"mixer 1", 1, MIXER_OBJECTF_MIXER, MMSYSERR_NOERROR},
        {"wave-in 1", 1, MIXER_OBJECTF_WAVEIN, MMSYSERR_NOERROR},
        {"wave-in handle", 0x1234, MIXER_OBJECTF_HWAVEIN, MMSYSERR_NOERROR},
        {"wave-out handle of a card without mixer", 0x1234, MIXER_OBJECTF_HWAVEOUT, MMSYSERR_NODRIVER},
        {"unknown wave handle", 0x9999, MIXER_OBJECTF_HWAVEIN, MMSYSERR_INVALHANDLE},
        {"empty place", 0, MIXER_OBJECTF_MIXER, MMSYSERR_NODRIVER},
        {"past the list", 5, MIXER_OBJECTF_MIXER, MMSYSERR_BADDEVICEID},
    };
    for (const auto& c : cases) {
        HMIXER h = nullptr;
        // Wave-in id 1, given directly or through handle 0x1234, opens mixer 1. The same handle
        // asked as wave-out resolves to 7, which gives NODRIVER, while mixer id 5 past the list
        // gives BADDEVICEID.
        EXPECT_EQ(mixerOpen(&h, c.id, 0, 0, c.flags), c.expected) << c.name;
        if (c.expected != MMSYSERR_NOERROR) {
            // A failed open leaves the handle null.
            EXPECT_EQ(h, nullptr) << c.name;
            continue;
        }
        UINT id = 99;
        // However it was opened, the handle reports mixer id 1.
        EXPECT_EQ(mixerGetID(h, &id, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
        EXPECT_EQ(id, 1u) << c.name;
        EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
        EXPECT_EQ(mixerClose(h), MMSYSERR_INVALHANDLE) << "closed twice";
    }
    HMIXER h = nullptr;
    // Passing a callback value, 42 here, is refused as not supported.
    EXPECT_EQ(mixerOpen(&h, 1, 42, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOTSUPPORTED) << "callbacks";
}

TEST_F(Mixer, CapsByNumberOrHandleAndTheDeviceOutlivesItsPlace) {
    HMIXER h = open();
    MIXERCAPS caps{};
    ASSERT_EQ(mixerGetDevCaps(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Card A");
    // Two destinations: the speakers at 0 and wave-in at 1, as the line tests use them.
    EXPECT_EQ(caps.cDestinations, 2u);
    qel::clearMixerDevices();  // the card goes away while the handle is open
    MIXERCAPS byHandle{};
    // After its place is cleared the open handle still answers, while the same question by number
    // finds nothing.
    ASSERT_EQ(mixerGetDevCaps(reinterpret_cast<UINT_PTR>(h), &byHandle, sizeof byHandle), MMSYSERR_NOERROR);
    EXPECT_EQ(byHandle.cDestinations, 2u);
    EXPECT_EQ(mixerGetDevCaps(1, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    mixerClose(h);
}

TEST_F(Mixer, LinesByDestinationSourceIdAndComponentType) {
    HMIXER h = open();
    MIXERLINE l{};
    l.cbStruct = sizeof l;
    l.dwDestination = 1;
    // Destination 1 is the wave-in destination with three source lines; a destination line carries
    // no source flag.
    ASSERT_EQ(mixerGetLineInfo(h, &l, MIXER_GETLINEINFOF_DESTINATION | MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(l.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
    EXPECT_EQ(l.cConnections, 3u);
    EXPECT_EQ(l.Target.dwType, MIXERLINE_TARGETTYPE_WAVEIN);
    EXPECT_EQ(l.fdwLine & MIXERLINE_LINEF_SOURCE, 0u);
    const DWORD waveInLine = l.dwLineID;

    l.dwSource = 1;
    // Source 1 of destination 1 is the line input; as a source it carries the flag, and its id
    // differs from its destination's.
    ASSERT_EQ(mixerGetLineInfo(h, &l, MIXER_GETLINEINFOF_SOURCE | MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(l.dwComponentType, MIXERLINE_COMPONENTTYPE_SRC_LINE);
    EXPECT_EQ(l.dwDestination, 1u);
    EXPECT_NE(l.fdwLine & MIXERLINE_LINEF_SOURCE, 0u);
    const DWORD lineIn = l.dwLineID;
    EXPECT_NE(lineIn, waveInLine);

    MIXERLINE byId{};
    byId.cbStruct = sizeof byId;
    byId.dwLineID = lineIn;
    // Looking it up by id must give back the same line, name and source index included.
    ASSERT_EQ(mixerGetLineInfo(h, &byId, MIXER_GETLINEINFOF_LINEID | MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_STREQ(byId.szName, "Line In");
    EXPECT_EQ(byId.dwSource, 1u);

    MIXERLINE byType{};
    byType.cbStruct = sizeof byType;
    byType.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    // By component type the lookup lands on the wave-in destination found earlier.
    ASSERT_EQ(mixerGetLineInfo(h, &byType, MIXER_GETLINEINFOF_COMPONENTTYPE | MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(byType.dwLineID, waveInLine);

    MIXERLINE bad{};
    bad.cbStruct = sizeof bad;
    bad.dwDestination = 2;
    // Destination index 2 is past the two destinations, so the parameter is invalid.
    EXPECT_EQ(mixerGetLineInfo(h, &bad, MIXER_GETLINEINFOF_DESTINATION | MIXER_OBJECTF_HMIXER), MMSYSERR_INVALPARAM);
    bad.dwDestination = 0;
    bad.dwSource = 4;
    // An index out of range is a parameter error, whereas an unknown line id or a component type
    // the card lacks, below, gives MIXERR_INVALLINE.
    EXPECT_EQ(mixerGetLineInfo(h, &bad, MIXER_GETLINEINFOF_SOURCE | MIXER_OBJECTF_HMIXER), MMSYSERR_INVALPARAM);
    bad.dwLineID = 0x00090000;
    EXPECT_EQ(mixerGetLineInfo(h, &bad, MIXER_GETLINEINFOF_LINEID | MIXER_OBJECTF_HMIXER), MIXERR_INVALLINE);
    bad.dwComponentType = MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE;
    EXPECT_EQ(mixerGetLineInfo(h, &bad, MIXER_GETLINEINFOF_COMPONENTTYPE | MIXER_OBJECTF_HMIXER), MIXERR_INVALLINE);
    // A pointer value that no open returned is an invalid handle.
    EXPECT_EQ(mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(0x77), &bad, MIXER_OBJECTF_HMIXER), MMSYSERR_INVALHANDLE);
    mixerClose(h);
}

TEST_F(Mixer, ControlsByTypeByIdAndAll) {
    HMIXER h = open();
    // Speakers (destination 0, line id 0): volume and mute.
    MMRESULT r = 0;
    MIXERCONTROL mute = control(h, 0, MIXERCONTROL_CONTROLTYPE_MUTE, &r);
    ASSERT_EQ(r, MMSYSERR_NOERROR);
    // The mute range ends at 1: off or on.
    EXPECT_EQ(mute.Bounds.lMaximum, 1);
    // The speakers line has no selector, so asking for one by type fails with MIXERR_INVALCONTROL.
    control(h, 0, MIXERCONTROL_CONTROLTYPE_MUX, &r);
    EXPECT_EQ(r, MIXERR_INVALCONTROL);

    MIXERCONTROL all[2]{};
    MIXERLINECONTROLS lc{sizeof lc, 0, {0}, 2, sizeof(MIXERCONTROL), all};
    // ALL fills the array in the line's order, volume then mute; cControls must equal the line's
    // control count, as 3 shows below.
    ASSERT_EQ(mixerGetLineControls(h, &lc, MIXER_GETLINECONTROLSF_ALL | MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(all[0].dwControlType, MIXERCONTROL_CONTROLTYPE_VOLUME);
    EXPECT_EQ(all[1].dwControlID, mute.dwControlID);
    lc.cControls = 3;
    EXPECT_EQ(mixerGetLineControls(h, &lc, MIXER_GETLINECONTROLSF_ALL | MIXER_OBJECTF_HMIXER), MMSYSERR_INVALPARAM);

    MIXERCONTROL one{};
    // Here the union holds a control id; ONEBYID also writes back the line that owns the control,
    // 0 for the speakers.
    MIXERLINECONTROLS byId{sizeof byId, 0, {mute.dwControlID}, 1, sizeof one, &one};
    ASSERT_EQ(mixerGetLineControls(h, &byId, MIXER_GETLINECONTROLSF_ONEBYID | MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(one.dwControlType, MIXERCONTROL_CONTROLTYPE_MUTE);
    EXPECT_EQ(byId.dwLineID, 0u);
    mixerClose(h);
}

TEST_F(Mixer, ValuesAreReadWrittenAndCheckedAgainstTheRange) {
    HMIXER h = open();
    MIXERCONTROL vol = control(h, 0, MIXERCONTROL_CONTROLTYPE_VOLUME);
    // The volume range is 0 to 65535: the top value is taken, one more is refused, and 0xFFFFFFFF
    // does not wrap into range.
    EXPECT_EQ(setUnsigned(h, vol.dwControlID, 65535), MMSYSERR_NOERROR);
    EXPECT_EQ(setUnsigned(h, vol.dwControlID, 65536), MIXERR_INVALVALUE);
    EXPECT_EQ(setUnsigned(h, vol.dwControlID, 0xFFFFFFFFu), MIXERR_INVALVALUE);
    // Only the accepted write reached the card: its value is 65535 and its record holds one write.
    EXPECT_EQ(card->values(MixerControlRef{0, -1, 0}), std::vector<LONG>{65535});
    EXPECT_EQ(card->writes().size(), 1u);

    // Reads fill every channel of a stereo line alike.
    MIXERCONTROLDETAILS_UNSIGNED two[2]{};
    // Two channels are asked for; each gets the single stored value.
    MIXERCONTROLDETAILS cd{sizeof cd, vol.dwControlID, 2, 0, sizeof two[0], two};
    ASSERT_EQ(mixerGetControlDetails(h, &cd, MIXER_GETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(two[0].dwValue, 65535u);
    EXPECT_EQ(two[1].dwValue, 65535u);
    cd.cChannels = 3;
    // Three channels is more than the stereo line has.
    EXPECT_EQ(mixerGetControlDetails(h, &cd, MIXER_GETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER), MMSYSERR_INVALPARAM);
    cd.dwControlID = 999;
    cd.cChannels = 1;
    // An id no control has gives MIXERR_INVALCONTROL, not a parameter error.
    EXPECT_EQ(mixerGetControlDetails(h, &cd, MIXER_GETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER), MIXERR_INVALCONTROL);
    mixerClose(h);
}

// A card's mixer keeps the writes made to it for the tests that look at them, but a host sets its
// controls at every open and volume change for as long as it runs: the record holds only the
// most recent writes, so it stays the same size however long the process lives.
TEST_F(Mixer, WriteRecordKeepsTheMostRecentWritesOnly) {
    HMIXER h = open();
    MIXERCONTROL vol = control(h, 0, MIXERCONTROL_CONTROLTYPE_VOLUME);
    const std::size_t kept = qel::TopologyMixerDevice::kWriteHistory;
    for (std::size_t i = 0; i < kept + 10; ++i)
        ASSERT_EQ(setUnsigned(h, vol.dwControlID, static_cast<DWORD>(i)), MMSYSERR_NOERROR);
    const auto writes = card->writes();
    // The record stays at kWriteHistory entries, so the writes of 0 to 9 were dropped.
    ASSERT_EQ(writes.size(), kept);
    EXPECT_EQ(writes.front().values, std::vector<LONG>{10}) << "the oldest writes went first";
    EXPECT_EQ(writes.back().values, std::vector<LONG>{static_cast<LONG>(kept + 9)});
    mixerClose(h);
}

TEST_F(Mixer, SelectorItemsNameTheirSourceLinesAndAMuxTakesOneItem) {
    HMIXER h = open();
    MIXERCONTROL mux = control(h, 1, MIXERCONTROL_CONTROLTYPE_MUX);
    // The wave-in selector has one item per source line of its destination, three here.
    ASSERT_EQ(mux.cMultipleItems, 3u);
    MIXERCONTROLDETAILS_LISTTEXT text[3]{};
    MIXERCONTROLDETAILS cd{sizeof cd, mux.dwControlID, 1, 3, sizeof text[0], text};
    // LISTTEXT fills one entry per item: dwParam1 carries the item's line id and dwParam2 its
    // component type, which the line lookup then confirms.
    ASSERT_EQ(mixerGetControlDetails(h, &cd, MIXER_GETCONTROLDETAILSF_LISTTEXT | MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_STREQ(text[1].szName, "Line In");
    EXPECT_EQ(text[1].dwParam2, MIXERLINE_COMPONENTTYPE_SRC_LINE);
    MIXERLINE l{};
    l.cbStruct = sizeof l;
    l.dwLineID = text[1].dwParam1;
    ASSERT_EQ(mixerGetLineInfo(h, &l, MIXER_GETLINEINFOF_LINEID | MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(l.dwComponentType, MIXERLINE_COMPONENTTYPE_SRC_LINE);

    // Booleans pick item 1, the line input; the card stores the three flags as given.
    MIXERCONTROLDETAILS_BOOLEAN sel[3] = {{0}, {1}, {0}};
    MIXERCONTROLDETAILS set{sizeof set, mux.dwControlID, 1, 3, sizeof sel[0], sel};
    EXPECT_EQ(mixerSetControlDetails(h, &set, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(card->values(MixerControlRef{1, -1, 1}), (std::vector<LONG>{0, 1, 0}));
    sel[2].fValue = 1;
    // Selecting two items at once is refused for a mux.
    EXPECT_EQ(mixerSetControlDetails(h, &set, MIXER_OBJECTF_HMIXER), MIXERR_INVALVALUE);
    set.cMultipleItems = 2;
    // An item count that does not match the control's three is a parameter error.
    EXPECT_EQ(mixerSetControlDetails(h, &set, MIXER_OBJECTF_HMIXER), MMSYSERR_INVALPARAM);
    // Neither rejected set changed the stored selection.
    EXPECT_EQ(card->values(MixerControlRef{1, -1, 1}), (std::vector<LONG>{0, 1, 0}));
    mixerClose(h);
}

}  // namespace
