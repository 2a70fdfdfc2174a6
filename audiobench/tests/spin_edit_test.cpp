// The creation helpers and the integer spin edit, driven as a user would.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <string>

#include "libcreatecomp.h"

namespace {

// Fixture that gives each test a fresh 608 by 427 form to own and parent the controls; script
// state is reset before and after, and the beep counts in the table are counted from that reset.
class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApplication();
        script::Reset();
        form = new TForm(nullptr);
        form->SetBounds(0, 0, 608, 427);
    }
    void TearDown() override {
        // Controls made with new on the form are never deleted on their own; deleting the form
        // frees them.
        delete form;
        script::Reset();
    }
    TForm* form = nullptr;
};

// Sends one key press to a control as the keyboard would.
void press(TWinControl* c, int qtKey, const QString& text = {}) {
    // Only a press is sent, never a release. The text carries the typed character, so arrows and
    // Backspace go with empty text and act by their key code alone.
    QKeyEvent k(QEvent::KeyPress, qtKey, Qt::NoModifier, text);
    QApplication::sendEvent(c->Widget(), &k);
}

void typeChar(TWinControl* c, char ch) {
    // Only digits, lower-case letters and the five listed symbols get a key code; any other
    // character goes with key 0 and its text alone.
    int key = 0;
    if (ch >= '0' && ch <= '9') key = Qt::Key_0 + (ch - '0');
    else if (ch >= 'a' && ch <= 'z') key = Qt::Key_A + (ch - 'a');
    else if (ch == '-') key = Qt::Key_Minus;
    else if (ch == '+') key = Qt::Key_Plus;
    else if (ch == '.') key = Qt::Key_Period;
    else if (ch == '&') key = Qt::Key_Ampersand;
    else if (ch == '(') key = Qt::Key_ParenLeft;
    press(c, key, QString(QChar(ch)));
}

// One row of the table: the control is built from min, max, inc and value, the actions are
// replayed in order, and then the text, notification and beep count are checked.
struct SpinCase {
    const char* name;
    int min, max, inc, value;
    bool readOnly;
    // U/D: up or down button; ^/v: arrow keys; E: empty the text; X: leave the control;
    // B: backspace; S: select all the text; any other character is typed.
    std::string actions;
    std::string text;     // text afterwards
    bool notified;        // the owner heard of a change
    int beeps;
};

// For example, DownStepsByIncrementToMinAndStays goes from 1000 by 100: nine presses reach 100 and
// the last three leave it there. WholeValueAboveTheRangeKeepsItsLeadingDigits types 1, then 15
// (both accepted), then 150, which is out of range and reverts to 15.
const SpinCase kSpinCases[] = {
    {"MinusAndLettersAreRefused", 0, 100, 1, 50, false, "-a+", "50", false, 0},
    {"DigitTypedAtTheEnd", 0, 100, 1, 5, false, "7", "57", true, 0},
    {"DotIsNoIntegerAndGivesMin", 10, 100, 1, 50, false, ".", "10", true, 0},
    {"AmpersandAndParenAreAcceptedCharsButNoInteger", 0, 100, 1, 50, false, "&", "0", true, 0},
    {"TypedOutOfRangeRevertsToLastAccepted", 0, 100, 1, 100, false, "9", "100", true, 0},
    {"UpButtonAtMaxStays", 0, 100, 1, 100, false, "U", "100", false, 0},
    {"UpArrowAtMaxStays", 0, 100, 1, 100, false, "^", "100", false, 0},
    {"UpArrowSteps", 0, 100, 1, 41, false, "^^", "43", true, 0},
    {"DownStepsByIncrementToMinAndStays", 100, 1000, 100, 1000, false, "DDDDDDDDDDDD", "100", true, 0},
    {"DownArrowSteps", 100, 1000, 100, 500, false, "v", "400", true, 0},
    {"EmptyTextShowsZero", 0, 100, 1, 50, false, "E", "0", true, 0},
    {"EmptyTextOutOfRangeRevertsToLastAccepted", 100, 1000, 100, 700, false, "E", "700", true, 0},
    {"BackspaceToEmptyShowsZero", 0, 100, 1, 5, false, "B", "0", true, 0},
    {"EqualLimitsMeanNoRange", 0, 0, 5, 1000, false, "U9", "10059", true, 0},
    {"ReadOnlyBeepsAndKeepsItsValue", 0, 100, 1, 50, true, "UD^v", "50", false, 4},
    {"LeavingWithAValidValueKeepsIt", 0, 100, 1, 50, false, "X", "50", false, 0},
    // Whole values typed over the selected text. Out of range, the first digit reverts and the
    // caret goes to the start, so that the following digits cannot build a new value from the
    // reverted text: a typed 50 gives the previous value back.
    {"WholeValueTypedOverTheSelection", 0, 100, 1, 100, false, "S42", "42", true, 0},
    {"WholeValueUpToTheMaximum", 0, 100, 1, 7, false, "S100", "100", true, 0},
    {"WholeValueAboveTheRangeKeepsItsLeadingDigits", 0, 100, 1, 7, false, "S150", "15", true, 0},
    {"TypedBelowTheRangeGoesBackToThePreviousValue", 100, 1000, 100, 100, false, "S50", "100", true, 0},
    {"TypedBelowTheRangeGoesBackToThePreviousValueOf700", 100, 1000, 100, 700, false, "S50", "700", true, 0},
    {"TypedAboveTheRangeGoesBackToThePreviousValue", 100, 1000, 100, 1000, false, "S5000", "1000", true, 0},
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const SpinCase& c, std::ostream* os) { *os << c.name; }

