// The one-decimal spin, the apply/cancel pair and the channel widgets, driven as a user would.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "page_texts.h"
#include "widgets.h"

namespace {

// Before each test the application is ensured and the script reset, then a fresh form of 777 x 460
// is built; TearDown deletes only that form.
class WidgetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApplication();
        script::Reset();
        form = new TForm(nullptr);
        form->SetBounds(0, 0, 777, 460);
    }
    void TearDown() override { delete form; }
    TForm* form = nullptr;
};

// One row of the spin table: the range, step and start value, the arrow clicks to make, and what
// the edit must show and how many change events must fire.
struct RealCase {
    const char* name;
    float min, max, step, value;
    // U: the up arrow, D: the down arrow.
    std::string clicks;
    const char* text;     // shown afterwards
    int changes;          // edit change events raised by the clicks
};

// Traced for the first row: from 1.0 by 0.2 the ups reach 2.4 after 7 clicks; 2.6 would pass 2.5,
// so the last three clicks change nothing. In the last row six ups reach 36.0, the seventh is lost
// at the max, and one down gives 30.0, so 7 changes.
const RealCase kRealCases[] = {
    {"StopsBelowMaxWhenTheStepDoesNotFit", 0.4f, 2.5f, 0.2f, 1.0f, "UUUUUUUUUU", "2.4", 7},
    {"StopsAtMin", 0.4f, 2.5f, 0.2f, 1.0f, "DDDDDD", "0.4", 3},
    {"UpThenDownComesBack", 0.4f, 2.5f, 0.2f, 1.0f, "UUDD", "1.0", 4},
    {"PhoneLineHardwareGainReachesItsMax", 1.6f, 24.1f, 1.5f, 1.6f, std::string(17, 'U').c_str(), "24.1", 15},
    {"PhoneLineHardwareGainBackToItsMin", 1.6f, 24.1f, 1.5f, 24.1f, std::string(17, 'D').c_str(), "1.6", 15},
    {"SoftwareGainStepsByATenth", 0.1f, 5.0f, 0.1f, 1.0f, "UUU", "1.3", 3},
    {"ProgrammableGainBySix", 0.0f, 36.0f, 6.0f, 0.0f, "UUUUUUUD", "30.0", 7},
};

// Lets gtest name a failing row by its case name instead of dumping the struct's bytes.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealSpinTable : public WidgetsTest, public ::testing::WithParamInterface<RealCase> {};

TEST_P(RealSpinTable, StepsWithinItsRange) {
    const RealCase& c = GetParam();
    RealSpinEdit s(form, 40, 30, 81, 21, c.min, c.max, c.step, c.value);
    ASSERT_NE(s.edit, nullptr);
    ASSERT_NE(s.upDown, nullptr);
    int changes = 0;
    s.edit->OnChange = [&](TObject*) { ++changes; };
    for (char k : c.clicks) s.upDown->ClickArrow(k == 'U');
    EXPECT_EQ(s.edit->Text(), c.text);
    EXPECT_STREQ(s.text, c.text);
    // The value and position100 both follow the shown text; position100 is the value in
    // hundredths, rounded, so "2.4" gives 240.
    EXPECT_FLOAT_EQ(s.Value(), std::stof(c.text));
    EXPECT_EQ(s.position100, int(std::stof(c.text) * 100 + 0.5f));
    EXPECT_EQ(changes, c.changes);
}

