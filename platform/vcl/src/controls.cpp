// Standard and common controls.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>

#include "internal.h"

namespace vcl {

namespace {
// Sets the widget's palette Window colour to c and turns on autofill, without which Qt would not
// paint that colour behind the widget; a null widget is ignored.
void fillBackground(QWidget* w, TColor c) {
    if (!w) return;
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, qcolor(c));
    w->setPalette(p);
}
}  // namespace

// ---- panel and group box ----

namespace {
struct PanelWidget : QFrame {
    QLabel* text;
    // The caption is a child label covering the whole frame, so the text is drawn centred over the
    // raised panel.
    PanelWidget() {
        setFrameStyle(QFrame::Panel | QFrame::Raised);
        setLineWidth(1);
        text = new QLabel(this);
        text->setAlignment(Qt::AlignCenter);
    }
    // Keeps the label at the panel's full rectangle on every resize, so the centring follows
    // SetBounds.
    void resizeEvent(QResizeEvent* e) override {
        text->setGeometry(rect());
        QFrame::resizeEvent(e);
    }
};
}  // namespace

// The panel's starting colour is painted once here; later colour changes go through applyColor.
TPanel::TPanel(TComponent* AOwner) : TWinControl(AOwner, new PanelWidget) {
    SetBounds(0, 0, 185, 41);
    fillBackground(Widget(), color_);
}

void TPanel::applyCaption() {
    // Every widget access here and below checks for null, because Widget() gives null once Qt has
    // freed the widget.
    if (auto* w = static_cast<PanelWidget*>(Widget())) w->text->setText(qs(caption_));
}

TGroupBox::TGroupBox(TComponent* AOwner) : TWinControl(AOwner, new QGroupBox) { SetBounds(0, 0, 185, 105); }

void TGroupBox::applyCaption() {
    if (auto* w = static_cast<QGroupBox*>(Widget())) w->setTitle(qs(caption_));
}

// ---- label ----

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner, new QLabel) {
    static_cast<QLabel*>(Widget())->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Plain-text format keeps Qt from reading a caption as rich text.
    static_cast<QLabel*>(Widget())->setTextFormat(Qt::PlainText);
    autoSize_ = true;
    SetBounds(0, 0, 65, 13);
}

void TLabel::applyCaption() {
    if (auto* w = static_cast<QLabel*>(Widget())) w->setText(qs(caption_));
}

void TLabel::applyFont() {
    TControl::applyFont();
}

// Fits the label to its caption: width is the widest line and height is the line height times the
// number of lines.
void TLabel::adjustSize() {
    QFontMetrics fm(qfont(font_));
    // An empty caption measures as one blank, as in the VCL.
    QString t = caption_.empty() ? QStringLiteral(" ") : qs(caption_);
    int w = 0;
    // For example, "ab\ncdef" splits into two lines, so w is the advance of "cdef" and h is twice
    // fm.height().
    for (const QString& line : t.split('\n')) w = std::max(w, fm.horizontalAdvance(line));
    int h = fm.height() * int(t.count('\n') + 1);
    TControl::SetBounds(left_, top_, w, h);
}

// ---- buttons ----

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner, new QPushButton) {
    SetBounds(0, 0, 75, 25);
    // A user's press and a programmatic Click both run Click(); the widget is the connection's
    // context, so the connection ends when the widget is destroyed.
    QObject::connect(static_cast<QPushButton*>(Widget()), &QPushButton::clicked, Widget(), [this] { Click(); });
}

void TButton::applyCaption() {
    if (auto* w = static_cast<QPushButton*>(Widget())) w->setText(qs(caption_));
}

TSpeedButton::TSpeedButton(TComponent* AOwner) : TControl(AOwner, new QToolButton) {
    SetBounds(0, 0, 23, 22);
    auto* b = static_cast<QToolButton*>(Widget());
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    QObject::connect(b, &QToolButton::clicked, b, [this] { Click(); });
}

void TSpeedButton::SetFlat(bool f) {
    flat_ = f;
    // Auto-raise draws the button without a frame until the mouse is over it, which gives the flat
    // look.
    if (auto* b = static_cast<QToolButton*>(Widget())) b->setAutoRaise(f);
}

void TSpeedButton::SetGlyph(const TBitmap& g) {
    if (auto* b = static_cast<QToolButton*>(Widget())) {
        QPixmap pm = QPixmap::fromImage(g.Image());
        b->setIcon(QIcon(pm));
        // The icon size is taken from the pixmap, so the glyph is drawn at its own size rather
        // than scaled.
        b->setIconSize(pm.size());
    }
}