class SpinEditTable : public ControlsTest, public ::testing::WithParamInterface<SpinCase> {};

TEST_P(SpinEditTable, Behaves) {
    const SpinCase& c = GetParam();
    // The arguments after value are left, top, width and height, as SpinEditGeometry checks for 48
    // and 57.
    auto* s = new MySpinEdit(form, c.min, c.max, c.inc, c.value, 48, 30, 57, 21);
    s->SetReadOnly(c.readOnly);
    int notes = 0;
    // Counts the notifications and checks that each reported text lies inside the range; with
    // equal limits there is no range, so 10059 is allowed.
    s->OnValueChange = [&](TObject* sender) {
        EXPECT_EQ(sender, s);
        // The owner sees accepted values only.
        int v = std::stoi(s->Text());
        if (c.min != c.max) {
            EXPECT_GE(v, c.min);
            EXPECT_LE(v, c.max);
        }
        ++notes;
    };
    for (char a : c.actions) {
        switch (a) {
        case 'U': s->Button->ClickUp(); break;
        case 'D': s->Button->ClickDown(); break;
        case '^': press(s, Qt::Key_Up); break;
        case 'v': press(s, Qt::Key_Down); break;
        case 'E': s->SetText(""); break;
        case 'B': press(s, Qt::Key_Backspace); break;
        case 'S': s->SelectAll(); break;
        // The focus-out event goes straight to the widget, so no other control has to take the
        // focus.
        case 'X': {
            QFocusEvent out(QEvent::FocusOut);
            QApplication::sendEvent(s->Widget(), &out);
            break;
        }
        default: typeChar(s, a);
        }
    }
    // Text and LastText must agree, so the final text is one the control accepted, not a pending
    // edit.
    EXPECT_EQ(s->Text(), c.text);
    EXPECT_EQ(s->LastText, c.text);
    // Only whether any notification came is compared, not how many came.
    EXPECT_EQ(notes > 0, c.notified);
    EXPECT_EQ(script::Beeps(), c.beeps);
}

// Each instance is named after its row, so the names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SpinEditTable, ::testing::ValuesIn(kSpinCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlsTest, SpinEditValueFunctions) {
    auto* s = new MySpinEdit(form, 100, 1000, 100, 1000, 232, 32, 65, 18);
    EXPECT_EQ(s->GetValue(), 1000);
    // A rejected value gives back the last accepted one (1000), not the nearest limit (100).
    EXPECT_EQ(s->CheckValue(50), 1000);  // reverts, is not clamped
    EXPECT_EQ(s->CheckValue(300), 300);
    s->SetValue(300);
    EXPECT_EQ(s->LastText, "300");
    // An out-of-range value set by code leaves the previous text, 300, in place.
    s->SetValue(5000);
    EXPECT_EQ(s->Text(), "300");
    // Set by code, the change still reaches the owner, possibly twice.
    int notes = 0;
    s->OnValueChange = [&](TObject*) { ++notes; };
    // A text set by code may notify once or twice, so only the bounds 1 and 2 are checked.
    s->SetText("400");
    EXPECT_GE(notes, 1);
    EXPECT_LE(notes, 2);
    EXPECT_EQ(s->GetValue(), 400);
}