// The row names become the test names.
INSTANTIATE_TEST_SUITE_P(Cases, RealSpinTable, ::testing::ValuesIn(kRealCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WidgetsTest, RealSpinGeometryAndSetValue) {
    // A low edit gets an up-down 20 high centred on it; a tall one the edit's height.
    RealSpinEdit low(form, 40, 32, 41, 18, 0.0f, 22.5f, 1.5f, 0.0f);
    EXPECT_EQ(low.edit->Left(), 40);
    EXPECT_EQ(low.edit->Height(), 18);
    EXPECT_TRUE(low.edit->ReadOnly());
    EXPECT_EQ(low.edit->Text(), "0.0");
    // The up-down sits right after the edit: 40 + 41 = 81. Its top 32 + 9 - 10 = 31 centres a
    // 20-high arrow pair on the 18-high edit.
    EXPECT_EQ(low.upDown->Left(), 81);
    EXPECT_EQ(low.upDown->Top(), 32 + 9 - 10);
    EXPECT_EQ(low.upDown->Width(), 16);
    EXPECT_EQ(low.upDown->Height(), 20);
    EXPECT_EQ(low.upDown->Min, 0);
    // The up-down counts in hundredths: 22.5 gives 2250 and the step 1.5 gives 150.
    EXPECT_EQ(low.upDown->Max, 2250);
    EXPECT_EQ(low.upDown->Increment, 150);
    RealSpinEdit tall(form, 10, 100, 50, 25, 0.1f, 5.0f, 0.1f, 1.0f);
    EXPECT_EQ(tall.upDown->Top(), 100);
    EXPECT_EQ(tall.upDown->Height(), 25);

    // Setting a value raises the edit's change but no step; stepping goes on from there.
    int changes = 0;
    tall.edit->OnChange = [&](TObject*) { ++changes; };
    // Position 490 is set with the text, so the first up gives 5.0 and the second is lost at the
    // max of 5.0.
    tall.SetValue(4.9f);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(tall.edit->Text(), "4.9");
    EXPECT_EQ(tall.position100, 490);
    EXPECT_EQ(tall.upDown->Position(), 490);
    tall.upDown->ClickArrow(true);
    tall.upDown->ClickArrow(true);
    EXPECT_EQ(tall.edit->Text(), "5.0");
    EXPECT_FLOAT_EQ(tall.Value(), 5.0f);
}

TEST_F(WidgetsTest, ButtonPairIsHiddenAndMoves) {
    DrawButtonsDoBack pair(nullptr, 0);  // as the controller makes its shared pair
    ASSERT_NE(pair.apply, nullptr);
    ASSERT_NE(pair.cancel, nullptr);
    EXPECT_EQ(pair.apply->Caption(), ab::text::kApply);
    EXPECT_EQ(pair.cancel->Caption(), ab::text::kCancel);
    EXPECT_FALSE(pair.apply->Visible());
    EXPECT_FALSE(pair.cancel->Visible());
    // Place parents both buttons to the form at the given top; cancel starts at 120, 12 pixels
    // after apply's 100-wide button that starts at 8.
    pair.Place(form, 64);
    EXPECT_EQ(pair.apply->Parent(), form);
    EXPECT_EQ(pair.cancel->Parent(), form);
    for (TButton* b : {pair.apply, pair.cancel}) {
        EXPECT_EQ(b->Top(), 64);
        EXPECT_EQ(b->Width(), 100);
        EXPECT_EQ(b->Height(), 25);
    }
    EXPECT_EQ(pair.apply->Left(), 8);
    EXPECT_EQ(pair.cancel->Left(), 120);
    pair.Show();
    EXPECT_TRUE(pair.apply->Visible() && pair.cancel->Visible());
    pair.Hide();
    EXPECT_FALSE(pair.apply->Visible() || pair.cancel->Visible());
    // A pair on a page is freed with it; the test frees its own.
    delete pair.apply;
    delete pair.cancel;
}

TEST_F(WidgetsTest, FailedCreationLeavesTheRestOut) {
    // Making the next creation fail leaves the widget's components null; Fill, Store and Hook must
    // then do nothing, which the byte copy of the record taken before proves.
    libcreatecomp_test::FailNextCreations(1);
    DrawNameChannel name(form);
    EXPECT_EQ(name.onLabel, nullptr);
    EXPECT_EQ(name.enabled, nullptr);
    EXPECT_EQ(name.name, nullptr);
    SoundDevPar* rec = SoundDevPar::Create(kKindSoundCard);
    SoundDevPar::SetChannelCount(rec, 1);
    std::vector<BYTE> before(SoundDevPar::Bytes(rec), SoundDevPar::Bytes(rec) + SoundDevPar::GetRecordSize(rec));
    name.Fill(rec, 0);
    name.Store(rec, 0);
    name.Hook([](TObject*) {});
    EXPECT_EQ(std::memcmp(before.data(), SoundDevPar::Bytes(rec), before.size()), 0);

    libcreatecomp_test::FailNextCreations(1);
    // The same holds for the gain and alarm widgets: with their first creation failing, neither
    // Fill nor Store touches the record.
    DrawProgrGain gain(form, 248, 8);
    EXPECT_EQ(gain.frame, nullptr);
    EXPECT_EQ(gain.spin, nullptr);
    gain.Fill(rec, 0);
    gain.Store(rec, 0);
    libcreatecomp_test::FailNextCreations(1);
    DrawAlarm alarm(form, 408, 8);
    EXPECT_EQ(alarm.spin, nullptr);
    alarm.Fill(rec, 0);
    alarm.Store(rec, 0);
    EXPECT_EQ(std::memcmp(before.data(), SoundDevPar::Bytes(rec), before.size()), 0);
    SoundDevPar::Free(rec);
}

}  // namespace