void TSpeedButton::applyCaption() {
    if (auto* b = static_cast<QToolButton*>(Widget())) b->setText(qs(caption_));
}

// ---- edit ----

TCustomEdit::TCustomEdit(TComponent* AOwner) : TWinControl(AOwner, new QLineEdit) {
    auto* e = static_cast<QLineEdit*>(Widget());
    autoSize_ = true;
    color_ = clWindow;
    ownColor_ = true;
    SetBounds(0, 0, 121, 21);
    // Every text change, typed or set by SetText, reaches Change.
    QObject::connect(e, &QLineEdit::textChanged, e, [this] { Change(); });
}

AnsiString TCustomEdit::Text() const {
    auto* e = static_cast<QLineEdit*>(Widget());
    // The widget's text is converted back to Windows-1251 bytes; the result is empty once the
    // widget is gone.
    return e ? as(e->text()) : AnsiString();
}

void TCustomEdit::SetText(const AnsiString& s) {
    // Off the main thread, the call is posted with the alive_ token and returns at once; the
    // posted call runs SetText again on the main thread.
    if (postIfOffThread(alive_, [=, this] { SetText(s); })) return;
    // The widget is left alone when its text already equals s; otherwise setText raises
    // textChanged and, through it, Change.
    if (auto* e = static_cast<QLineEdit*>(Widget()); e && as(e->text()) != s) e->setText(qs(s));
}

void TCustomEdit::SetReadOnly(bool v) {
    readOnly_ = v;
    if (auto* e = static_cast<QLineEdit*>(Widget())) e->setReadOnly(v);
}

void TCustomEdit::SelectAll() {
    if (auto* e = static_cast<QLineEdit*>(Widget())) e->selectAll();
}

int TCustomEdit::SelLength() const {
    auto* e = static_cast<QLineEdit*>(Widget());
    // The length is counted in the widget's characters of the selection, not in AnsiString bytes;
    // it is 0 without a widget.
    return e ? int(e->selectedText().size()) : 0;
}

void TCustomEdit::applyFont() {
    TWinControl::applyFont();
}

void TCustomEdit::adjustSize() {
    // The VCL's edit height: the font's character height plus twice the 3-D border.
    QFontMetrics fm(qfont(font_));
    SetBounds(left_, top_, width_, fm.height() + 8);
}

// ---- check box and radio button ----

void TButtonControl::SetChecked(bool v) {
    // An unchanged state returns before fireClick, so OnClick is raised only by a real change.
    if (v == checked_) return;
    checked_ = v;
    if (auto* b = static_cast<QAbstractButton*>(Widget())) {
        // Signals that setChecked raises are blocked, so the widget's own handlers do not call
        // back into SetChecked.
        QSignalBlocker block(b);
        b->setChecked(v);
    }
    fireClick();
}

// Toggles the state as a user's click does, and raises OnClick through SetChecked.
void TButtonControl::Click() { SetChecked(!checked_); }

void TButtonControl::applyCaption() {
    if (auto* b = static_cast<QAbstractButton*>(Widget())) b->setText(qs(caption_));
}

TCheckBox::TCheckBox(TComponent* AOwner) : TButtonControl(AOwner, new QCheckBox) {
    SetBounds(0, 0, 97, 17);
    auto* b = static_cast<QCheckBox*>(Widget());
    // Qt has already toggled the box when clicked fires; SetChecked records that state and raises
    // OnClick.
    QObject::connect(b, &QCheckBox::clicked, b, [this](bool on) { SetChecked(on); });
}