TEST_F(ControlsTest, SpinEditSelectsItsTextOnEntry) {
    auto* s = new MySpinEdit(form, 0, 1000, 1, 250, 8, 8, 65, 21);
    QFocusEvent in(QEvent::FocusIn, Qt::OtherFocusReason);
    QApplication::sendEvent(s->Widget(), &in);
    // With AutoSelect on, entry selects all three characters of 250; once it is off, entry selects
    // nothing.
    EXPECT_EQ(s->SelLength(), 3);
    s->AutoSelect = false;
    s->SetText("251");
    QApplication::sendEvent(s->Widget(), &in);
    EXPECT_EQ(s->SelLength(), 0);
}

TEST_F(ControlsTest, SpinEditGeometry) {
    auto* s = new MySpinEdit(form, 0, 100, 1, 100, 48, 30, 57, 21);
    int minH = s->GetMinHeight();
    int f = FontCharHeight(*s->Font());
    // The least height is the font height plus a quarter, plus 4 and 2. With f of 16 that gives 16
    // + 4 + 4 + 2 = 26, above the 21 asked, so the control grows to 26 and the button is 21 high.
    EXPECT_EQ(minH, f + f / 4 + 4 + 2);
    // Below the least height the control grows to it; the button sits at the right edge.
    EXPECT_EQ(s->Height(), std::max(21, minH));
    EXPECT_EQ(s->Left(), 48);
    EXPECT_EQ(s->Width(), 57);
    EXPECT_EQ(s->Button->Parent(), s);
    EXPECT_EQ(s->Button->Width(), 15);
    // The button is 15 wide and sits 5 pixels in from the right: 57 - 15 - 5 = 37.
    EXPECT_EQ(s->Button->Left(), 57 - 15 - 5);
    EXPECT_EQ(s->Button->Top(), 0);
    EXPECT_EQ(s->Button->Height(), s->Height() - 5);
    EXPECT_EQ(s->Owner(), form);
    EXPECT_EQ(s->Parent(), form);
}

TEST_F(ControlsTest, CreationHelpersSetTheirProperties) {
    TPanel* panel = nullptr;
    // Each helper returns 1 on success and writes the new control through its reference argument.
    ASSERT_EQ(CreatePanel(form, panel, 1, 2, 30, 40), 1);
    EXPECT_EQ(panel->Parent(), form);
    // The panel is parented to the form but has no owner, so it is freed through its parent.
    EXPECT_EQ(panel->Owner(), nullptr);
    EXPECT_EQ(panel->Font()->Style, unsigned(fsBold));
    EXPECT_EQ(panel->Caption(), "");
    // The right bound is left plus width: 1 + 30 = 31.
    EXPECT_EQ(panel->BoundsRight(), 31);

    TLabel* label = nullptr;
    ASSERT_EQ(CreateLabel(panel, label, "\xC2\xEA\xEB.", 8, 16), 1);
    EXPECT_TRUE(label->AutoSize());
    EXPECT_TRUE(label->Visible());
    EXPECT_EQ(label->Caption(), "\xC2\xEA\xEB.");
    EXPECT_GT(label->Width(), 0);
    // The label sets no style itself; its bold comes from the panel it sits on.
    EXPECT_EQ(label->Font()->Style, unsigned(fsBold));  // from its parent

    TEdit* edit = nullptr;
    ASSERT_EQ(CreateEdit(form, edit, 48, 32, 193, 17), 1);
    EXPECT_FALSE(edit->AutoSize());
    EXPECT_EQ(edit->Height(), 17);  // exactly the given height
    EXPECT_EQ(edit->Text(), "");
    EXPECT_TRUE(edit->Visible());

    TComboBox* combo = nullptr;
    ASSERT_EQ(CreateComboBox(form, combo, 8, 32, 49, 21), 1);
    EXPECT_EQ(combo->Style(), csDropDownList);
    EXPECT_EQ(combo->Items()->Count(), 0);
    EXPECT_EQ(combo->ItemIndex(), -1);

    TGroupBox* group = nullptr;
    ASSERT_EQ(CreateGroupBox(form, group, "g", 248, 8, 153, 57), 1);
    EXPECT_EQ(group->Font()->Style, unsigned(fsBold));
    EXPECT_EQ(group->Caption(), "g");

    TButton* button = nullptr;
    ASSERT_EQ(CreateButton(group, button, "b", 8, 64, 100, 25), 1);
    EXPECT_EQ(button->Parent(), group);
    EXPECT_EQ(button->Width(), 100);

    TCheckBox* check = nullptr;
    ASSERT_EQ(CreateCheckBox(group, check, "", 16, 32, 17, 17), 1);
    TRadioButton* radio = nullptr;
    ASSERT_EQ(CreateRadioButton(group, radio, "r", 64, 40, 113, 17), 1);
    EXPECT_TRUE(check->Visible() && radio->Visible());

    TForm* f = nullptr;
    ASSERT_EQ(CreateAutoForm(f), 1);
    EXPECT_TRUE(f->AutoSize());
    EXPECT_TRUE(f->Visible());
    EXPECT_EQ(f->Position, poMainFormCenter);
    // The auto form has no parent or owner here, so it is deleted by hand.
    delete f;
    // Freeing the form frees what it parents (ASan checks).
}

