// The device and channel parameter pages, driven as the operator does: each control edited in
// turn, the page stored into a working copy, and the copy checked byte for byte at the fields'
// offsets in the record.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel_pages.h"
#include "config/wave_formats.h"
#include "device_pages.h"
#include "page_texts.h"

namespace {

using Bytes = std::vector<BYTE>;

// Copies v's raw bytes into the expected image at offset off. If the field would run past the end
// of the record, ASSERT_LE records a fatal failure and returns from put only, so the calling step
// goes on and its byte comparison then reports the mismatch.
template <class T>
void put(Bytes& b, std::size_t off, T v) {
    ASSERT_LE(off + sizeof v, b.size());
    std::memcpy(&b[off], &v, sizeof v);
}

// The image covers GetRecordSize bytes, the head and every channel block, so one comparison also
// catches a store that writes into a block other than the one edited.
Bytes bytesOf(const SoundDevPar* r) {
    const BYTE* p = SoundDevPar::Bytes(r);
    return Bytes(p, p + SoundDevPar::GetRecordSize(r));
}

// The first byte where two records differ, for the failure message.
std::string firstDifference(const Bytes& a, const Bytes& b) {
    // Records of unequal size are reported without being walked.
    if (a.size() != b.size()) return "sizes differ";
    // Reports only the lowest differing offset. For example, a record holding 8 where 16 was
    // expected at kBits gives "offset 120: 8 != 16".
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k])
            return "offset " + std::to_string(k) + ": " + std::to_string(a[k]) + " != " + std::to_string(b[k]);
    return "equal";
}

// Head offsets.
constexpr std::size_t kUseFlags = 104, kRate = 116, kBits = 120, kFormatTag = 122;
// The camera keeps its block duration at its own offset, so its compression step writes
// kCamBlockMsAt where the other kinds write kBlockMsAt. kBits is read and written as a single
// byte.
constexpr std::size_t kBlockMsAt = 166, kCamBlockMsAt = 634, kInputLevelAt = 168, kCamCodecAt = 128;
// Channel block offsets shared by every kind.
constexpr std::size_t kChanFlags = 38;

// Writes into e the source and target formats that Bits and Rate, as e holds them, and tag give
// (the block duration is checked literally by the steps).
void expectFormats(Bytes& e, int kind, int tag) {
    // The kind's info gives the offsets of the source and target formats inside the record, and
    // these differ between kinds.
    const SoundDevKindInfo* k = GetSoundDevKindInfo(kind);
    // Only the low byte at kBits is read, the byte the steps assign with e[kBits].
    const int bits = e[kBits];
    DWORD rate;
    // memcpy reads the 32-bit rate from a byte offset without an unaligned pointer cast.
    std::memcpy(&rate, &e[kRate], 4);
    PcmFormat pcm;
    // The source format is always built for one channel, whatever ChannelCount holds. Its 20 bytes
    // are then copied over the old ones.
    MakePcmFormat(&pcm, 1, bits, rate);
    std::memcpy(&e[k->srcFormat], pcm.bytes, 20);
    TargetFormat target;
    // A null block-duration pointer leaves the duration alone, so each step that changes
    // compression writes the expected duration itself.
    MakeTargetFormat(bits, rate, tag, &target, nullptr);
    std::memcpy(&e[k->dstFormat], target.bytes, 84);
}

// An owned record.
struct Rec {
    // Create allocates a record of the given kind. Rec frees it in its destructor, so every test's
    // record lives exactly as long as its scope.
    explicit Rec(int kind) : p(SoundDevPar::Create(kind)) {}
    ~Rec() { SoundDevPar::Free(p); }
    // Copying is removed so that Free runs once per record.
    Rec(const Rec&) = delete;
    Rec& operator=(const Rec&) = delete;
    SoundDevPar* p;
};

// Makes the record's formats agree with its Bits, Rate and FormatTag, as discovery leaves them.
void consistentFormats(SoundDevPar* r) {
    PcmFormat pcm;
    MakePcmFormat(&pcm, 1, SoundDevPar::GetBits(r), SoundDevPar::GetRate(r));
    std::memcpy(SoundDevPar::GetSrcFormat(r), pcm.bytes, 20);
    TargetFormat target;
    // The current duration goes in through the pointer, and MakeTargetFormat may change it. The
    // result is stored back, so the record ends up as the page's own store would leave it.
    int ms = SoundDevPar::GetBlockMs(r);
    MakeTargetFormat(SoundDevPar::GetBits(r), SoundDevPar::GetRate(r), SoundDevPar::GetFormatTag(r), &target, &ms);
    std::memcpy(SoundDevPar::GetDstFormat(r), target.bytes, 84);
    SoundDevPar::SetBlockMs(r, ms);
}

// Gives every record the same name, caption, PCM tag and device number 3. Callers change
// afterwards only the fields their test looks at.
void setHead(SoundDevPar* r, DWORD cap, DWORD use, int bits, DWORD rate, int channels) {
    SoundDevPar::SetName(r, "dev");
    SoundDevPar::SetCaption(r, "Device");
    SoundDevPar::SetCapFlags(r, cap);
    SoundDevPar::SetUseFlags(r, use);
    SoundDevPar::SetBits(r, bits);
    SoundDevPar::SetRate(r, rate);
    SoundDevPar::SetFormatTag(r, WAVE_FORMAT_PCM);
    SoundDevPar::SetChannelCount(r, channels);
    SoundDevPar::SetDevNumber(r, 3);
}

// These rates become the combo items in this order. A record at 11025 therefore selects index 1,
// and one at 22050 selects index 2.
const DWORD kFourRates[] = {8000, 11025, 22050, 44100};

void setRates(SoundDevPar* r) { SoundDevPar::SetRates(r, kFourRates, 4); }

// One operator action and what it must change in the working copy.
struct Step {
    const char* what;
    // Performs the operator's action on the page's widgets.
    std::function<void()> act;
    // Edits the running expected image in place. It writes only the fields this step changes, on
    // top of what the earlier steps wrote.
    std::function<void(Bytes&)> expect;
};

// Uses strict comparisons on both axes, so controls whose edges merely touch do not count as
// overlapping.
bool overlap(const TControl* a, const TControl* b) {
    return a->Left() < b->BoundsRight() && b->Left() < a->BoundsRight() && a->Top() < b->BoundsBottom() &&
           b->Top() < a->BoundsBottom();
}

// Every shown caption fits: no two shown controls on one parent overlap (labels size themselves
// to their text), every one stays inside its parent, group titles and radio items fit their
// width.
void expectCaptionsFit(TWinControl* parent, const std::string& page) {
    // Only visible children are gathered, because hidden controls may sit anywhere without being
    // seen.
    std::vector<TControl*> shown;
    for (int k = 0; k < parent->ControlCount(); ++k)
        if (parent->Controls(k)->Visible()) shown.push_back(parent->Controls(k));
    for (std::size_t a = 0; a < shown.size(); ++a) {
        TControl* c = shown[a];
        // Names the page, the caption and the position in each failure, so a failure points at one
        // control.
        const std::string what = page + ": " + AnsiToUtf8(c->Caption()) + " at " + std::to_string(c->Left()) +
                                 "," + std::to_string(c->Top());
        // Each control must end inside its parent's width and height.
        EXPECT_LE(c->BoundsRight(), parent->Width()) << what;
        EXPECT_LE(c->BoundsBottom(), parent->Height()) << what;
        // Each pair is checked once, since the inner loop starts after the outer control.
        for (std::size_t b = a + 1; b < shown.size(); ++b)
            EXPECT_FALSE(overlap(c, shown[b])) << what << " overlaps " << AnsiToUtf8(shown[b]->Caption()) << " at "
                                               << shown[b]->Left() << "," << shown[b]->Top();
        if (dynamic_cast<TGroupBox*>(c)) {
            // A group box's caption text plus 12 pixels must not exceed the box's width.
            EXPECT_LE(TextWidth(*c->Font(), c->Caption()) + 12, c->Width()) << what;
        }
        if (dynamic_cast<TRadioButton*>(c)) {
            // A radio button's caption needs its text width plus 20 pixels inside the button's
            // width.
            EXPECT_LE(TextWidth(*c->Font(), c->Caption()) + 20, c->Width()) << what;
        }
        // Windowed children are checked in turn against their own bounds, and the page name is
        // kept for the messages.
        if (auto* w = dynamic_cast<TWinControl*>(c)) expectCaptionsFit(w, page);
    }
}

class PagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application must exist before the form is made. The form is then sized 761 by 400,
        // which holds a frame at left 8 and 737 wide.
        EnsureApplication();
        script::Reset();
        form = new TForm(nullptr);
        form->SetBounds(0, 0, 761, 400);
        // The apply and cancel pair starts with no parent. Each Fill moves its buttons onto the
        // page's frame.
        pair = std::make_unique<DrawButtonsDoBack>(nullptr, 0);
        // Both handlers only count their calls. runScript compares changes before and after each
        // step, and compares fills with the count taken at the fill.
        onChange = [this](TObject*) { ++changes; };
        onFill = [this](TObject*) { ++fills; };
    }
    void TearDown() override {
        // The pair lives on whichever frame showed it last; a frame frees it with the form.
        if (pair->apply && !pair->apply->Parent()) delete pair->apply;
        if (pair->cancel && !pair->cancel->Parent()) delete pair->cancel;
        delete form;
    }

    // Runs the steps: each must raise the change handler, and the store that follows must give
    // the expected bytes (the previous step's bytes with this step's fields).
    template <class StoreFn>
    void runScript(const SoundDevPar* filledFrom, StoreFn store, const std::vector<Step>& steps) {
        // The page stores into a separate working record of the same kind. That record is filled
        // from a raw copy of the shown record's bytes, so it starts equal and the filled record is
        // never written by the script.
        Rec work(SoundDevPar::GetKind(filledFrom));
        std::memcpy(SoundDevPar::Bytes(work.p), SoundDevPar::Bytes(filledFrom), SoundDevPar::GetRecordSize(work.p));
        Bytes expected = bytesOf(filledFrom);
        // A store before any edit must reproduce the filled bytes exactly. This catches a page
        // that rewrites a field it merely showed.
        store(work.p);
        EXPECT_EQ(bytesOf(work.p), expected) << "a store straight after the fill: "
                                             << firstDifference(bytesOf(work.p), expected);
        for (const Step& s : steps) {
            const int before = changes;
            s.act();
            // Each action must reach the change handler, even one whose value the page does not
            // store.
            EXPECT_GT(changes, before) << s.what << " raised no change";
            store(work.p);
            // Expectations accumulate. After the second step, expected holds both the first and
            // the second step's fields.
            s.expect(expected);
            EXPECT_EQ(bytesOf(work.p), expected) << s.what << ": " << firstDifference(bytesOf(work.p), expected);
        }
        // The fill-time handler may run only inside Fill; any later call shows up as a changed
        // count.
        EXPECT_EQ(fills, fillsAfterFill) << "the fill-time handler ran after the fill";
    }

    void fillDevice(DeviceParPage& page, SoundDevPar* r) {
        // The counter is cleared first, so any change raised during Fill is seen.
        changes = 0;
        page.Fill(r, pair.get(), onChange, onFill);
        EXPECT_EQ(changes, 0) << "the fill raised the change handler";
        // Records the fill-time handler's count at the end of the fill. runScript later requires
        // it to be unchanged.
        fillsAfterFill = fills;
        EXPECT_TRUE(page.Frame()->Visible());
        // After a device fill, the apply button sits on this frame at top 64, still hidden.
        EXPECT_EQ(pair->apply->Parent(), page.Frame());
        EXPECT_EQ(pair->apply->Top(), 64);
        EXPECT_FALSE(pair->apply->Visible());
    }

    // pairTop is where the cancel button must sit. The phone line page, whose frame is 113 high,
    // passes 80; the others use 64.
    void fillChannel(ChannelParPage& page, SoundDevPar* r, int i, int pairTop = 64) {
        changes = 0;
        page.Fill(r, i, pair.get(), onChange, onFill);
        EXPECT_EQ(changes, 0) << "the fill raised the change handler";
        fillsAfterFill = fills;
        EXPECT_TRUE(page.Frame()->Visible());
        // The frame's caption must come from MakeChanCaption for this record and channel.
        EXPECT_EQ(page.Frame()->Caption(), SoundDevPar::MakeChanCaption(r, i));
        EXPECT_EQ(pair->cancel->Parent(), page.Frame());
        EXPECT_EQ(pair->cancel->Top(), pairTop);
        EXPECT_FALSE(pair->cancel->Visible());
    }

    // Draws the form with the page shown (and the pair, to see that it fits) into the build folder.
    void savePng(const char* name) {
        // The pair is shown for the picture and the fit check, then hidden again, so later fill
        // checks still find it hidden.
        pair->Show();
        for (int k = 0; k < form->ControlCount(); ++k)
            if (auto* w = dynamic_cast<TWinControl*>(form->Controls(k)); w && w->Visible()) expectCaptionsFit(w, name);
        // PAGES_PNG_DIR comes from the build, and every picture is named page_<name>.png.
        const std::string path = std::string(PAGES_PNG_DIR) + "/page_" + name + ".png";
        EXPECT_TRUE(form->SaveToPng(path)) << path;
        pair->Hide();
    }

    TForm* form = nullptr;
    std::unique_ptr<DrawButtonsDoBack> pair;
    // changes counts change events and fills counts fill-time events. fillsAfterFill is the fills
    // count when the last fill ended.
    int changes = 0, fills = 0, fillsAfterFill = 0;
    TNotifyEvent onChange, onFill;
};

void expectBounds(const TControl* c, int l, int t, int w, int h, const char* what) {
    // On null, ASSERT_NE returns from this helper, so the bound checks that follow never
    // dereference a null control.
    ASSERT_NE(c, nullptr) << what;
    EXPECT_EQ(c->Left(), l) << what;
    EXPECT_EQ(c->Top(), t) << what;
    EXPECT_EQ(c->Width(), w) << what;
    EXPECT_EQ(c->Height(), h) << what;
}

void expectAt(const TControl* c, int l, int t, const char* what) {
    ASSERT_NE(c, nullptr) << what;
    EXPECT_EQ(c->Left(), l) << what;
    EXPECT_EQ(c->Top(), t) << what;
}

// ===================== factories =====================

TEST_F(PagesTest, FactoriesMakeThePageOfEachKind) {
    // Kinds 1 and 3 to 6 have device pages. Kind 2 has only a channel page, and kinds 0 and 7 fall
    // outside both factories and give null.
    EXPECT_NE(dynamic_cast<DrawCommonParSoundBlaster*>(MakeDevicePage(1, form).get()), nullptr);
    EXPECT_EQ(MakeDevicePage(2, form), nullptr);
    EXPECT_NE(dynamic_cast<DrawCommonParDalmentrix*>(MakeDevicePage(3, form).get()), nullptr);
    EXPECT_NE(dynamic_cast<DrawCommonParBt878*>(MakeDevicePage(4, form).get()), nullptr);
    EXPECT_NE(dynamic_cast<DrawCommonParTw6816*>(MakeDevicePage(5, form).get()), nullptr);
    EXPECT_NE(dynamic_cast<DrawCommonParIPCam*>(MakeDevicePage(6, form).get()), nullptr);
    EXPECT_EQ(MakeDevicePage(0, form), nullptr);
    EXPECT_EQ(MakeDevicePage(7, form), nullptr);
    EXPECT_NE(dynamic_cast<DrawChanParSB*>(MakeChannelPage(1, form).get()), nullptr);
    EXPECT_NE(dynamic_cast<DrawChanParWQ*>(MakeChannelPage(2, form).get()), nullptr);
    EXPECT_NE(dynamic_cast<DrawChanParDM*>(MakeChannelPage(3, form).get()), nullptr);
    EXPECT_NE(dynamic_cast<DrawChanParBT*>(MakeChannelPage(4, form).get()), nullptr);
    EXPECT_NE(dynamic_cast<DrawChanParTW*>(MakeChannelPage(5, form).get()), nullptr);
    EXPECT_NE(dynamic_cast<DrawChanParIPCam*>(MakeChannelPage(6, form).get()), nullptr);
    EXPECT_EQ(MakeChannelPage(0, form), nullptr);
    EXPECT_EQ(MakeChannelPage(7, form), nullptr);
    // Created hidden on the parent, at the tab's page place.
    for (int kind : {1, 3, 4, 5, 6}) {
        auto page = MakeDevicePage(kind, form);
        expectBounds(page->Frame(), 8, 248, kind == 3 ? 281 : 737, 97, "device frame");
        EXPECT_FALSE(page->Frame()->Visible());
        EXPECT_EQ(page->Frame()->Caption(), ab::text::kDeviceFrame);
        EXPECT_EQ(page->Frame()->Parent(), form);
    }
    for (int kind = 1; kind <= 6; ++kind) {
        auto page = MakeChannelPage(kind, form);
        // Channel frames share the place and width of the device frames. Kind 2's frame is 113
        // high, the others 97.
        expectBounds(page->Frame(), 8, 248, 737, kind == 2 ? 113 : 97, "channel frame");
        EXPECT_FALSE(page->Frame()->Visible());
        page->Hide();
    }
}

TEST_F(PagesTest, APageWithoutItsFrameDoesNothing) {
    // A single sound card record is reused for every kind. Since nothing may write to it, its
    // bytes must end as they began.
    Rec r(kKindSoundCard);
    setHead(r.p, 0, 0, 16, 8000, 2);
    const Bytes before = bytesOf(r.p);
    for (int kind : {1, 3, 4, 5, 6}) {
        // Makes the next component creation fail, so the page comes out without a frame. Fill,
        // Store and Hide must then leave the record and the pair untouched.
        libcreatecomp_test::FailNextCreations(1);
        auto page = MakeDevicePage(kind, form);
        EXPECT_EQ(page->Frame(), nullptr);
        page->Fill(r.p, pair.get(), onChange, onFill);
        page->Store(r.p);
        page->Hide();
    }
    for (int kind = 1; kind <= 6; ++kind) {
        libcreatecomp_test::FailNextCreations(1);
        auto page = MakeChannelPage(kind, form);
        EXPECT_EQ(page->Frame(), nullptr);
        page->Fill(r.p, 0, pair.get(), onChange, onFill);
        page->Store(r.p, 0);
        page->Hide();
    }
    EXPECT_EQ(bytesOf(r.p), before);
    // A fill without a record does nothing.
    auto page = MakeChannelPage(1, form);
    // With a null record the fill returns before showing the frame.
    page->Fill(nullptr, 0, pair.get(), onChange, onFill);
    EXPECT_FALSE(page->Frame()->Visible());
}

// ===================== device pages =====================

void makeSoundCard(SoundDevPar* r, DWORD cap, DWORD use) {
    // Every sound card made here can do full duplex, shows a device page and is enabled, whatever
    // the caller passes. It has 16 bits, 11025 Hz, 2 channels, input level 50 and 1000 ms blocks,
    // with formats that match.
    setHead(r, cap | CAP_FULL_DUPLEX | CAP_DEVICE_PAGE, use | USE_ENABLED, 16, 11025, 2);
    setRates(r);
    SoundDevPar::SetInputLevel(r, 50);
    SoundDevPar::SetBlockMs(r, 1000);
    consistentFormats(r);
}