namespace {

// A radio button that the whole of its rectangle hits, as a Windows button window is: Qt's own
// answers only on the circle and the caption text.
class WholeRadioButton : public QRadioButton {
protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace

TRadioButton::TRadioButton(TComponent* AOwner) : TButtonControl(AOwner, new WholeRadioButton) {
    SetBounds(0, 0, 113, 17);
    auto* b = static_cast<QRadioButton*>(Widget());
    // Qt's own exclusivity is turned off. SetChecked instead unchecks the other radio buttons
    // under the same VCL parent.
    b->setAutoExclusive(false);
    QObject::connect(b, &QRadioButton::clicked, b, [this] {
        // A click on a checked button changes nothing; the widget keeps our state.
        if (checked_) {
            // With auto-exclusive off, Qt's click has just unchecked a checked button. It is
            // checked again with signals blocked, and the SetChecked below then returns at once
            // because the state has not changed.
            QSignalBlocker block(Widget());
            static_cast<QRadioButton*>(Widget())->setChecked(true);
        }
        SetChecked(true);
    });
}

void TRadioButton::SetChecked(bool v) {
    if (v == checked_) return;
    checked_ = v;
    if (auto* b = static_cast<QAbstractButton*>(Widget())) {
        QSignalBlocker block(b);
        b->setChecked(v);
    }
    if (!v) return;  // unchecking raises nothing
    // Only TRadioButton siblings of the same parent are unchecked. They are unchecked through
    // SetChecked(false), which raises nothing, so OnClick fires once, for this button.
    if (parent_) {
        for (int i = 0; i < parent_->ControlCount(); ++i) {
            auto* r = dynamic_cast<TRadioButton*>(parent_->Controls(i));
            if (r && r != this && r->checked_) r->SetChecked(false);
        }
    }
    fireClick();
}

void TRadioButton::SetAlignment(TAlignment a) {
    // taLeftJustify puts the caption left of the circle by mirroring the widget's layout; any
    // other alignment keeps the circle on the left.
    if (QWidget* w = Widget()) w->setLayoutDirection(a == taLeftJustify ? Qt::RightToLeft : Qt::LeftToRight);
}

// ---- combo box ----

TComboBox::TComboBox(TComponent* AOwner) : TWinControl(AOwner, new QComboBox) {
    SetBounds(0, 0, 145, 21);
    auto* c = static_cast<QComboBox*>(Widget());
    // On each change of the strings, the widget's list is rebuilt from items_ and the selected
    // index is kept while it still exists. For example, index 2 with the list cleared to 0 items
    // gives -1, and -1 stays -1.
    items_.OnChange = [this] {
        auto* c = static_cast<QComboBox*>(Widget());
        if (!c) return;
        QSignalBlocker block(c);
        int keep = c->currentIndex();
        c->clear();
        for (int i = 0; i < items_.Count(); ++i) c->addItem(qs(items_.Strings(i)));
        c->setCurrentIndex(keep < items_.Count() ? keep : -1);
    };
    // activated is raised only by a user's choice, so setting the index from code raises no
    // OnChange.
    QObject::connect(c, &QComboBox::activated, c, [this] {
        if (OnChange) OnChange(this);
    });
}

int TComboBox::ItemIndex() const {
    auto* c = static_cast<QComboBox*>(Widget());
    return c ? c->currentIndex() : -1;
}

void TComboBox::SetItemIndex(int i) {
    if (auto* c = static_cast<QComboBox*>(Widget())) {
        QSignalBlocker block(c);
        // An index outside 0..Count()-1 clears the selection; no OnChange is raised.
        c->setCurrentIndex(i >= 0 && i < items_.Count() ? i : -1);
    }
}

void TComboBox::Choose(int i) {
    SetItemIndex(i);
    // Selects the item and raises OnChange, as a user's choice does.
    if (OnChange) OnChange(this);
}

// ---- radio group ----

TRadioGroup::TRadioGroup(TComponent* AOwner) : TWinControl(AOwner, new QGroupBox) {
    SetBounds(0, 0, 185, 105);
    // Any change of the items recreates all of the radio buttons.
    items_.OnChange = [this] { rebuild(); };
}

void TRadioGroup::applyCaption() {
    if (auto* w = static_cast<QGroupBox*>(Widget())) w->setTitle(qs(caption_));
}

void TRadioGroup::SetColumns(int c) {
    // At least one column is kept, since arrange divides by columns_.
    columns_ = std::max(1, c);
    arrange();
}

void TRadioGroup::SetBounds(int l, int t, int w, int h) {
    TWinControl::SetBounds(l, t, w, h);
    arrange();
}

void TRadioGroup::rebuild() {
    // The old buttons are deleted; the new ones are owned by the group and parented to it.
    for (TRadioButton* b : buttons_) delete b;
    buttons_.clear();
    for (int i = 0; i < items_.Count(); ++i) {
        auto* b = new TRadioButton(this);
        b->SetCaption(items_.Strings(i));
        b->SetParent(this);
        // A button's click records its index i and raises the group's OnClick; nothing happens
        // while updating_ is set.
        b->OnClick = [this, i](TObject*) {
            if (updating_) return;
            itemIndex_ = i;
            fireClick();
        };
        buttons_.push_back(b);
    }
    // A selection past the new count is dropped: itemIndex_ 4 with 3 new items becomes -1.
    if (itemIndex_ >= int(buttons_.size())) itemIndex_ = -1;
    if (itemIndex_ >= 0) {
        // updating_ keeps the re-check of the kept item from raising the group's OnClick.
        updating_ = true;
        buttons_[size_t(itemIndex_)]->SetChecked(true);
        updating_ = false;
    }
    arrange();
}

void TRadioGroup::arrange() {
    if (buttons_.empty()) return;
    QFontMetrics fm(qfont(font_));
    int count = int(buttons_.size());
    // Buttons fill columns top to bottom. Take width 185, height 105, 3 items, 1 column and
    // fm.height() 13: perCol 3, bw 175, room 87, bh 29 and topMargin 14, so the buttons sit at y
    // 14, 43 and 72.
    int perCol = (count + columns_ - 1) / columns_;
    int bw = (width_ - 10) / columns_;
    int room = height_ - fm.height() - 5;
    int bh = room / std::max(perCol, 1);
    // Half of the room left over after equal rows is added above the first row, which centres the
    // rows vertically.
    int topMargin = fm.height() + 1 + (room % std::max(perCol, 1)) / 2;
    for (int i = 0; i < count; ++i) {
        int col = i / perCol, row = i % perCol;
        buttons_[size_t(i)]->SetBounds(col * bw + 8, row * bh + topMargin, bw, bh);
    }
}

void TRadioGroup::SetItemIndex(int i) {
    if (i < -1) i = -1;
    // i is clamped to -1..count-1: with 3 buttons, 7 becomes 2; with no buttons, any index becomes
    // -1.
    if (i >= int(buttons_.size())) i = int(buttons_.size()) - 1;
    if (i == itemIndex_) return;
    // Unchecking the old button raises nothing. Checking the new one runs its OnClick handler,
    // which sets itemIndex_ to i again and raises the group's OnClick.
    if (itemIndex_ >= 0) buttons_[size_t(itemIndex_)]->SetChecked(false);
    itemIndex_ = i;
    if (i >= 0) buttons_[size_t(i)]->SetChecked(true);  // raises OnClick through the button
}

// ---- track bar ----

TTrackBar::TTrackBar(TComponent* AOwner) : TWinControl(AOwner, new QSlider(Qt::Horizontal)) {
    SetBounds(0, 0, 150, 45);
    auto* s = static_cast<QSlider*>(Widget());
    s->setTickPosition(QSlider::TicksBelow);
    s->setRange(min_, max_);
    // A user's drag reaches SetPosition, which stores the value and raises OnChange.
    QObject::connect(s, &QSlider::valueChanged, s, [this](int v) { SetPosition(v); });
}

void TTrackBar::SetMin(int v) {
    min_ = v;
    if (auto* s = static_cast<QSlider*>(Widget())) {
        // Signals are blocked while Qt changes its range, so a value Qt clamps does not re-enter
        // SetPosition; the position is pulled into range explicitly below.
        QSignalBlocker b(s);
        s->setMinimum(v);
    }
    if (position_ < v) SetPosition(v);
}

void TTrackBar::SetMax(int v) {
    max_ = v;
    if (auto* s = static_cast<QSlider*>(Widget())) {
        QSignalBlocker b(s);
        s->setMaximum(v);
    }
    if (position_ > v) SetPosition(v);
}

void TTrackBar::SetFrequency(int f) {
    frequency_ = f;
    if (auto* s = static_cast<QSlider*>(Widget())) s->setTickInterval(f);
}

void TTrackBar::SetPosition(int v) {
    if (postIfOffThread(alive_, [=, this] { SetPosition(v); })) return;
    // Take min 0 and max 10: 15 becomes 10. When max is below min, the range collapses to min, so
    // min 5 and max 3 give 5 for any v.
    v = std::clamp(v, min_, std::max(min_, max_));
    if (v == position_) return;
    position_ = v;
    if (auto* s = static_cast<QSlider*>(Widget())) {
        // Blocking keeps setValue from re-entering through valueChanged, so OnChange fires once,
        // and only for a real change.
        QSignalBlocker b(s);
        s->setValue(v);
    }
    if (OnChange) OnChange(this);
}

// ---- page control ----

namespace {
struct PageWidget : QWidget {
    QFrame* frame;
    QTabBar* bar;
    PageWidget() {
        frame = new QFrame(this);
        frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
        frame->setLineWidth(2);
        bar = new QTabBar(this);
        bar->setDrawBase(false);
        bar->setExpanding(false);
    }
};
}  // namespace

TPageControl::TPageControl(TComponent* AOwner) : TWinControl(AOwner, new PageWidget) {
    SetBounds(0, 0, 289, 193);
    auto* pw = static_cast<PageWidget*>(Widget());
    // A tab change goes through ChooseTab, except while syncTabs rebuilds the bar; index -1, an
    // emptied bar, is ignored.
    QObject::connect(pw->bar, &QTabBar::currentChanged, pw, [this](int i) {
        if (syncing_ || i < 0) return;
        ChooseTab(i);
    });
}

TPageControl::~TPageControl() {
    // Sheets that outlive the control lose their back pointer, so their destructor and
    // SetPageControl never call into the freed control.
    for (TTabSheet* s : pages_) s->pageControl_ = nullptr;
}

void TPageControl::SetBounds(int l, int t, int w, int h) {
    TWinControl::SetBounds(l, t, w, h);
    layoutPages();
}

void TPageControl::applyFont() {
    TWinControl::applyFont();
    if (auto* pw = static_cast<PageWidget*>(Widget())) pw->bar->setFont(qfont(font_));
}

void TPageControl::layoutPages() {
    auto* pw = static_cast<PageWidget*>(Widget());
    if (!pw) return;
    // The tab bar takes a 21-pixel strip at the top, and the frame runs from y 22 down; max(0,
    // ...) keeps the sizes from going negative on a tiny control.
    pw->bar->setGeometry(2, 2, std::max(0, width_ - 4), 21);
    pw->frame->setGeometry(0, 22, width_, std::max(0, height_ - 22));
    // Every page gets width-8 by height-28 at the display origin. Only the page at active_ is
    // visible, and none is when active_ is -1.
    for (TTabSheet* s : pages_) s->SetBounds(DisplayLeft(), DisplayTop(), width_ - 8, height_ - 28);
    for (size_t i = 0; i < pages_.size(); ++i) pages_[i]->SetVisible(int(i) == active_);
}

void TPageControl::syncTabs() {
    auto* pw = static_cast<PageWidget*>(Widget());
    if (!pw) return;
    // syncing_ keeps the tab removals, the additions and setCurrentIndex from reaching ChooseTab.
    // The bar is rebuilt from pages_, with each sheet's tab visibility and active_ as the current
    // tab.
    syncing_ = true;
    while (pw->bar->count() > 0) pw->bar->removeTab(0);
    for (TTabSheet* s : pages_) {
        int i = pw->bar->addTab(qs(s->Caption()));
        pw->bar->setTabVisible(i, s->tabVisible_);
    }
    pw->bar->setCurrentIndex(active_);
    syncing_ = false;
}

void TPageControl::addPage(TTabSheet* s) {
    pages_.push_back(s);
    s->SetParent(this);
    // The first page added becomes the active one.
    if (active_ < 0) active_ = 0;
    syncTabs();
    layoutPages();
}

void TPageControl::removePage(TTabSheet* s) {
    pages_.erase(std::remove(pages_.begin(), pages_.end(), s), pages_.end());
    // The active index is pulled back to the last page: with 3 pages and active 2, removing one
    // gives 1, and removing the only page gives -1.
    if (active_ >= int(pages_.size())) active_ = int(pages_.size()) - 1;
    syncTabs();
    layoutPages();
}

void TPageControl::SetActivePageIndex(int i) {
    // -1, meaning no active page, is accepted; any other index out of range is ignored.
    if (i < -1 || i >= int(pages_.size())) return;
    active_ = i;
    syncTabs();
    layoutPages();
}

void TPageControl::SetActivePage(TTabSheet* s) {
    auto it = std::find(pages_.begin(), pages_.end(), s);
    if (it != pages_.end()) SetActivePageIndex(int(it - pages_.begin()));
}

void TPageControl::ChooseTab(int i) {
    // A hidden or missing tab is refused: the bar is put back to active_ and no OnChange is
    // raised.
    if (i < 0 || i >= int(pages_.size()) || !pages_[size_t(i)]->tabVisible_) {
        syncTabs();
        return;
    }
    SetActivePageIndex(i);
    if (OnChange) OnChange(this);
}

TTabSheet::TTabSheet(TComponent* AOwner) : TWinControl(AOwner, new QWidget) {}

TTabSheet::~TTabSheet() {
    if (pageControl_) pageControl_->removePage(this);
}

void TTabSheet::SetPageControl(TPageControl* pc) {
    if (pageControl_ == pc) return;
    // The sheet leaves its old control first, so it sits in at most one control's pages.
    if (pageControl_) pageControl_->removePage(this);
    pageControl_ = pc;
    if (pc) pc->addPage(this);
}

void TTabSheet::SetTabVisible(bool v) {
    tabVisible_ = v;
    if (pageControl_) pageControl_->syncTabs();
}

int TTabSheet::PageIndex() const {
    // The index is found by a linear search of the control's pages; it is -1 when the sheet
    // belongs to no control.
    if (!pageControl_) return -1;
    for (int i = 0; i < pageControl_->PageCount(); ++i)
        if (pageControl_->Pages(i) == this) return i;
    return -1;
}

void TTabSheet::applyCaption() {
    // A caption change shows by rebuilding the whole tab bar.
    if (pageControl_) pageControl_->syncTabs();
}

// ---- scroll box ----

TScrollBox::TScrollBox(TComponent* AOwner) : TWinControl(AOwner, new QScrollArea) {
    auto* sa = static_cast<QScrollArea*>(Widget());
    // The inner widget is not resizable, so it keeps the size childBoundsChanged gives it, and
    // scroll bars appear when the children reach past the visible area.
    sa->setWidgetResizable(false);
    auto* inner = new QWidget;
    inner->resize(0, 0);
    sa->setWidget(inner);
    SetBounds(0, 0, 185, 41);
}

QWidget* TScrollBox::ClientWidget() const {
    auto* sa = static_cast<QScrollArea*>(Widget());
    // Children are placed in the inner widget, so they scroll with it.
    return sa ? sa->widget() : nullptr;
}

void TScrollBox::childBoundsChanged() {
    // The inner widget spans the farthest right and bottom edges of the children. For example,
    // right edges 100 and 250 with bottoms 40 and 30 give 250 by 40; with no children it is 0 by
    // 0.
    int r = 0, b = 0;
    for (int i = 0; i < ControlCount(); ++i) {
        r = std::max(r, Controls(i)->BoundsRight());
        b = std::max(b, Controls(i)->BoundsBottom());
    }
    if (QWidget* in = ClientWidget()) in->resize(r, b);
}

// ---- tree view ----

namespace {
QTreeWidgetItem* itemOf(void* p) { return static_cast<QTreeWidgetItem*>(p); }
}  // namespace

TTreeView::TTreeView(TComponent* AOwner) : TWinControl(AOwner, new QTreeWidget) {
    items_.tree_ = this;
    color_ = clWindow;
    ownColor_ = true;
    SetBounds(0, 0, 121, 97);
    auto* t = static_cast<QTreeWidget*>(Widget());
    t->setHeaderHidden(true);
    t->setColumnCount(1);
    t->setRootIsDecorated(false);
    QObject::connect(t, &QTreeWidget::currentItemChanged, t, [this](QTreeWidgetItem* cur, QTreeWidgetItem*) {
        if (clearing_ || !cur) return;
        // Each Qt item holds its node's address under Qt::UserRole, and the handler maps the new
        // current item back to that node. Nothing is raised while clearing_ is set or when no item
        // is current.
        auto* n = reinterpret_cast<TTreeNode*>(cur->data(0, Qt::UserRole).value<quintptr>());
        if (OnChange) OnChange(this, n);
    });
}

TTreeView::~TTreeView() {
    // clearing_ is set first, so no current-item change during teardown raises OnChange.
    clearing_ = true;
    items_.nodes_.clear();
}

TTreeNode* TTreeView::Selected() const {
    auto* t = static_cast<QTreeWidget*>(Widget());
    if (!t || !t->currentItem()) return nullptr;
    return reinterpret_cast<TTreeNode*>(t->currentItem()->data(0, Qt::UserRole).value<quintptr>());
}

void TTreeView::SetSelected(TTreeNode* n) {
    if (auto* t = static_cast<QTreeWidget*>(Widget())) t->setCurrentItem(n ? itemOf(n->item_) : nullptr);
}

void TTreeView::SetImages(TImageList* il) {
    images_ = il;
    if (auto* t = static_cast<QTreeWidget*>(Widget()); t && il) t->setIconSize(QSize(il->Width(), il->Height()));
    // Every node's icon is refreshed, even when il is null, which clears the icons.
    for (auto& n : items_.nodes_) refreshIcon(n.get());
}

void TTreeView::refreshIcon(TTreeNode* n) {
    auto* it = itemOf(n->item_);
    if (!it) return;
    // An icon is shown only when a list is set and the node's index lies inside it; otherwise the
    // icon is cleared.
    if (images_ && n->image_ >= 0 && n->image_ < images_->Count())
        it->setIcon(0, QIcon(QPixmap::fromImage(images_->Bitmap(n->image_).Image())));
    else
        it->setIcon(0, QIcon());
}

TTreeNode* TTreeNodes::Add(TTreeNode*, const AnsiString& text) {
    // nodes_ owns the node and the tree widget owns the Qt item; the node and the item point to
    // each other.
    auto node = std::make_unique<TTreeNode>();
    node->tree_ = tree_;
    node->text_ = text;
    auto* t = static_cast<QTreeWidget*>(tree_->Widget());
    auto* it = new QTreeWidgetItem(QStringList{qs(text)});
    it->setData(0, Qt::UserRole, QVariant::fromValue(quintptr(node.get())));
    node->item_ = it;
    if (t) {
        // clearing_ is set so that a current-item change caused by adding the item raises no
        // OnChange.
        tree_->clearing_ = true;
        t->addTopLevelItem(it);
        tree_->clearing_ = false;
    }
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
}

void TTreeNodes::Clear() {
    auto* t = static_cast<QTreeWidget*>(tree_->Widget());
    tree_->clearing_ = true;
    // The Qt items go first, with clearing_ set, so that no OnChange can reach a node that is
    // being freed.
    if (t) t->clear();
    nodes_.clear();
    tree_->clearing_ = false;
}

void TTreeNode::SetText(const AnsiString& s) {
    text_ = s;
    if (item_) itemOf(item_)->setText(0, qs(s));
}

void TTreeNode::SetImageIndex(int i) {
    image_ = i;
    if (tree_) tree_->refreshIcon(this);
}

int TTreeNode::Index() const {
    // The index is found by a linear search of the tree's top-level nodes; it is -1 without a
    // tree.
    if (!tree_) return -1;
    for (int i = 0; i < tree_->items_.Count(); ++i)
        if (tree_->items_.Item(i) == this) return i;
    return -1;
}

bool TTreeNode::Selected() const { return tree_ && tree_->Selected() == this; }

void TTreeNode::SetSelected(bool v) {
    if (tree_ && v) tree_->SetSelected(this);
}

// ---- up-down and spin button ----

namespace {
struct ArrowPair : QWidget {
    QToolButton* up;
    QToolButton* down;
    ArrowPair() {
        up = new QToolButton(this);
        down = new QToolButton(this);
        up->setArrowType(Qt::UpArrow);
        down->setArrowType(Qt::DownArrow);
        up->setAutoRepeat(true);
        down->setAutoRepeat(true);
        // The arrows take no focus, so pressing them leaves focus where it was; with auto-repeat,
        // a held arrow keeps raising clicked.
        for (QToolButton* b : {up, down}) b->setFocusPolicy(Qt::NoFocus);
    }
    void resizeEvent(QResizeEvent*) override {
        // The odd pixel goes to the lower arrow: a height of 25 gives up 12 and down 13.
        int h = height() / 2;
        up->setGeometry(0, 0, width(), h);
        down->setGeometry(0, h, width(), height() - h);
    }
};
}  // namespace

TUpDown::TUpDown(TComponent* AOwner) : TWinControl(AOwner, new ArrowPair) {
    SetBounds(0, 0, 16, 24);
    auto* a = static_cast<ArrowPair*>(Widget());
    QObject::connect(a->up, &QToolButton::clicked, a, [this] { ClickArrow(true); });
    QObject::connect(a->down, &QToolButton::clicked, a, [this] { ClickArrow(false); });
}

void TUpDown::ClickArrow(bool up) {
    // The step is clamped to Min..Max. Take position 9, Increment 1 and Max 10: up gives 10, and a
    // second up gives 10 again, yet OnChangingEx is still raised.
    int nv = std::clamp(position_ + (up ? Increment : -Increment), Min, Max);
    bool allow = true;
    // The handler can veto the change by clearing allow; the proposed position is passed as a
    // short.
    if (OnChangingEx) OnChangingEx(this, allow, short(nv), up ? updUp : updDown);
    if (allow) position_ = nv;
}

TCSpinButton::TCSpinButton(TComponent* AOwner) : TWinControl(AOwner, new ArrowPair) {
    SetBounds(0, 0, 20, 25);
    auto* a = static_cast<ArrowPair*>(Widget());
    QObject::connect(a->up, &QToolButton::clicked, a, [this] { ClickUp(); });
    QObject::connect(a->down, &QToolButton::clicked, a, [this] { ClickDown(); });
}

void TCSpinButton::SetBounds(int l, int t, int w, int h) { TWinControl::SetBounds(l, t, w, h); }

void TCSpinButton::ClickUp() {
    // Focus moves to FocusControl before the click event, so the handler sees that control
    // focused.
    if (FocusControl) FocusControl->SetFocus();
    if (OnUpClick) OnUpClick(this);
}

void TCSpinButton::ClickDown() {
    if (FocusControl) FocusControl->SetFocus();
    if (OnDownClick) OnDownClick(this);
}

// ---- timer ----

struct TTimer::Impl {
    QTimer timer;
    // The token lets posted calls from apply detect that the timer has been freed.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner), impl_(new Impl) {
    EnsureApplication();
    QObject::connect(&impl_->timer, &QTimer::timeout, &impl_->timer, [this] { Fire(); });
    apply();
}

TTimer::~TTimer() = default;

void TTimer::SetInterval(unsigned ms) {
    interval_ = ms;
    apply();
}

void TTimer::SetEnabled(bool v) {
    enabled_ = v;
    apply();
}

void TTimer::apply() {
    // The posted call holds only a weak pointer, so it does nothing once the timer is freed.
    std::weak_ptr<bool> alive = impl_->alive;
    RunOnMain([this, alive] {
        if (!alive.lock()) return;
        // Stopping before every restart means each setter call starts the countdown over; a
        // disabled timer or a zero interval stays stopped.
        impl_->timer.stop();
        if (enabled_ && interval_ > 0) impl_->timer.start(int(interval_));
    });
}

// ---- menus ----

TMenuItem::TMenuItem(TComponent* AOwner) : TComponent(AOwner) {}

TMenuItem::~TMenuItem() {
    // The item removes itself from its parent's list and clears its children's back pointers, then
    // frees its own QAction.
    if (parentItem_) {
        auto& v = parentItem_->items_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    for (TMenuItem* i : items_) i->parentItem_ = nullptr;
    delete static_cast<QAction*>(action_);
}

void TMenuItem::SetCaption(const AnsiString& s) {
    caption_ = s;
    if (action_) static_cast<QAction*>(action_)->setText(qs(s));
}

void TMenuItem::Add(TMenuItem* item) {
    items_.push_back(item);
    item->parentItem_ = this;
    // A child gets a QAction only when this item has a menu_; triggering that action runs the
    // child's Click.
    if (menu_) {
        auto* a = new QAction(qs(item->caption_));
        static_cast<QMenu*>(menu_)->addAction(a);
        item->action_ = a;
        QObject::connect(a, &QAction::triggered, a, [item] { item->Click(); });
    }
}

// The root item is a component owned by the popup, and its menu_ is the QMenu that Popup shows.
TPopupMenu::TPopupMenu(TComponent* AOwner) : TComponent(AOwner), root_(new TMenuItem(this)) {
    EnsureApplication();
    root_->menu_ = new QMenu;
}

TPopupMenu::~TPopupMenu() {
    // menu_ is cleared first, and each top item's action is freed and nulled, so the item
    // destructors do not free those actions again.
    auto* m = static_cast<QMenu*>(root_->menu_);
    root_->menu_ = nullptr;
    for (int i = 0; i < root_->Count(); ++i) {
        delete static_cast<QAction*>(root_->Items(i)->action_);
        root_->Items(i)->action_ = nullptr;
    }
    delete m;
}

void TPopupMenu::Popup(int x, int y) {
    LastX = x, LastY = y;
    if (auto* m = static_cast<QMenu*>(root_->menu_)) {
        // The menu always uses a default TFont, whatever font the controls use.
        m->setFont(qfont(TFont()));
        // QMenu::popup takes x and y as global screen coordinates.
        m->popup(QPoint(x, y));
    }
}

bool TPopupMenu::PoppedUp() const {
    auto* m = static_cast<QMenu*>(root_->menu_);
    return m && m->isVisible();
}

}  // namespace vcl