// Every helper must fail cleanly when a creation fails: it returns 0 and stores null.
TEST_F(ControlsTest, EveryCreationHelperFailsWithNullAndZero) {
    struct Try {
        const char* name;
        std::function<int()> run;
    };
    // The out pointers start non-null, so a helper that left them untouched on failure would be
    // caught.
    TPanel* p = reinterpret_cast<TPanel*>(1);
    TLabel* l = reinterpret_cast<TLabel*>(1);
    TButton* b = reinterpret_cast<TButton*>(1);
    TEdit* e = reinterpret_cast<TEdit*>(1);
    TCheckBox* c = reinterpret_cast<TCheckBox*>(1);
    TGroupBox* g = reinterpret_cast<TGroupBox*>(1);
    TRadioButton* r = reinterpret_cast<TRadioButton*>(1);
    TComboBox* cb = reinterpret_cast<TComboBox*>(1);
    TForm* f = reinterpret_cast<TForm*>(1);
    const Try tries[] = {
        {"form", [&] { int k = CreateAutoForm(f); EXPECT_EQ(f, nullptr); return k; }},
        {"panel", [&] { int k = CreatePanel(form, p, 0, 0, 1, 1); EXPECT_EQ(p, nullptr); return k; }},
        {"label", [&] { int k = CreateLabel(form, l, "x", 0, 0); EXPECT_EQ(l, nullptr); return k; }},
        {"button", [&] { int k = CreateButton(form, b, "x", 0, 0, 1, 1); EXPECT_EQ(b, nullptr); return k; }},
        {"edit", [&] { int k = CreateEdit(form, e, 0, 0, 1, 1); EXPECT_EQ(e, nullptr); return k; }},
        {"check", [&] { int k = CreateCheckBox(form, c, "x", 0, 0, 1, 1); EXPECT_EQ(c, nullptr); return k; }},
        {"group", [&] { int k = CreateGroupBox(form, g, "x", 0, 0, 1, 1); EXPECT_EQ(g, nullptr); return k; }},
        {"radio", [&] { int k = CreateRadioButton(form, r, "x", 0, 0, 1, 1); EXPECT_EQ(r, nullptr); return k; }},
        {"combo", [&] { int k = CreateComboBox(form, cb, 0, 0, 1, 1); EXPECT_EQ(cb, nullptr); return k; }},
    };
    for (const Try& t : tries) {
        SCOPED_TRACE(t.name);
        // Only the one creation inside the next helper call fails.
        libcreatecomp_test::FailNextCreations(1);
        EXPECT_EQ(t.run(), 0);
    }
    // No failed helper may leave a half-built control attached to the form.
    EXPECT_EQ(form->ControlCount(), 0);
}

}  // namespace