TEST_F(PagesTest, SoundCardPageEditsEveryField) {
    DrawCommonParSoundBlaster page(form);
    Rec r(kKindSoundCard);
    makeSoundCard(r.p, CAP_MICROPHONE | CAP_LINE, USE_MICROPHONE);
    fillDevice(page, r.p);
    // Bits index 1 is 16, because the "bits 8" step chooses index 0.
    EXPECT_EQ(page.format.bits->ItemIndex(), 1);
    ASSERT_EQ(page.format.rate->Items()->Count(), 4);
    EXPECT_EQ(page.format.rate->Items()->Strings(3), "44100");
    EXPECT_EQ(page.format.rate->ItemIndex(), 1);
    EXPECT_EQ(page.format.compression->ItemIndex(), 0);
    EXPECT_EQ(page.level->GetValue(), 50);
    ASSERT_EQ(page.inputs->Items()->Count(), 2);
    // With both the microphone and line capabilities, the microphone is listed first.
    // USE_MICROPHONE therefore checks index 0.
    EXPECT_EQ(page.inputs->Items()->Strings(0), ab::text::kMicrophone);
    EXPECT_EQ(page.inputs->Items()->Strings(1), ab::text::kLineIn);
    EXPECT_EQ(page.inputs->ItemIndex(), 0);

    // The returned expectation rebuilds the formats from the Bits and Rate already in e. The bits
    // and rate steps therefore write their own field first and call it afterwards.
    auto formats = [](int tag, WORD ms) {
        return [=](Bytes& e) {
            put<WORD>(e, kFormatTag, WORD(tag));
            put<WORD>(e, kBlockMsAt, ms);
            expectFormats(e, kKindSoundCard, tag);
        };
    };
    // Traced: the bits step gives 8-bit 11025, and the rate step 8-bit 44100. Compression index 2
    // gives tag 17 with 1010 ms, index 1 tag 49 with 1000 ms, and index 0 tag 1 with 1000 ms. The
    // level goes from 50 to 51. Each radio click replaces the input bit, and USE_ENABLED stays.
    runScript(r.p, [&](SoundDevPar* w) { page.Store(w); },
              {
                  {"bits 8", [&] { page.format.bits->Choose(0); },
                   [&](Bytes& e) {
                       e[kBits] = 8;
                       formats(1, 1000)(e);
                   }},
                  {"rate 44100", [&] { page.format.rate->Choose(3); },
                   [&](Bytes& e) {
                       put<DWORD>(e, kRate, 44100);
                       formats(1, 1000)(e);
                   }},
                  {"IMA ADPCM", [&] { page.format.compression->Choose(2); }, formats(17, 1010)},
                  {"GSM", [&] { page.format.compression->Choose(1); }, formats(49, 1000)},
                  {"no compression", [&] { page.format.compression->Choose(0); }, formats(1, 1000)},
                  {"input level up", [&] { page.level->Button->ClickUp(); },
                   [](Bytes& e) { put<WORD>(e, kInputLevelAt, 51); }},
                  {"line input", [&] { page.inputs->Buttons(1)->Click(); },
                   [](Bytes& e) { put<DWORD>(e, kUseFlags, USE_ENABLED | USE_LINE); }},
                  {"microphone", [&] { page.inputs->Buttons(0)->Click(); },
                   [](Bytes& e) { put<DWORD>(e, kUseFlags, USE_ENABLED | USE_MICROPHONE); }},
              });
}

struct InputCase {
    const char* name;
    DWORD cap, use;
    // items is the number of input radio items shown, and checked is the index the fill checks,
    // with -1 meaning none.
    int items, checked;
    DWORD stored;  // UseFlags after a store without touching the group
};

// With no input capability, the group is empty and both use bits survive the store. With both
// capabilities and both bits, the line is checked and only its bit is kept. A single unchecked
// item's bit is added to the flags the record already had.
const InputCase kInputCases[] = {
    {"NoInputLinesKeepTheBits", 0, USE_MICROPHONE | USE_LINE, 0, -1, USE_MICROPHONE | USE_LINE},
    {"BothBitsShowTheLineAndStoreIt", CAP_MICROPHONE | CAP_LINE, USE_MICROPHONE | USE_LINE, 2, 1, USE_LINE},
    {"NothingCheckedStoresTheLine", CAP_MICROPHONE | CAP_LINE, 0, 2, -1, USE_LINE},
    {"OnlyAMicrophoneSetsItsBit", CAP_MICROPHONE, USE_LINE, 1, -1, USE_MICROPHONE | USE_LINE},
    {"OnlyALineInputSetsItsBit", CAP_LINE, USE_MICROPHONE, 1, -1, USE_MICROPHONE | USE_LINE},
    {"OnlyALineInputChecked", CAP_LINE, USE_LINE, 1, 0, USE_LINE},
};

// Reuses the fixture's form and pair for each input case.
class SoundCardInputs : public PagesTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(SoundCardInputs, ShowAndStore) {
    const InputCase& c = GetParam();
    DrawCommonParSoundBlaster page(form);
    Rec r(kKindSoundCard);
    makeSoundCard(r.p, c.cap, c.use);
    fillDevice(page, r.p);
    EXPECT_EQ(page.inputs->Items()->Count(), c.items);
    EXPECT_EQ(page.inputs->ItemIndex(), c.checked);
    page.Store(r.p);
    // USE_ENABLED comes from makeSoundCard in every case, so only the input bits vary.
    EXPECT_EQ(SoundDevPar::GetUseFlags(r.p), c.stored | USE_ENABLED);
}

