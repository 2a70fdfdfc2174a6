/*
 * Tests the control layer that gives Qt widgets VCL behaviour. They cover which setters raise
 * OnChange or OnClick when called from code and which only on a user action, Windows-1251
 * captions, parent ownership and font inheritance, canvas pixel rules, timers, scripted dialogs
 * and calls posted from other threads. Most tests build controls on a fresh form from the fixture
 * and drive them by sending Qt events straight to their widgets, so nothing waits on the event
 * loop. The exceptions are the tests that call ProcessMessages or processEvents to run posted
 * work.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QLineEdit>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "vcl/test_display.h"
#include "vcl/vcl.h"

using namespace vcl;

namespace {

// Every VclTest starts from an empty script state and one parentless form, and leaves the script
// state empty again.
class VclTest : public ::testing::Test {
protected:
    // script::Reset runs before the form exists, so answers queued and messages logged by an
    // earlier test cannot reach this one.
    void SetUp() override {
        EnsureApplication();
        script::Reset();
        form = new TForm(nullptr);
        form->SetBounds(10, 10, 408, 327);
    }
    // Deleting the form takes its child controls with it, as the parent-frees-children test checks
    // for a panel, so tests need not free what make() created.
    void TearDown() override {
        delete form;
        script::Reset();
    }
    TForm* form = nullptr;
};

// The control gets parent both as its constructor argument and through SetParent. Tests that
// delete a control themselves depend on a freed child leaving its parent's list.
template <class T>
T* make(TWinControl* parent) {
    T* c = new T(parent);
    c->SetParent(parent);
    return c;
}

// OnChange comes from SetText called by code and from typing alike, but only when the text really
// differs.
TEST_F(VclTest, EditChangeFiresOnEveryChangeOfTextAlsoByCode) {
    auto* e = make<TEdit>(form);
    int changes = 0;
    e->OnChange = [&](TObject* s) {
        EXPECT_EQ(s, e);
        ++changes;
    };
    e->SetText("12");
    EXPECT_EQ(changes, 1);
    e->SetText("12");  // same text: no change
    EXPECT_EQ(changes, 1);
    // The key event carries the text "3", which lands after "12" to make "123" and the second
    // change.
    QKeyEvent k(QEvent::KeyPress, Qt::Key_3, Qt::NoModifier, "3");
    QApplication::sendEvent(e->Widget(), &k);
    EXPECT_EQ(e->Text(), "123");
    EXPECT_EQ(changes, 2);
}

// SetItemIndex from code is silent; Choose stands for the user's pick and raises OnChange.
// Clearing the items drops the index to -1 without an event.
TEST_F(VclTest, ComboChangeFiresOnlyOnUserChoice) {
    auto* c = make<TComboBox>(form);
    int changes = 0;
    c->OnChange = [&](TObject*) { ++changes; };
    c->Items()->Add("a");
    c->Items()->Add("b");
    c->SetItemIndex(1);
    EXPECT_EQ(c->ItemIndex(), 1);
    EXPECT_EQ(changes, 0);
    c->Choose(0);
    EXPECT_EQ(c->ItemIndex(), 0);
    EXPECT_EQ(changes, 1);
    c->Items()->Clear();
    EXPECT_EQ(c->ItemIndex(), -1);
}

// Checkbox count: SetChecked(true) from unchecked raises 1, the repeat raises nothing, Click
// toggles off and raises 2. Radios: r1 gets 1 from SetChecked, and r2 gets 1 from its first Click.
// Being unchecked by a sibling raises nothing for r1, and clicking r2 when it is already checked
// raises nothing.
TEST_F(VclTest, CheckBoxAndRadioClickFollowVclRules) {
    auto* cb = make<TCheckBox>(form);
    auto* r1 = make<TRadioButton>(form);
    auto* r2 = make<TRadioButton>(form);
    int cbClicks = 0, r1Clicks = 0, r2Clicks = 0;
    cb->OnClick = [&](TObject*) { ++cbClicks; };
    r1->OnClick = [&](TObject*) { ++r1Clicks; };
    r2->OnClick = [&](TObject*) { ++r2Clicks; };
    cb->SetChecked(true);  // by code: raises OnClick
    cb->SetChecked(true);  // no change: nothing
    cb->Click();           // user: toggles off
    EXPECT_FALSE(cb->Checked());
    EXPECT_EQ(cbClicks, 2);
    r1->SetChecked(true);
    r2->Click();
    EXPECT_FALSE(r1->Checked());  // siblings are exclusive
    EXPECT_TRUE(r2->Checked());
    r2->Click();  // already checked: nothing
    EXPECT_EQ(r1Clicks, 1);
    EXPECT_EQ(r2Clicks, 1);
}

// A mouse click anywhere inside a radio button's bounds selects it, as on Windows: also on the
// blank part beside a short caption, on either side of the circle.
TEST_F(VclTest, RadioButtonIsSelectedByAClickAnywhereInItsBounds) {
    form->Show();
    // Both caption alignments put the circle on opposite sides, so x = 2, 56 and 110 inside the
    // 113-pixel width hit the circle side, the middle and the far blank end for each.
    for (TAlignment align : {taLeftJustify, taRightJustify}) {
        for (int x : {2, 56, 110}) {
            SCOPED_TRACE(std::to_string(x) + (align == taLeftJustify ? " left-justified" : " right-justified"));
            // A fresh pair per case, with the other radio checked first, so the click has to move
            // the check from one sibling to the other. Both are deleted at the end of the
            // iteration.
            auto* other = make<TRadioButton>(form);
            auto* r = make<TRadioButton>(form);
            r->SetCaption("H264");
            r->SetBounds(64, 64, 113, 17);
            r->SetAlignment(align);
            other->SetChecked(true);
            int clicks = 0;
            r->OnClick = [&](TObject*) { ++clicks; };
            // y = 8 lies within the button's 17-pixel height; the press and release go to the
            // widget's own coordinates, with the global point from mapToGlobal.
            const QPointF at(x, 8);
            QMouseEvent press(QEvent::MouseButtonPress, at, r->Widget()->mapToGlobal(at), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, at, r->Widget()->mapToGlobal(at), Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(r->Widget(), &press);
            QApplication::sendEvent(r->Widget(), &release);
            EXPECT_TRUE(r->Checked());
            EXPECT_FALSE(other->Checked());
            EXPECT_EQ(clicks, 1);
            delete r;
            delete other;
        }
    }
}

// Unlike the combo, a radio group's SetItemIndex from code raises OnClick. A click on one of its
// buttons moves ItemIndex and raises it again.
TEST_F(VclTest, RadioGroupSelectsByCodeAndRaisesClick) {
    auto* g = make<TRadioGroup>(form);
    g->SetBounds(216, 32, 113, 49);
    int clicks = 0;
    g->OnClick = [&](TObject*) { ++clicks; };
    g->Items()->Add("on");
    g->Items()->Add("off");
    g->SetItemIndex(1);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(g->Buttons(1)->Checked());
    g->Buttons(0)->Click();
    EXPECT_EQ(g->ItemIndex(), 0);
    EXPECT_FALSE(g->Buttons(1)->Checked());
    EXPECT_EQ(clicks, 2);
}

TEST_F(VclTest, LabelAutoSizesToItsText) {
    auto* l = make<TLabel>(form);
    l->SetCaption("0");
    int w0 = l->Width();
    l->SetCaption("000");
    EXPECT_GT(w0, 0);
    // Three digits must be at least three times one digit, less one pixel for rounding. Bold text
    // must not be narrower than that.
    EXPECT_GE(l->Width(), 3 * w0 - 1);
    EXPECT_EQ(l->Height(), 13);  // the VCL's 8-point line
    l->Font()->SetStyle(fsBold);
    EXPECT_GE(l->Width(), 3 * w0);
}

// The byte captions must come out as the Unicode texts in the expectations, and typed text must
// return to the control as its single Windows-1251 byte.
TEST_F(VclTest, CaptionsAreWindows1251AndShownAsUnicode) {
    auto* l = make<TLabel>(form);
    l->SetCaption("\xC3\xF0\xEE\xEC\xEA\xEE\xF1\xF2\xFC");
    EXPECT_EQ(static_cast<QLabel*>(l->Widget())->text(), QString::fromUtf8("Громкость"));
    auto* b = make<TButton>(form);
    b->SetCaption("\xC2\xFB\xF5\xEE\xE4");
    EXPECT_EQ(static_cast<QPushButton*>(b->Widget())->text(), QString::fromUtf8("Выход"));
    // Typed text comes back as Windows-1251 bytes.
    auto* e = make<TEdit>(form);
    // Key code 0 with only the text set, so the edit inserts the typed character and nothing
    // depends on a key mapping.
    QKeyEvent k(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("Ж"));
    QApplication::sendEvent(e->Widget(), &k);
    EXPECT_EQ(e->Text(), "\xC6");
}

// Sheets fill the page control less its frame: in 400×300 a sheet sits at 4,24 and is 400−8 = 392
// wide and 300−24−4 = 272 high. Selecting a page by code is silent; ChooseTab stands for the user
// and raises OnChange.
TEST_F(VclTest, PageControlSelectsByCodeSilentlyAndByUserWithChange) {
    auto* pc = make<TPageControl>(form);
    pc->SetBounds(0, 0, 400, 300);
    auto* a = new TTabSheet(form);
    a->SetPageControl(pc);
    auto* b = new TTabSheet(form);
    b->SetPageControl(pc);
    int changes = 0;
    pc->OnChange = [&](TObject*) { ++changes; };
    EXPECT_EQ(a->Left(), 4);
    EXPECT_EQ(a->Top(), 24);
    EXPECT_EQ(a->Width(), 392);
    EXPECT_EQ(a->Height(), 272);
    pc->SetActivePageIndex(1);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(b->Visible());
    EXPECT_FALSE(a->Visible());
    pc->ChooseTab(0);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(pc->ActivePage(), a);
    delete b;  // a freed sheet leaves its page control
    EXPECT_EQ(pc->PageCount(), 1);
}

TEST_F(VclTest, ParentFreesChildrenAndFreedChildLeavesParent) {
    auto* panel = make<TPanel>(form);
    auto* b = make<TButton>(panel);
    make<TLabel>(panel);
    EXPECT_EQ(panel->ControlCount(), 2);
    // Deleting one child directly must take it out of the panel's list, leaving only the label.
    delete b;
    EXPECT_EQ(panel->ControlCount(), 1);
    delete panel;  // frees the label too (ASan would see a leak or a double free)
    EXPECT_EQ(form->ControlCount(), 0);
}

// A child's font follows its parent's changes until the child sets its own. After that, resetting
// the parent's style to 0 leaves the child's bold and strike-out as they were.
TEST_F(VclTest, ChildFontFollowsParentUntilSetItself) {
    auto* g = make<TGroupBox>(form);
    auto* l = make<TLabel>(g);
    g->Font()->SetStyle(fsBold);
    EXPECT_EQ(l->Font()->Style, unsigned(fsBold));
    l->Font()->SetStyle(fsBold | fsStrikeOut);
    g->Font()->SetStyle(0);
    EXPECT_EQ(l->Font()->Style, unsigned(fsBold | fsStrikeOut));
}

// The font colour goes into the active palette only. The disabled roles stay at grey 128,128,128
// for both text and window text.
TEST_F(VclTest, DisabledControlDrawsGreyTextWhateverItsFontColour) {
    auto* e = make<TEdit>(form);
    e->Font()->SetColor(clRed);
    const QPalette& p = e->Widget()->palette();
    EXPECT_EQ(p.color(QPalette::Active, QPalette::Text), QColor(255, 0, 0));
    EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Text), QColor(128, 128, 128));
    EXPECT_EQ(p.color(QPalette::Disabled, QPalette::WindowText), QColor(128, 128, 128));
}

// Position 100 from the start raises one change. 150 is clamped to Max = 100, which equals the
// current position, so there is no second change.
TEST_F(VclTest, TrackBarChangeFiresForCodeAndClampsToRange) {
    auto* t = make<TTrackBar>(form);
    t->SetMax(100);
    int changes = 0;
    t->OnChange = [&](TObject*) { ++changes; };
    t->SetPosition(100);
    t->SetPosition(150);
    EXPECT_EQ(t->Position(), 100);
    EXPECT_EQ(changes, 1);
}

// Selecting a node from code raises OnChange with that node; clearing the items raises nothing and
// leaves no selection.
TEST_F(VclTest, TreeSelectionByCodeRaisesChange) {
    auto* tv = make<TTreeView>(form);
    TImageList il(nullptr);
    il.Add(TBitmap(16, 16));
    tv->SetImages(&il);
    TTreeNode* seen = nullptr;
    tv->OnChange = [&](TObject*, TTreeNode* n) { seen = n; };
    tv->Items()->Add(nullptr, "a");
    TTreeNode* n1 = tv->Items()->Add(nullptr, "b");
    n1->SetImageIndex(0);
    n1->SetSelected(true);
    EXPECT_EQ(seen, n1);
    EXPECT_EQ(n1->Index(), 1);
    seen = nullptr;
    tv->Items()->Clear();  // clearing raises nothing
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(tv->Selected(), nullptr);
    // The image list is a local destroyed before TearDown frees the tree, so the tree lets go of
    // it here first.
    tv->SetImages(nullptr);
}

// The 46×46 red glyph is drawn at 8,8 on a white 62×62 picture. Red starts at 8,8; 7,8 is still
// white; 8 + 46 = 54 is the first white column and row past the glyph.
TEST_F(VclTest, PictureControlsShowTheirBitmaps) {
    TImageList list(nullptr, 46, 46);
    TBitmap glyph(46, 46);
    glyph.Canvas()->Brush()->Color = clRed;
    glyph.Canvas()->FillRect({0, 0, 46, 46});
    list.Add(glyph);

    auto* img = make<TImage>(form);
    img->SetBounds(40, 20, 62, 62);
    img->Canvas()->Brush()->Color = clWhite;
    EXPECT_EQ(img->Picture()->Width(), 62);  // made at the control's size when first drawn on
    img->Canvas()->FillRect({0, 0, 62, 62});
    list.Draw(img->Canvas(), 8, 8, 0);
    QPixmap shown = static_cast<QLabel*>(img->Widget())->pixmap();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.toImage().pixel(8, 8), qRgb(255, 0, 0));
    EXPECT_EQ(shown.toImage().pixel(7, 8), qRgb(255, 255, 255));
    EXPECT_EQ(shown.toImage().pixel(54, 54), qRgb(255, 255, 255));

    auto* sb = make<TSpeedButton>(form);
    sb->SetBounds(160, 90, 46, 46);
    sb->SetFlat(true);
    sb->SetGlyph(list.Bitmap(0));
    int clicks = 0;
    sb->OnClick = [&](TObject*) { ++clicks; };
    // Clicking the underlying QToolButton must reach the speed button's OnClick.
    static_cast<QToolButton*>(sb->Widget())->click();
    EXPECT_EQ(clicks, 1);
    // The list holds a single picture, so index 5 draws nothing and must not fail.
    list.Draw(img->Canvas(), 0, 0, 5);  // no such picture: nothing
}

// The scroll box's inner widget grows to hold its controls. A label at 8,400 sized 500×13 makes it
// 8 + 500 = 508 wide and 400 + 13 = 413 high, and the label's widget is parented to that inner
// widget.
TEST_F(VclTest, ScrollBoxContentGrowsWithItsControls) {
    auto* box = make<TScrollBox>(form);
    box->SetBounds(0, 20, 300, 250);
    auto* l = make<TLabel>(box);
    l->SetBounds(8, 400, 500, 13);
    QWidget* inner = static_cast<QScrollArea*>(box->Widget())->widget();
    EXPECT_EQ(l->Widget()->parentWidget(), inner);
    EXPECT_EQ(inner->width(), 508);
    EXPECT_EQ(inner->height(), 413);
}

// OnChangingEx is asked with the new position already held to Min..Max, and refusing leaves
// Position as it was. From 40 with Increment 20 the first ask is 60 held to 50 (refused), then 50
// (allowed), then 50 − 20 = 30 down.
TEST_F(VclTest, UpDownAsksBeforeItMoves) {
    auto* ud = make<TUpDown>(form);
    ud->Min = 10;
    ud->Max = 50;
    ud->Increment = 20;
    ud->SetPosition(40);
    std::vector<std::pair<int, TUpDownDirection>> asked;
    bool allow = false;
    ud->OnChangingEx = [&](TObject*, bool& ok, short nv, TUpDownDirection d) {
        asked.emplace_back(nv, d);
        ok = allow;
    };
    ud->ClickArrow(true);
    EXPECT_EQ(ud->Position(), 40);
    allow = true;
    ud->ClickArrow(true);
    EXPECT_EQ(ud->Position(), 50);  // held at Max
    ud->ClickArrow(false);
    EXPECT_EQ(ud->Position(), 30);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], std::make_pair(50, updUp));
    EXPECT_EQ(asked[2], std::make_pair(30, updDown));
}

// Lines and filled rectangles stop one pixel short of their end coordinates. LineTo(4,5) paints x
// 0..3 and leaves the pen at 4; FillRect {2,0,4,2} covers x 2..3 and y 0..1; the polyline to 9,9
// stops at 8,9.
TEST(VclCanvas, LinesAndRectanglesLeaveOutTheirLastPixel) {
    EnsureApplication();
    TBitmap b(10, 10);
    TCanvas* c = b.Canvas();
    c->Brush()->Color = clBlack;
    c->FillRect({0, 0, 10, 10});
    c->Pen()->Color = clAqua;
    c->MoveTo(0, 5);
    c->LineTo(4, 5);
    EXPECT_EQ(c->Pixel(3, 5), clAqua);
    EXPECT_EQ(c->Pixel(4, 5), clBlack);
    EXPECT_EQ(c->PenPos().x, 4);
    c->Brush()->Color = clRed;
    c->FillRect({2, 0, 4, 2});
    EXPECT_EQ(c->Pixel(3, 1), clRed);
    EXPECT_EQ(c->Pixel(4, 1), clBlack);
    EXPECT_EQ(c->Pixel(3, 2), clBlack);
    TPoint pts[] = {{0, 9}, {9, 9}};
    c->Polyline(pts, 2);
    EXPECT_EQ(c->Pixel(8, 9), clAqua);
    EXPECT_EQ(c->Pixel(9, 9), clBlack);
    c->FillRect({-5, -5, 100, 100});  // clipped, no crash
}

// A 1 ms timer is polled for up to 2000 rounds of about 1 ms each. After SetEnabled(false), 20
// more rounds must leave the count unchanged.
TEST_F(VclTest, TimerFiresOnTheMainThreadAndStopsWhenDisabled) {
    TTimer t(nullptr);
    t.SetInterval(1);
    std::atomic<int> fired{0};
    t.OnTimer = [&](TObject*) { ++fired; };
    t.SetEnabled(true);
    for (int i = 0; i < 2000 && fired == 0; ++i) {
        Application->ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(fired, 0);
    t.SetEnabled(false);
    int seen = fired;
    for (int i = 0; i < 20; ++i) {
        Application->ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(fired, seen);
    // Enabled from another thread: posted, and dropped when the timer is gone by then.
    auto* late = new TTimer(nullptr);
    std::thread th([&] { late->SetEnabled(true); });
    th.join();
    delete late;
    Application->ProcessMessages();
}

// A queued answer is returned as is; with none queued the headless box gives its first button,
// IDOK for MB_OKCANCEL. Both boxes are logged in script::Shown in order.
TEST_F(VclTest, ScriptedMessageBoxIsAnsweredAndLogged) {
    script::PushAnswer(IDCANCEL);
    EXPECT_EQ(MessageBox("\xCE\xF8\xE8\xE1\xEA\xE0", "t", MB_OKCANCEL), IDCANCEL);
    // Headless and nothing queued: the first button.
    EXPECT_EQ(MessageBox("x", "t", MB_OKCANCEL), IDOK);
    ASSERT_EQ(script::Shown().size(), 2u);
    EXPECT_EQ(script::Shown()[0].text, "\xCE\xF8\xE8\xE1\xEA\xE0");
    script::PushInput(true, "42");
    AnsiString v = "1";
    // A queued input of true and "42" makes InputQuery return true and put "42" into v.
    EXPECT_TRUE(InputQuery("c", "p", v));
    EXPECT_EQ(v, "42");
    EXPECT_FALSE(InputQuery("c", "p", v));  // nothing queued: cancel
}

// The handler's exception must not leave sendEvent. The layer shows its message as a box with
// MB_ICONERROR, which the headless script logs.
TEST_F(VclTest, ExceptionInAnEventHandlerIsShownAndTheLoopGoesOn) {
    auto* b = make<TButton>(form);
    b->SetCaption("x");
    b->OnClick = [](TObject*) { throw std::runtime_error("broken handler"); };
    form->Show();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
    QApplication::sendEvent(b->Widget(), &press);
    QApplication::sendEvent(b->Widget(), &release);
    ASSERT_EQ(script::Shown().size(), 1u);
    EXPECT_EQ(script::Shown()[0].text, "broken handler");
    EXPECT_EQ(script::Shown()[0].flags & MB_ICONERROR, unsigned(MB_ICONERROR));
}

// With a modal handler set, ShowModal hands it the form and returns the ModalResult the OK button
// sets before closing. With no handler, the headless form closes at once with mrCancel and runs
// OnClose once.
TEST_F(VclTest, ModalFormIsDrivenByTheScript) {
    auto* dlg = new TForm(nullptr);
    auto* ok = make<TButton>(dlg);
    ok->OnClick = [&](TObject*) { dlg->ModalResult = mrOk; dlg->Close(); };
    script::SetModalHandler([&](TForm* f) {
        EXPECT_EQ(f, dlg);
        ok->Click();
    });
    EXPECT_EQ(dlg->ShowModal(), mrOk);
    script::SetModalHandler(nullptr);
    int closes = 0;
    dlg->OnClose = [&](TObject*, TCloseAction&) { ++closes; };
    EXPECT_EQ(dlg->ShowModal(), mrCancel);  // headless: closed at once
    EXPECT_EQ(closes, 1);
    delete dlg;
}

// A setter called off the main thread is posted: the caption is still empty after join and takes
// the value only when ProcessMessages runs the post.
TEST_F(VclTest, CallsFromAnotherThreadArePostedToTheMainThread) {
    auto* l = make<TLabel>(form);
    std::thread t([&] { l->SetCaption("from thread"); });
    t.join();
    EXPECT_EQ(l->Caption(), "");  // not yet: posted
    Application->ProcessMessages();
    EXPECT_EQ(l->Caption(), "from thread");
    // A control freed before the post runs is left alone.
    auto* l2 = make<TLabel>(form);
    std::thread t2([&] { l2->SetCaption("late"); });
    t2.join();
    delete l2;
    Application->ProcessMessages();
}

// The PNG has the client size 200×100, not the form's outer size.
TEST_F(VclTest, FormSavesAsPngOfItsClientArea) {
    form->SetClientWidth(200);
    form->SetClientHeight(100);
    auto* p = make<TPanel>(form);
    p->SetBounds(10, 10, 50, 30);
    form->Show();
    auto path = std::filesystem::temp_directory_path() / "vcl_form_test.png";
    ASSERT_TRUE(form->SaveToPng(path.string()));
    QImage img(QString::fromStdString(path.string()));
    EXPECT_EQ(img.width(), 200);
    EXPECT_EQ(img.height(), 100);
    std::filesystem::remove(path);
}

// An auto-sized form becomes its panel's size plus its frame: 769×433 inside gives 777×460, that
// is 8 more across and 27 more down.
TEST_F(VclTest, AutoSizeFormFitsItsChildren) {
    form->SetAutoSize(true);
    auto* p = make<TPanel>(form);
    p->SetBounds(0, 0, 769, 433);
    EXPECT_EQ(form->Width(), 777);
    EXPECT_EQ(form->Height(), 460);
}

// A right-button press alone on the group box pops up the menu it was given. The item's Tag of 2
// reaches the count, showing OnClick gets the item as its sender.
TEST_F(VclTest, PopupMenuOnRightClickOfItsControl) {
    auto* g = make<TGroupBox>(form);
    TPopupMenu menu(nullptr);
    auto* item = new TMenuItem(&menu);
    item->SetCaption("x");
    item->SetTag(2);
    menu.Items()->Add(item);
    int clicks = 0;
    item->OnClick = [&](TObject* s) { clicks += static_cast<TComponent*>(s)->Tag(); };
    g->SetPopupMenu(&menu);
    form->Show();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(g->Widget(), &press);
    EXPECT_TRUE(menu.PoppedUp());
    item->Click();
    EXPECT_EQ(clicks, 2);
}

}  // namespace

#ifdef VCL_START_PROBE
// A GUI started where its display does not answer (it went away after it was asked, or was
// never there) runs on the offscreen platform, seen as headless, instead of ending the process.
TEST(VclStart, ADisplayThatDoesNotAnswerLeavesTheProcessAliveAndHeadless) {
    // A display number that nothing serves, held so that no other test's display takes it.
    vcl::test::FakeDisplay unserved(vcl::test::FakeDisplay::Where::kXLocal, vcl::test::FakeDisplay::Mode::kNotServing);
    // The fake stays alive through every case so that its display number stays taken and unserved
    // while the probe runs.
    ASSERT_TRUE(unserved.Listening());
    // unset holds the env options that remove variables, set holds the assignments; both are
    // pasted into the command line.
    struct Case {
        const char* what;
        std::string unset, set;
    } cases[] = {
        {"X display that nothing serves", "-u WAYLAND_DISPLAY -u XDG_SESSION_TYPE", "DISPLAY=:" + std::to_string(unserved.Number())},
        {"Wayland session without its socket", "-u DISPLAY", "XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=qel-none"},
        {"no display at all", "-u DISPLAY -u WAYLAND_DISPLAY", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The probe runs with Qt's platform choice and the script variable removed, leak checks
        // off and stderr dropped. The shell appends its exit code as rc=, so a crash or a nonzero
        // exit shows in the output.
        const std::string cmd = "env -u QT_QPA_PLATFORM -u QEL_VCL_SCRIPT " + c.unset + " ASAN_OPTIONS=detect_leaks=0 " +
                                c.set + " " VCL_START_PROBE " 2>/dev/null; echo rc=$?";
        std::string out;
        // If popen fails, out stays empty and the expectation below fails.
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        // The probe must print exactly the offscreen platform with headless=1 and exit with 0.
        EXPECT_EQ(out, "offscreen headless=1\nrc=0\n");
    }
}
#endif