// Each case is named by its name field in the test output.
INSTANTIATE_TEST_SUITE_P(Cases, SoundCardInputs, ::testing::ValuesIn(kInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PagesTest, RecorderPageStoresTheCompressionOfItsSourceFormat) {
    DrawCommonParDalmentrix page(form);
    Rec r(kKindVoiceRecorder);
    // The head's Bits and Rate are not the capture format: the source format is.
    setHead(r.p, CAP_DEVICE_PAGE, USE_ENABLED, 8, 44100, 12);
    SoundDevPar::SetBlockMs(r.p, 1000);
    PcmFormat pcm;
    MakePcmFormat(&pcm, 1, 16, 8000);
    std::memcpy(SoundDevPar::GetSrcFormat(r.p), pcm.bytes, 20);
    TargetFormat target;
    // The target starts uncompressed with tag 1, which the fill shows as compression index 0.
    MakeTargetFormat(16, 8000, 1, &target, nullptr);
    std::memcpy(SoundDevPar::GetDstFormat(r.p), target.bytes, 84);
    fillDevice(page, r.p);
    ASSERT_EQ(page.compression->Items()->Count(), 2);
    EXPECT_EQ(page.compression->ItemIndex(), 0);
    const SoundDevKindInfo* k = GetSoundDevKindInfo(kKindVoiceRecorder);
    // The expected target is always rebuilt from 16 and 8000, the source format's values, never
    // from the head's 8 and 44100.
    auto dst = [k](int tag, WORD ms) {
        return [=](Bytes& e) {
            put<WORD>(e, kFormatTag, WORD(tag));
            put<WORD>(e, kBlockMsAt, ms);
            TargetFormat t;
            MakeTargetFormat(16, 8000, tag, &t, nullptr);
            std::memcpy(&e[k->dstFormat], t.bytes, 84);
        };
    };
    runScript(r.p, [&](SoundDevPar* w) { page.Store(w); },
              {
                  {"IMA ADPCM", [&] { page.compression->Choose(1); }, dst(17, 1010)},
                  {"no compression", [&] { page.compression->Choose(0); }, dst(1, 1000)},
              });

    // The fill takes the choice from the target format, not from FormatTag.
    MakeTargetFormat(16, 8000, 17, &target, nullptr);
    // The record's FormatTag is still PCM, because runScript stored only into its copy. The index
    // 1 can therefore only come from tag 17 in the target format.
    std::memcpy(SoundDevPar::GetDstFormat(r.p), target.bytes, 84);
    fillDevice(page, r.p);
    EXPECT_EQ(page.compression->ItemIndex(), 1);
}

void makeBt878(SoundDevPar* r, DWORD use) {
    // A Bt878 board at 16 bits, 22050 Hz (rate index 2), one channel and input level 80. Callers
    // add board-specific use bits.
    setHead(r, CAP_DEVICE_PAGE, use | USE_ENABLED, 16, 22050, 1);
    setRates(r);
    SoundDevPar::SetInputLevel(r, 80);
    SoundDevPar::SetBlockMs(r, 1000);
    consistentFormats(r);
}

TEST_F(PagesTest, Bt878PageEditsEveryField) {
    DrawCommonParBt878 page(form);
    Rec r(kKindBt878);
    makeBt878(r.p, 0);
    fillDevice(page, r.p);
    EXPECT_TRUE(page.extraGain->Visible());
    EXPECT_TRUE(page.format.bits->Enabled());
    EXPECT_FALSE(page.extraGain->Checked());
    EXPECT_EQ(page.format.rate->ItemIndex(), 2);
    EXPECT_EQ(page.level->GetValue(), 80);
    // The bits and rate steps keep tag 1 and rebuild the formats. IMA ADPCM writes tag 17 with
    // 1010 ms, the level goes from 80 to 79, and the extra gain box adds USE_BT_EXTRA_GAIN next to
    // USE_ENABLED.
    runScript(r.p, [&](SoundDevPar* w) { page.Store(w); },
              {
                  {"bits 8", [&] { page.format.bits->Choose(0); },
                   [](Bytes& e) {
                       e[kBits] = 8;
                       expectFormats(e, kKindBt878, 1);
                   }},
                  {"rate 8000", [&] { page.format.rate->Choose(0); },
                   [](Bytes& e) {
                       put<DWORD>(e, kRate, 8000);
                       expectFormats(e, kKindBt878, 1);
                   }},
                  {"IMA ADPCM", [&] { page.format.compression->Choose(2); },
                   [](Bytes& e) {
                       put<WORD>(e, kFormatTag, 17);
                       put<WORD>(e, kBlockMsAt, 1010);
                       expectFormats(e, kKindBt878, 17);
                   }},
                  {"input level down", [&] { page.level->Button->ClickDown(); },
                   [](Bytes& e) { put<WORD>(e, kInputLevelAt, 79); }},
                  {"extra gain", [&] { page.extraGain->Click(); },
                   [](Bytes& e) { put<DWORD>(e, kUseFlags, USE_ENABLED | USE_BT_EXTRA_GAIN); }},
              });
}

TEST_F(PagesTest, ExpressBt878HasNoExtraGainAndFixedBits) {
    DrawCommonParBt878 page(form);
    Rec r(kKindBt878);
    makeBt878(r.p, USE_BT_EXPRESS | USE_BT_EXTRA_GAIN);
    fillDevice(page, r.p);
    // On an express board the extra gain box and its label are hidden and the bits choice is
    // disabled. The box still holds the record's bit.
    EXPECT_FALSE(page.extraGain->Visible());
    EXPECT_FALSE(page.extraGainLabel->Visible());
    EXPECT_FALSE(page.format.bits->Enabled());
    EXPECT_TRUE(page.extraGain->Checked());
    const Bytes before = bytesOf(r.p);
    page.Store(r.p);  // bit 32 as the hidden box holds it
    // A store with nothing touched leaves every byte as it was, including the extra gain bit.
    EXPECT_EQ(bytesOf(r.p), before);
    // The next ordinary board shows both again.
    Rec plain(kKindBt878);
    makeBt878(plain.p, 0);
    // Filling an ordinary board afterwards has to undo the hiding and disabling, so the page keeps
    // no express state across fills.
    fillDevice(page, plain.p);
    EXPECT_TRUE(page.extraGain->Visible());
    EXPECT_TRUE(page.extraGainLabel->Visible());
    EXPECT_TRUE(page.format.bits->Enabled());
}

TEST_F(PagesTest, Tw6816PageEditsTheFormat) {
    DrawCommonParTw6816 page(form);
    Rec r(kKindTw6816);
    // Four channels at 16 bits and 8000 Hz. The GSM tag makes the fill select compression index 1.
    setHead(r.p, CAP_DEVICE_PAGE, USE_ENABLED, 16, 8000, 4);
    setRates(r.p);
    SoundDevPar::SetFormatTag(r.p, WAVE_FORMAT_GSM610);
    SoundDevPar::SetBlockMs(r.p, 1000);
    consistentFormats(r.p);
    fillDevice(page, r.p);
    EXPECT_EQ(page.format.compression->ItemIndex(), 1);
    // While GSM stays chosen, the rate and bits steps rebuild both formats with tag 49 and leave
    // the block duration at 1000 ms. IMA ADPCM then gives 1010 ms, and going back to uncompressed
    // gives 1000 ms again.
    runScript(r.p, [&](SoundDevPar* w) { page.Store(w); },
              {
                  {"rate 11025", [&] { page.format.rate->Choose(1); },
                   [](Bytes& e) {
                       put<DWORD>(e, kRate, 11025);
                       expectFormats(e, kKindTw6816, 49);
                   }},
                  {"bits 8", [&] { page.format.bits->Choose(0); },
                   [](Bytes& e) {
                       e[kBits] = 8;
                       expectFormats(e, kKindTw6816, 49);
                   }},
                  {"IMA ADPCM", [&] { page.format.compression->Choose(2); },
                   [](Bytes& e) {
                       put<WORD>(e, kFormatTag, 17);
                       put<WORD>(e, kBlockMsAt, 1010);
                       expectFormats(e, kKindTw6816, 17);
                   }},
                  {"no compression", [&] { page.format.compression->Choose(0); },
                   [](Bytes& e) {
                       put<WORD>(e, kFormatTag, 1);
                       put<WORD>(e, kBlockMsAt, 1000);
                       expectFormats(e, kKindTw6816, 1);
                   }},
              });
}

TEST_F(PagesTest, AFieldWithoutAChoiceStaysAsItIs) {
    // A rate outside the record's list and an unknown format tag select nothing; the store keeps
    // both and builds the formats from them.
    DrawCommonParTw6816 page(form);
    Rec r(kKindTw6816);
    // 12345 is not one of the four listed rates, so the rate combo selects nothing.
    setHead(r.p, CAP_DEVICE_PAGE, USE_ENABLED, 16, 12345, 4);
    setRates(r.p);
    // A tag the compression list does not hold, so that combo selects nothing either.
    SoundDevPar::SetFormatTag(r.p, 85);
    SoundDevPar::SetBlockMs(r.p, 1000);
    consistentFormats(r.p);
    fillDevice(page, r.p);
    EXPECT_EQ(page.format.rate->ItemIndex(), -1);
    EXPECT_EQ(page.format.compression->ItemIndex(), -1);
    const Bytes before = bytesOf(r.p);
    page.Store(r.p);
    // The store keeps both unselected fields, and the formats it rebuilds from them match those
    // consistentFormats wrote.
    EXPECT_EQ(bytesOf(r.p), before);
}

TEST_F(PagesTest, RefillShowsTheRatesOfTheNewRecord) {
    DrawCommonParSoundBlaster page(form);
    Rec first(kKindSoundCard), second(kKindSoundCard);
    makeSoundCard(first.p, CAP_MICROPHONE | CAP_LINE, USE_MICROPHONE);
    makeSoundCard(second.p, CAP_LINE, USE_LINE);
    const DWORD two[] = {16000, 48000};
    // The second record offers only 16000 and 48000 and sits at 48000 (index 1). Its only input
    // capability is line, with the line bit set.
    SoundDevPar::SetRates(second.p, two, 2);
    SoundDevPar::SetRate(second.p, 48000);
    consistentFormats(second.p);
    fillDevice(page, first.p);
    // The refill must replace the rate and input lists, not add to those of the first record.
    fillDevice(page, second.p);
    ASSERT_EQ(page.format.rate->Items()->Count(), 2);
    EXPECT_EQ(page.format.rate->ItemIndex(), 1);
    EXPECT_EQ(page.inputs->Items()->Count(), 1);
    EXPECT_EQ(page.inputs->ItemIndex(), 0);
    page.format.rate->Choose(0);
    // Index 0 of the new list is 16000, and that is what the store writes.
    page.Store(second.p);
    EXPECT_EQ(SoundDevPar::GetRate(second.p), 16000u);
}

// ---- the camera ----

CamFormatEntry camEntry(LONG codec, std::vector<DWORD> rates, std::vector<WORD> bits, std::vector<DWORD> bitRates) {
    // Value-initialised, so array slots past the copied values stay zero.
    CamFormatEntry e{};
    e.Codec = codec;
    // Each count is taken from the full vector. Only the first 4 rates, 4 depths and 6 bit rates
    // fit the arrays and are copied.
    e.RateCount = LONG(rates.size());
    for (std::size_t k = 0; k < rates.size() && k < 4; ++k) e.Rates[k] = rates[k];
    e.BitsCount = LONG(bits.size());
    for (std::size_t k = 0; k < bits.size() && k < 4; ++k) e.Bits[k] = bits[k];
    e.BitRateCount = DWORD(bitRates.size());
    for (std::size_t k = 0; k < bitRates.size() && k < 6; ++k) e.BitRates[k] = bitRates[k];
    return e;
}

void makeCamera(SoundDevPar* r, const std::vector<CamFormatEntry>& formats, int codec, DWORD rate, int bits,
                DWORD extra) {
    // The head is 16-bit 8000 Hz with one channel. The camera's own codec, rate, depth and extra
    // value sit in the camera part.
    setHead(r, CAP_DEVICE_PAGE, USE_ENABLED, 16, 8000, 1);
    SoundDevPar::SetCamCodec(r, codec);
    SoundDevPar::SetCamRate(r, rate);
    SoundDevPar::SetCamBits(r, bits);
    SoundDevPar::SetCamExtra(r, extra);
    CamSoundPar* cam = SoundDevPar::GetCamSoundPar(r);
    cam->FormatCount = LONG(formats.size());
    // FormatCount keeps the caller's size, while at most kCamFormatEntries entries are copied.
    for (std::size_t k = 0; k < formats.size() && k < kCamFormatEntries; ++k) cam->Formats[k] = formats[k];
    SoundDevPar::SetBlockMs(r, 1000);
    consistentFormats(r);
}

// Three formats: PCM with two rates and two depths and no bit rates; ADPCM with one rate, one
// depth and two bit rates; G.711 a-law with one of each.
void makeThreeFormatCamera(SoundDevPar* r) {
    // Codec 5 is the second entry, so the fill selects codec index 1. Extra 40000 equals that
    // entry's second bit rate.
    makeCamera(r,
               {camEntry(1, {8000, 16000}, {8, 16}, {}), camEntry(5, {8000}, {16}, {32768, 40000}),
                camEntry(20, {8000}, {16}, {65536})},
               5, 8000, 16, 40000);
}

TEST_F(PagesTest, CameraPageLaysItselfOutAndStoresByCodec) {
    DrawCommonParIPCam page(form);
    Rec r(kKindIpCamera);
    makeThreeFormatCamera(r.p);
    fillDevice(page, r.p);
    // ADPCM: codec combo, bit-rate combo, one rate and one depth in disabled edits.
    ASSERT_EQ(page.codec.combo->Items()->Count(), 3);
    EXPECT_EQ(page.codec.combo->Items()->Strings(0), "PCM");
    // The camera's codec 5 is the second entry, giving index 1.
    EXPECT_EQ(page.codec.combo->ItemIndex(), 1);
    EXPECT_TRUE(page.codec.combo->Visible());
    EXPECT_FALSE(page.codec.edit->Visible());
    expectAt(page.codec.combo, 8, 32, "codec");
    expectAt(page.codec.label, 8, 16, "codec label");
    ASSERT_EQ(page.bitRate.combo->Items()->Count(), 2);
    EXPECT_EQ(page.bitRate.combo->Items()->Strings(0), "32");
    // Bit rates are shown divided by 1024. 32768 gives a whole 32, and 40000 gives 39.0625, shown
    // with one decimal as 39.1.
    EXPECT_EQ(page.bitRate.combo->Items()->Strings(1), "39.1");
    EXPECT_EQ(page.bitRate.combo->ItemIndex(), 1);
    // Each column's left edge is the previous left plus the larger of a minimum width and the
    // previous label's width, plus 4. The minimums are 100 for codec, 60 for bit rate, 73 for rate
    // and 100 for bits.
    const int bitRateX = 8 + std::max(100, page.codec.label->Width()) + 4;
    expectAt(page.bitRate.combo, bitRateX, 32, "bit rate");
    expectAt(page.bitRate.label, bitRateX, 16, "bit rate label");
    const int rateX = bitRateX + std::max(60, page.bitRate.label->Width()) + 4;
    // The ADPCM entry lists a single rate, so it is shown in a disabled edit and the rate combo is
    // hidden.
    EXPECT_TRUE(page.rate.edit->Visible());
    EXPECT_FALSE(page.rate.edit->Enabled());
    EXPECT_FALSE(page.rate.combo->Visible());
    EXPECT_EQ(page.rate.edit->Text(), "8000");
    expectAt(page.rate.edit, rateX, 32, "rate");
    const int bitsX = rateX + std::max(73, page.rate.label->Width()) + 4;
    EXPECT_EQ(page.bits.edit->Text(), "16");
    expectAt(page.bits.edit, bitsX, 32, "bits");
    expectAt(page.compression, bitsX + std::max(100, page.bits.label->Width()) + 4, 32, "compression");
    EXPECT_EQ(page.compression->ItemIndex(), 0);

    const auto formatsOf = [](Bytes& e, WORD tag) { expectFormats(e, kKindIpCamera, tag); };
    // Choosing PCM writes only the camera codec, 1. PCM lists two rates, so the rate combo is live
    // for the 16000 step. Choosing G.711 a-law writes codec 20 and resets Rate to 8000 and Bits to
    // 16, the entry's single values. IMA ADPCM writes 1010 ms at the camera's block offset. Going
    // back to ADPCM writes only its codec, since 8000 and 16 already match it.
    runScript(r.p, [&](SoundDevPar* w) { page.Store(w); },
              {
                  {"codec PCM", [&] { page.codec.combo->Choose(0); },
                   [&](Bytes& e) { put<WORD>(e, kCamCodecAt, 1); }},
                  {"rate 16000", [&] { page.rate.combo->Choose(1); },
                   [&](Bytes& e) {
                       put<DWORD>(e, kRate, 16000);
                       formatsOf(e, 1);
                   }},
                  {"bits 8", [&] { page.bits.combo->Choose(0); },
                   [&](Bytes& e) {
                       e[kBits] = 8;
                       formatsOf(e, 1);
                   }},
                  {"codec G.711 a-law", [&] { page.codec.combo->Choose(2); },
                   [&](Bytes& e) {
                       put<WORD>(e, kCamCodecAt, 20);
                       put<DWORD>(e, kRate, 8000);
                       e[kBits] = 16;
                       formatsOf(e, 1);
                   }},
                  {"IMA ADPCM", [&] { page.compression->Choose(2); },
                   [&](Bytes& e) {
                       put<WORD>(e, kFormatTag, 17);
                       put<WORD>(e, kCamBlockMsAt, 1010);
                       formatsOf(e, 17);
                   }},
                  {"codec ADPCM", [&] { page.codec.combo->Choose(1); },
                   [&](Bytes& e) { put<WORD>(e, kCamCodecAt, 5); }},
                  {"bit rate (not stored)", [&] { page.bitRate.combo->Choose(0); }, [](Bytes&) {}},
              });
}

TEST_F(PagesTest, CameraFormatWithoutBitRatesMovesTheRateLeft) {
    DrawCommonParIPCam page(form);
    Rec r(kKindIpCamera);
    makeThreeFormatCamera(r.p);
    fillDevice(page, r.p);
    const int bitRateX = page.bitRate.combo->Left();
    // The codec choice must raise exactly one change, even though it re-lays the page out.
    page.codec.combo->Choose(0);  // PCM lists no bit rates
    EXPECT_EQ(changes, 1);
    // PCM has no bit rates, so the bit-rate combo, edit and label all disappear.
    EXPECT_FALSE(page.bitRate.combo->Visible());
    EXPECT_FALSE(page.bitRate.edit->Visible());
    EXPECT_FALSE(page.bitRate.label->Visible());
    EXPECT_TRUE(page.rate.combo->Visible());
    EXPECT_FALSE(page.rate.edit->Visible());
    // The rate column moves left into the place the bit-rate column held.
    expectAt(page.rate.combo, bitRateX, 32, "rate in the bit rate's place");
    expectAt(page.rate.label, bitRateX, 16, "rate label");
    ASSERT_EQ(page.rate.combo->Items()->Count(), 2);
    EXPECT_EQ(page.rate.combo->ItemIndex(), 0);  // the camera's CamRate, 8000
    EXPECT_EQ(page.bits.combo->ItemIndex(), 1);  // CamBits 16
    // The re-layout kept the codec list and its choice.
    EXPECT_EQ(page.codec.combo->Items()->Count(), 3);
    EXPECT_EQ(page.codec.combo->ItemIndex(), 0);
}

TEST_F(PagesTest, SingleFormatCameraStoresNoCodecRateOrBits) {
    DrawCommonParIPCam page(form);
    Rec r(kKindIpCamera);
    // The only entry is PCM with two rates and two depths. CamRate 16000 and CamBits 8 differ from
    // the head's Rate, which is set to 11025 after this.
    makeCamera(r.p, {camEntry(1, {8000, 16000}, {8, 16}, {})}, 0, 16000, 8, 0);
    SoundDevPar::SetRate(r.p, 11025);
    consistentFormats(r.p);
    fillDevice(page, r.p);
    // With one format the codec is shown in a disabled edit and the combo is hidden.
    EXPECT_FALSE(page.codec.combo->Visible());
    EXPECT_TRUE(page.codec.edit->Visible());
    EXPECT_FALSE(page.codec.edit->Enabled());
    EXPECT_EQ(page.codec.edit->Text(), "PCM");
    EXPECT_EQ(page.rate.combo->ItemIndex(), 1);  // CamRate
    EXPECT_EQ(page.bits.combo->ItemIndex(), 0);  // CamBits
    // Both choices raise a change, yet the expectations are empty. A single-format camera's store
    // leaves Rate and Bits as they were.
    runScript(r.p, [&](SoundDevPar* w) { page.Store(w); },
              {
                  {"rate 8000 (not stored)", [&] { page.rate.combo->Choose(0); }, [](Bytes&) {}},
                  {"bits 16 (not stored)", [&] { page.bits.combo->Choose(1); }, [](Bytes&) {}},
              });
}

TEST_F(PagesTest, CameraListsAreBoundedByTheRecord) {
    DrawCommonParIPCam page(form);
    Rec r(kKindIpCamera);
    // Built with four rates, no depths and six bit rates. The counts are then corrupted: 1000
    // rates, -3 depths and the largest bit-rate count.
    CamFormatEntry wild = camEntry(1, {8000, 11025, 16000, 22050}, {}, {1024, 2048, 3072, 4096, 5120, 6144});
    wild.RateCount = 1000;
    wild.BitsCount = -3;
    wild.BitRateCount = 0xFFFFFFFF;
    makeCamera(r.p, {wild, wild, wild, wild, wild}, 1, 22050, 16, 0);
    // FormatCount far beyond the array. The codec list is cut to kCamFormatEntries.
    SoundDevPar::GetCamSoundPar(r.p)->FormatCount = 99;
    fillDevice(page, r.p);
    EXPECT_EQ(page.codec.combo->Items()->Count(), kCamFormatEntries);
    // The rate list is cut to the array's four slots. CamRate 22050 is the fourth, index 3.
    EXPECT_EQ(page.rate.combo->Items()->Count(), 4);
    EXPECT_EQ(page.rate.combo->ItemIndex(), 3);
    EXPECT_EQ(page.bitRate.combo->Items()->Count(), 6);
    // The sixth bit rate, 6144, is shown as 6144 / 1024 = 6.
    EXPECT_EQ(page.bitRate.combo->Items()->Strings(5), "6");
    // A negative depth count gives no depth list, so the bits column is hidden.
    EXPECT_FALSE(page.bits.combo->Visible());
    EXPECT_FALSE(page.bits.edit->Visible());
    // PCM without a bit-depth list keeps Bits; the rate comes from the bounded list.
    page.codec.combo->Choose(4);
    page.rate.combo->Choose(1);
    page.Store(r.p);
    EXPECT_EQ(SoundDevPar::GetRate(r.p), 11025u);
    EXPECT_EQ(SoundDevPar::GetBits(r.p), 16);
}

// ===================== channel pages =====================

// Where a kind keeps a channel's fields.
struct ChanLayout {
    int kind;
    int channel;
    // Byte offsets of the threshold and the gain, counted from the start of the channel's block.
    std::size_t threshold, gain;
    bool wideThreshold;  // the sound card keeps its threshold as 16 bits
    // The hardware gain's float offset, also counted from the block start, for the two kinds that
    // have one.
    std::size_t hwGain;  // 0: none
};

// Block i starts at firstChan plus i times chanSize. Channel 2 of a Tw6816, for example, starts
// two block sizes past firstChan.
std::size_t blockAt(const SoundDevPar* r, int i) {
    const SoundDevKindInfo* k = GetSoundDevKindInfo(SoundDevPar::GetKind(r));
    return k->firstChan + std::size_t(i) * k->chanSize;
}

void setChannel(SoundDevPar* r, int i) {
    // Every channel made here is called "Gate", is enabled, and has number 7, gain 1.5 and
    // threshold 40. Only Tw6816 and cameras also get a hardware gain of 1.0.
    SoundDevPar::SetChanName(r, i, "Gate");
    SoundDevPar::SetChanIndex(r, i, i);
    SoundDevPar::SetChanNumber(r, i, 7);
    SoundDevPar::SetChanEnabled(r, i, 1);
    SoundDevPar::SetChanGain(r, i, 1.5f);
    SoundDevPar::SetChanThreshold(r, i, 40);
    if (SoundDevPar::GetKind(r) == kKindTw6816 || SoundDevPar::GetKind(r) == kKindIpCamera)
        SoundDevPar::SetChanHwGain(r, i, 1.0f);
}

// The steps every page with the common widgets takes on channel i.
std::vector<Step> commonSteps(CommonChanPage& page, const SoundDevPar* r, const ChanLayout& l) {
    // The block offset and the starting flags are taken once, before any step. The expectation
    // lambdas copy them, so they never read the record again.
    const std::size_t b = blockAt(r, l.channel);
    const WORD flags = WORD(SoundDevPar::GetChanFlags(r, l.channel));
    // Traced: unticking enabled clears CHAN_ENABLED. Typing "Hall 3" writes seven bytes including
    // the terminator, and emptying the name changes only its first byte. One gain click goes from
    // 1.5 to 1.6 and one threshold click from 40 to 39. The gain and alarm boxes add their flags
    // to the cleared ones.
    return {
        {"enabled box", [&page] { page.name->enabled->Click(); },
         [=](Bytes& e) { put<WORD>(e, b + kChanFlags, WORD(flags & ~CHAN_ENABLED)); }},
        {"name typed", [&page] { page.name->name->SetText("Hall 3"); },
         [=](Bytes& e) { std::memcpy(&e[b], "Hall 3", 7); }},
        {"name emptied", [&page] { page.name->name->SetText(""); }, [=](Bytes& e) { e[b] = 0; }},
        {"name typed again", [&page] { page.name->name->SetText("Hall 3"); },
         [=](Bytes& e) { e[b] = 'H'; }},
        {"gain box", [&page] { page.gain->on->Click(); },
         [=](Bytes& e) { put<WORD>(e, b + kChanFlags, WORD((flags & ~CHAN_ENABLED) | CHAN_GAIN)); }},
        {"gain up", [&page] { page.gain->spin->upDown->ClickArrow(true); },
         [=](Bytes& e) { put<float>(e, b + l.gain, static_cast<float>(160 * 0.01)); }},
        {"alarm box", [&page] { page.alarm->on->Click(); },
         [=](Bytes& e) { put<WORD>(e, b + kChanFlags, WORD((flags & ~CHAN_ENABLED) | CHAN_GAIN | CHAN_ALARM)); }},
        {"threshold down", [&page] { page.alarm->spin->Button->ClickDown(); },
         [=](Bytes& e) {
             // The sound card keeps the threshold as a 16-bit field and the other kinds as one
             // byte.
             if (l.wideThreshold) put<WORD>(e, b + l.threshold, 39);
             else e[b + l.threshold] = 39;
         }},
    };
}

// Each kind edits a different channel index, so a store that writes the wrong block fails the byte
// comparison.
const ChanLayout kSoundCardChan{kKindSoundCard, 1, 46, 48, true, 0};
const ChanLayout kRecorderChan{kKindVoiceRecorder, 1, 42, 44, false, 0};
const ChanLayout kBt878Chan{kKindBt878, 0, 46, 48, false, 0};
const ChanLayout kTw6816Chan{kKindTw6816, 2, 44, 52, false, 48};
const ChanLayout kCameraChan{kKindIpCamera, 1, 42, 48, false, 44};

void makeChannelRecord(SoundDevPar* r, const ChanLayout& l) {
    // The channel count is the kind's maximum, so the channel under test lies inside the record.
    // No capability is set except the camera's microphone, which is given below.
    setHead(r, 0, USE_ENABLED, 16, 8000, SoundDevPar::GetMaxChannels(r));
    if (l.kind == kKindIpCamera) {
        SoundDevPar::SetCapFlags(r, CAP_MICROPHONE);
        CamSoundPar* cam = SoundDevPar::GetCamSoundPar(r);
        // The camera's gain limits of 0.5 to 3.0 in steps of 0.5 become the hardware gain spin's
        // range and step.
        cam->GainMin = 0.5f;
        cam->GainMax = 3.0f;
        cam->GainStep = 0.5f;
    }
    setChannel(r, l.channel);
}

struct CommonPageCase {
    const char* name;
    ChanLayout layout;
    // Left edges of the gain and alarm frames, which differ between kinds.
    int gainLeft, alarmLeft;
};

const CommonPageCase kCommonPages[] = {
    {"SoundCard", kSoundCardChan, 248, 408}, {"Recorder", kRecorderChan, 272, 432},
    {"Bt878", kBt878Chan, 248, 408},         {"Tw6816", kTw6816Chan, 338, 501},
    {"Camera", kCameraChan, 338, 501},
};

// Prints each case by its name in gtest messages.
void PrintTo(const CommonPageCase& c, std::ostream* os) { *os << c.name; }

class CommonChannelPages : public PagesTest, public ::testing::WithParamInterface<CommonPageCase> {};

TEST_P(CommonChannelPages, EditEveryFieldOfTheirChannel) {
    const CommonPageCase& c = GetParam();
    const ChanLayout& l = c.layout;
    auto base = MakeChannelPage(l.kind, form);
    // The reference cast throws std::bad_cast if a factory page lacks the common widgets.
    auto& page = dynamic_cast<CommonChanPage&>(*base);
    Rec r(l.kind);
    makeChannelRecord(r.p, l);
    fillChannel(page, r.p, l.channel);
    EXPECT_TRUE(page.name->enabled->Checked());
    EXPECT_EQ(page.name->name->Text(), "Gate");
    EXPECT_FALSE(page.gain->on->Checked());
    EXPECT_EQ(page.gain->spin->edit->Text(), "1.5");
    EXPECT_FALSE(page.alarm->on->Checked());
    EXPECT_EQ(page.alarm->spin->GetValue(), 40);
    // The widgets at their places.
    expectAt(page.name->onLabel, 8, 16, "name on label");
    expectBounds(page.name->enabled, 16, 32, 17, 17, "enabled box");
    expectAt(page.name->nameLabel, 48, 16, "name label");
    expectBounds(page.name->name, 48, 32, 193, 21, "name edit");
    expectBounds(page.gain->frame, c.gainLeft, 8, 153, 57, "gain frame");
    expectBounds(page.gain->on, 8, 30, 17, 17, "gain box");
    expectAt(page.gain->factorLabel, 39, 15, "factor label");
    expectBounds(page.gain->spin->edit, 40, 30, 81, 21, "gain spin");
    expectBounds(page.alarm->frame, c.alarmLeft, 8, 121, 57, "alarm frame");
    expectAt(page.alarm->thresholdLabel, 47, 15, "threshold label");
    expectAt(page.alarm->spin, 48, 30, "threshold spin");
    EXPECT_EQ(page.alarm->spin->Width(), 57);  // its height is at least the font's

    std::vector<Step> steps = commonSteps(page, r.p, l);
    if (l.hwGain) {
        // The hardware gain spin belongs to the concrete Tw6816 or camera page, so the page is
        // cast to that class.
        RealSpinEdit* hw = l.kind == kKindTw6816 ? dynamic_cast<DrawChanParTW&>(page).hwGain
                                                 : dynamic_cast<DrawChanParIPCam&>(page).hwGain;
        ASSERT_NE(hw, nullptr);
        expectBounds(hw->edit, 248, 32, 53, 21, "electronic gain");
        EXPECT_EQ(hw->edit->Text(), "1.0");
        const std::size_t at = blockAt(r.p, l.channel) + l.hwGain;
        steps.push_back({"electronic gain up", [hw] { hw->upDown->ClickArrow(true); },
                         [=](Bytes& e) {
                             // From 1.0, one click up gives 1.2 on a spin with step 20
                             // (hundredths). Otherwise it gives 1.5, the camera's 0.5 step.
                             put<float>(e, at, static_cast<float>(hw->step100 == 20 ? 120 * 0.01 : 150 * 0.01));
                         }});
    }
    // Stores into the same channel the page was filled from.
    runScript(r.p, [&](SoundDevPar* w) { page.Store(w, l.channel); }, steps);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommonChannelPages, ::testing::ValuesIn(kCommonPages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PagesTest, Tw6816ElectronicGainStopsInsideItsRange) {
    DrawChanParTW page(form);
    Rec r(kKindTw6816);
    makeChannelRecord(r.p, kTw6816Chan);
    // Starts at 2.2 on channel 2.
    SoundDevPar::SetChanHwGain(r.p, 2, 2.2f);
    fillChannel(page, r.p, 2);
    for (int k = 0; k < 5; ++k) page.hwGain->upDown->ClickArrow(true);
    page.Store(r.p, 2);
    // The first click goes to 2.4 and the four after it stay there, so 2.4 is the top.
    EXPECT_FLOAT_EQ(SoundDevPar::GetChanHwGain(r.p, 2), 2.4f);
    for (int k = 0; k < 20; ++k) page.hwGain->upDown->ClickArrow(false);
    page.Store(r.p, 2);
    // Twenty clicks down stop at 0.4, the bottom of the range.
    EXPECT_FLOAT_EQ(SoundDevPar::GetChanHwGain(r.p, 2), 0.4f);
}

TEST_F(PagesTest, CameraGainSpinComesWithTheFirstAdjustableCameraAndWritesOnlyForSuch) {
    DrawChanParIPCam page(form);
    Rec fixed(kKindIpCamera);
    makeChannelRecord(fixed.p, kCameraChan);
    // With no capability flags, the camera's gain is not adjustable and the page makes no hardware
    // gain spin.
    SoundDevPar::SetCapFlags(fixed.p, 0);
    fillChannel(page, fixed.p, 1);
    EXPECT_EQ(page.hwGain, nullptr);

    Rec adjustable(kKindIpCamera);
    makeChannelRecord(adjustable.p, kCameraChan);
    SoundDevPar::SetChanHwGain(adjustable.p, 1, 2.0f);
    fillChannel(page, adjustable.p, 1);
    ASSERT_NE(page.hwGain, nullptr);
    // The spin's range and step come from GainMax 3.0 and GainStep 0.5, in hundredths.
    EXPECT_EQ(page.hwGain->max100, 300);
    EXPECT_EQ(page.hwGain->step100, 50);
    EXPECT_EQ(page.hwGain->edit->Text(), "2.0");
    expectAt(page.hwGainLabel, 248, 16, "electronic gain label");
    page.hwGain->upDown->ClickArrow(true);
    page.hwGain->upDown->ClickArrow(true);
    // 2.0 plus two steps of 0.5 reaches 3.0, the maximum.
    EXPECT_EQ(page.hwGain->edit->Text(), "3.0");

    // A camera without adjustable gain keeps the spin as it was, and its HwGain as it is stored.
    SoundDevPar::SetChanHwGain(fixed.p, 1, 1.0f);
    // Refilling from the fixed camera leaves the spin made earlier untouched, still at 3.0,
    // instead of loading its 1.0.
    fillChannel(page, fixed.p, 1);
    EXPECT_EQ(page.hwGain->edit->Text(), "3.0");
    EXPECT_EQ(page.hwGain->max100, 300);
    const Bytes before = bytesOf(fixed.p);
    const int seen = changes;
    page.hwGain->upDown->ClickArrow(false);
    EXPECT_GT(changes, seen);
    page.Store(fixed.p, 1);
    // A click on that spin raises a change, yet the store writes no HwGain for a camera without
    // adjustable gain. The record stays byte for byte the same.
    EXPECT_EQ(bytesOf(fixed.p), before) << firstDifference(bytesOf(fixed.p), before);
}

TEST_F(PagesTest, ThresholdAboveTheRangeShowsThePreviousValue) {
    DrawChanParSB page(form);
    Rec r(kKindSoundCard);
    makeChannelRecord(r.p, kSoundCardChan);
    SoundDevPar::SetChanThreshold(r.p, 1, 150);
    fillChannel(page, r.p, 1);
    // With 150 stored, above the 0 to 100 range, the spin shows 100.
    EXPECT_EQ(page.alarm->spin->Text(), "100");
}

TEST_F(PagesTest, DisabledChannelCaptionHasNoNumber) {
    DrawChanParSB page(form);
    Rec r(kKindSoundCard);
    makeChannelRecord(r.p, kSoundCardChan);
    // A disabled channel makes MakeChanCaption leave out the channel number. fillChannel already
    // compares the caption with it, and the literal below pins the exact text.
    SoundDevPar::SetChanEnabled(r.p, 1, 0);
    fillChannel(page, r.p, 1);
    // " Канал " then directly " [1]".
    EXPECT_EQ(page.Frame()->Caption(), std::string(" \xCA\xE0\xED\xE0\xEB  [1]"));
    EXPECT_FALSE(page.name->enabled->Checked());
}

// ---- the phone line ----

constexpr std::size_t kNoAgc = 44, kProg = 48, kHw = 52, kAgcTimeAt = 56, kChanFormatAt = 60, kLineThreshold = 62;

void makeLineChannel(SoundDevPar* r, int i) {
    // An 8-bit 8000 Hz phone line with eight channels. Its gains are 3.0, 12.0 and 4.6, its AGC
    // time 500, and its channel format 4, which the fill shows as combo index 2.
    setHead(r, 0, USE_ENABLED, 8, 8000, 8);
    setChannel(r, i);
    SoundDevPar::SetChanGainNoAgc(r, i, 3.0f);
    SoundDevPar::SetChanGainProg(r, i, 12.0f);
    SoundDevPar::SetChanGainHw(r, i, 4.6f);
    SoundDevPar::SetChanAgcTime(r, i, 500);
    SoundDevPar::SetChanFormat(r, i, 4);
}

TEST_F(PagesTest, PhoneLinePageEditsEveryField) {
    DrawChanParWQ page(form);
    Rec r(kKindPhoneLine);
    makeLineChannel(r.p, 5);
    // The phone line page is taller, so the cancel button sits at 80.
    fillChannel(page, r.p, 5, 80);
    EXPECT_FALSE(page.agc->Checked());
    EXPECT_EQ(page.gainNoAgc->edit->Text(), "3.0");
    EXPECT_EQ(page.gainProg->edit->Text(), "12.0");
    EXPECT_EQ(page.gainHw->edit->Text(), "4.6");
    EXPECT_EQ(page.agcTime->GetValue(), 500);
    EXPECT_EQ(page.format->ItemIndex(), 2);
    EXPECT_FALSE(page.phantom->Checked());
    expectBounds(page.gainGroup, 248, 8, 321, 57, "gain group");
    expectBounds(page.agc, 10, 32, 17, 17, "agc box");
    expectBounds(page.gainNoAgc->edit, 40, 32, 41, 18, "gain without agc");
    expectBounds(page.gainProg->edit, 104, 32, 41, 18, "programmable gain");
    expectBounds(page.gainHw->edit, 168, 32, 41, 18, "hardware gain");
    expectAt(page.agcTime, 232, 32, "agc time");
    EXPECT_EQ(page.agcTime->Width(), 65);
    expectBounds(page.alarm->frame, 576, 8, 121, 57, "alarm");
    expectAt(page.formatLabel, 400, 68, "format label");
    expectBounds(page.format, 400, 82, 169, 21, "format");
    expectAt(page.phantomLabel, 576, 68, "phantom label");
    expectBounds(page.phantom, 608, 84, 17, 17, "phantom");
    ASSERT_EQ(page.format->Items()->Count(), 5);
    EXPECT_EQ(page.format->Items()->Strings(0), "2Bit/Sample, 8KHz");
    EXPECT_EQ(page.format->Items()->Strings(4), "16Bit/Sample, 8KHz");

    const std::size_t b = blockAt(r.p, 5);
    const WORD flags = WORD(SoundDevPar::GetChanFlags(r.p, 5));
    // Traced: one click moves the no-AGC gain from 3.0 to 4.5, the programmable gain from 12.0 to
    // 18.0, and the hardware gain down from 4.6 to 3.1. The AGC time goes from 500 to 400 and the
    // one-byte threshold from 40 to 41. Format index 4 stores 9, and the flag steps add CHAN_AGC,
    // CHAN_ALARM and CHAN_PHANTOM in turn.
    runScript(r.p, [&](SoundDevPar* w) { page.Store(w, 5); },
              {
                  {"enabled box", [&] { page.name->enabled->Click(); },
                   [=](Bytes& e) { put<WORD>(e, b + kChanFlags, WORD(flags & ~CHAN_ENABLED)); }},
                  {"name typed", [&] { page.name->name->SetText("Dispatch"); },
                   [=](Bytes& e) { std::memcpy(&e[b], "Dispatch", 9); }},
                  {"agc box", [&] { page.agc->Click(); },
                   [=](Bytes& e) { put<WORD>(e, b + kChanFlags, WORD((flags & ~CHAN_ENABLED) | CHAN_AGC)); }},
                  {"gain without agc up", [&] { page.gainNoAgc->upDown->ClickArrow(true); },
                   [=](Bytes& e) { put<float>(e, b + kNoAgc, static_cast<float>(450 * 0.01)); }},
                  {"programmable gain up", [&] { page.gainProg->upDown->ClickArrow(true); },
                   [=](Bytes& e) { put<float>(e, b + kProg, static_cast<float>(1800 * 0.01)); }},
                  {"hardware gain down", [&] { page.gainHw->upDown->ClickArrow(false); },
                   [=](Bytes& e) { put<float>(e, b + kHw, static_cast<float>(310 * 0.01)); }},
                  {"agc time down", [&] { page.agcTime->Button->ClickDown(); },
                   [=](Bytes& e) { put<LONG>(e, b + kAgcTimeAt, 400); }},
                  {"alarm box", [&] { page.alarm->on->Click(); },
                   [=](Bytes& e) {
                       put<WORD>(e, b + kChanFlags, WORD((flags & ~CHAN_ENABLED) | CHAN_AGC | CHAN_ALARM));
                   }},
                  {"threshold up", [&] { page.alarm->spin->Button->ClickUp(); },
                   [=](Bytes& e) { e[b + kLineThreshold] = 41; }},
                  {"16-bit format", [&] { page.format->Choose(4); },
                   [=](Bytes& e) { put<WORD>(e, b + kChanFormatAt, 9); }},
                  {"phantom power", [&] { page.phantom->Click(); },
                   [=](Bytes& e) {
                       put<WORD>(e, b + kChanFlags,
                                 WORD((flags & ~CHAN_ENABLED) | CHAN_AGC | CHAN_ALARM | CHAN_PHANTOM));
                   }},
              });
}

TEST_F(PagesTest, PhoneLineUnknownFormatStaysAndTimeConstantRevertsBelowItsRange) {
    DrawChanParWQ page(form);
    Rec r(kKindPhoneLine);
    makeLineChannel(r.p, 0);
    // Format code 5 matches no combo item, so nothing is selected and the store keeps 5.
    SoundDevPar::SetChanFormat(r.p, 0, 5);
    fillChannel(page, r.p, 0, 80);
    EXPECT_EQ(page.format->ItemIndex(), -1);
    page.agcTime->SetText("50");  // typed below the range: back to 500
    EXPECT_EQ(page.agcTime->GetValue(), 500);
    // One click lowers the time by 100. Four clicks reach 100, and the other eight stay there.
    for (int k = 0; k < 12; ++k) page.agcTime->Button->ClickDown();
    EXPECT_EQ(page.agcTime->GetValue(), 100);
    page.Store(r.p, 0);
    EXPECT_EQ(SoundDevPar::GetChanFormat(r.p, 0), 5);
    EXPECT_EQ(SoundDevPar::GetChanAgcTime(r.p, 0), 100);
}

// ---- whole values typed into the spin edits ----

// Keys into a spin edit as the keyboard gives them: S selects all the text, F selects its first
// character, any other character is typed.
void typeInto(MySpinEdit* spin, const std::string& keys) {
    // Every key this file sends that is not S or F is a digit. It becomes Qt::Key_0 plus the
    // digit, with the character as its text.
    for (char k : keys) {
        if (k == 'S') {
            spin->SelectAll();
            continue;
        }
        if (k == 'F') {
            // Selecting only the first character makes the next digit replace it. In "40", for
            // example, typing 6 gives "60".
            static_cast<QLineEdit*>(spin->Widget())->setSelection(0, 1);
            continue;
        }
        QKeyEvent e(QEvent::KeyPress, Qt::Key_0 + (k - '0'), Qt::NoModifier, QString(QChar(k)));
        // sendEvent delivers the key at once, so the spin edit's text is final when the loop goes
        // on.
        QApplication::sendEvent(spin->Widget(), &e);
    }
}

// Every integer spin edit of the pages, filled from a record, typed into and stored: the stored
// value is what the field shows, and a value out of the field's range gives back the previous one.
TEST_F(PagesTest, WholeValuesTypedIntoEverySpinEditAreStored) {
    struct Typing {
        // Percent traces from 40: S150 first gives 15, then 150 is out of range and the text
        // returns to the previous 15. F6 turns 40 into 60.
        const char* keys;
        // Time traces from 100: S50 types 5, which is out of range and restored to 100, and the 0
        // must not make 1000. F7 replaces the 1 of 100 and gives 700.
        int want;
    };
    // Range 0 to 100, filled with 40.
    const std::vector<Typing> percent = {{"S75", 75}, {"S100", 100}, {"S0", 0}, {"S150", 15}, {"F6", 60}};
    // Range 100 to 1000, filled with 100: the first digit of a whole value is out of range, and
    // the digits after it must not be appended to the restored 100.
    const std::vector<Typing> agcTime = {{"S50", 100}, {"S2000", 100}, {"S100", 100}, {"F7", 700}, {"F9", 900}};
    struct Field {
        std::string what;
        int kind;
        // Builds the record of the field's kind.
        std::function<void(SoundDevPar*)> make;
        // Makes and fills the page, then returns its spin edit and a store closure. The closure
        // shares ownership of the page, which therefore lives while the store is still to be used.
        std::function<std::pair<MySpinEdit*, std::function<void(SoundDevPar*)>>(SoundDevPar*)> open;
        // Writes the field's starting value before the page is filled.
        std::function<void(SoundDevPar*, int)> set;
        std::function<int(const SoundDevPar*)> get;
        const std::vector<Typing>* cases;
    };
    std::vector<Field> fields;
    auto devicePage = [&](int kind, const char* what) {
        fields.push_back({what, kind,
                          [kind](SoundDevPar* r) {
                              if (kind == kKindSoundCard) makeSoundCard(r, CAP_MICROPHONE | CAP_LINE, USE_LINE);
                              else makeBt878(r, 0);
                          },
                          [this, kind](SoundDevPar* r) {
                              // The unique page from the factory is moved into a shared_ptr so
                              // that the store closure can hold it.
                              auto page = std::shared_ptr<DeviceParPage>(MakeDevicePage(kind, form).release());
                              fillDevice(*page, r);
                              // The kind decides which concrete page class the level spin is taken
                              // from.
                              MySpinEdit* spin = kind == kKindSoundCard
                                                     ? static_cast<DrawCommonParSoundBlaster&>(*page).level
                                                     : static_cast<DrawCommonParBt878&>(*page).level;
                              return std::make_pair(spin, std::function<void(SoundDevPar*)>(
                                                              [page](SoundDevPar* w) { page->Store(w); }));
                          },
                          [](SoundDevPar* r, int v) { SoundDevPar::SetInputLevel(r, v); },
                          [](const SoundDevPar* r) { return SoundDevPar::GetInputLevel(r); }, &percent});
    };
    devicePage(kKindSoundCard, "sound card input level");
    devicePage(kKindBt878, "Bt878 input level");
    // One threshold field for each kind with the common channel widgets, each on its own channel.
    for (const CommonPageCase& c : kCommonPages) {
        const int ch = c.layout.channel;
        fields.push_back({std::string(c.name) + " threshold", c.layout.kind,
                          [c](SoundDevPar* r) { makeChannelRecord(r, c.layout); },
                          [this, c, ch](SoundDevPar* r) {
                              auto page = std::shared_ptr<ChannelParPage>(MakeChannelPage(c.layout.kind, form).release());
                              fillChannel(*page, r, ch);
                              MySpinEdit* spin = static_cast<CommonChanPage&>(*page).alarm->spin;
                              return std::make_pair(spin, std::function<void(SoundDevPar*)>(
                                                              [page, ch](SoundDevPar* w) { page->Store(w, ch); }));
                          },
                          [ch](SoundDevPar* r, int v) { SoundDevPar::SetChanThreshold(r, ch, v); },
                          [ch](const SoundDevPar* r) { return SoundDevPar::GetChanThreshold(r, ch); }, &percent});
    }
    auto phonePage = [&](const char* what, bool time) {
        fields.push_back({what, kKindPhoneLine, [](SoundDevPar* r) { makeLineChannel(r, 5); },
                          [this, time](SoundDevPar* r) {
                              // The phone line page is built directly and filled on channel 5,
                              // with the pair at 80.
                              auto page = std::make_shared<DrawChanParWQ>(form);
                              fillChannel(*page, r, 5, 80);
                              MySpinEdit* spin = time ? page->agcTime : page->alarm->spin;
                              return std::make_pair(spin, std::function<void(SoundDevPar*)>(
                                                              [page](SoundDevPar* w) { page->Store(w, 5); }));
                          },
                          [time](SoundDevPar* r, int v) {
                              if (time) SoundDevPar::SetChanAgcTime(r, 5, v);
                              else SoundDevPar::SetChanThreshold(r, 5, v);
                          },
                          [time](const SoundDevPar* r) {
                              return time ? SoundDevPar::GetChanAgcTime(r, 5) : SoundDevPar::GetChanThreshold(r, 5);
                          },
                          time ? &agcTime : &percent});
    };
    phonePage("phone line threshold", false);
    phonePage("phone line time constant", true);

    for (const Field& f : fields) {
        for (const Typing& t : *f.cases) {
            SCOPED_TRACE(f.what + ", keys " + t.keys);
            Rec r(f.kind);
            f.make(r.p);
            // Percent fields start at 40 and the time constant at 100, the values the traces
            // assume.
            f.set(r.p, f.cases == &percent ? 40 : 100);
            auto [spin, store] = f.open(r.p);
            ASSERT_NE(spin, nullptr);
            typeInto(spin, t.keys);
            // The text must show the expected whole value, and the store must write that same
            // value to the record.
            EXPECT_EQ(spin->Text(), std::to_string(t.want));
            store(r.p);
            EXPECT_EQ(f.get(r.p), t.want);
            // The pair leaves this page's frame before the page is freed at the end of the
            // iteration.
            pair->Place(nullptr, 0);
        }
    }
}

// ===================== pictures =====================

TEST_F(PagesTest, EveryPageDrawnIntoAPng) {
    // Fills the page, saves the picture with the caption check, then hides the page so the next
    // one is shown alone.
    auto shot = [&](auto& page, const char* name, auto fill) {
        fill();
        savePng(name);
        page.Hide();
    };
    {
        DrawCommonParSoundBlaster p(form);
        Rec r(kKindSoundCard);
        makeSoundCard(r.p, CAP_MICROPHONE | CAP_LINE, USE_LINE);
        shot(p, "device_soundcard", [&] { fillDevice(p, r.p); });
    }
    {
        DrawCommonParDalmentrix p(form);
        Rec r(kKindVoiceRecorder);
        // The recorder is drawn without a rate list, with its formats matched to 16 bits and 8000
        // Hz.
        setHead(r.p, CAP_DEVICE_PAGE, USE_ENABLED, 16, 8000, 12);
        consistentFormats(r.p);
        shot(p, "device_recorder", [&] { fillDevice(p, r.p); });
    }
    {
        DrawCommonParBt878 p(form);
        Rec r(kKindBt878);
        // The extra gain bit set, so the picture shows the box ticked.
        makeBt878(r.p, USE_BT_EXTRA_GAIN);
        shot(p, "device_bt878", [&] { fillDevice(p, r.p); });
    }
    {
        DrawCommonParTw6816 p(form);
        Rec r(kKindTw6816);
        setHead(r.p, CAP_DEVICE_PAGE, USE_ENABLED, 16, 8000, 4);
        setRates(r.p);
        consistentFormats(r.p);
        shot(p, "device_tw6816", [&] { fillDevice(p, r.p); });
    }
    {
        DrawCommonParIPCam p(form);
        Rec r(kKindIpCamera);
        makeThreeFormatCamera(r.p);
        shot(p, "device_camera", [&] { fillDevice(p, r.p); });
    }
    for (const CommonPageCase& c : kCommonPages) {
        // The factory page is freed at the end of each iteration, after Place has moved the pair
        // off its frame.
        auto page = MakeChannelPage(c.layout.kind, form);
        Rec r(c.layout.kind);
        makeChannelRecord(r.p, c.layout);
        const std::string name = std::string("channel_") + c.name;
        shot(*page, name.c_str(), [&] { fillChannel(*page, r.p, c.layout.channel); });
        // The pair goes back to no parent before its page is freed.
        pair->Place(nullptr, 0);
    }
    {
        DrawChanParWQ p(form);
        Rec r(kKindPhoneLine);
        makeLineChannel(r.p, 5);
        shot(p, "channel_PhoneLine", [&] { fillChannel(p, r.p, 5, 80); });
        // The pair leaves the frame here, before p is destroyed at the end of the block.
        pair->Place(nullptr, 0);
    }
}

}  // namespace
