// Components, controls, ownership, text, fonts and events of the control layer.
#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QThread>

#include <algorithm>

#include "internal.h"
#include "win/codepage.h"

namespace vcl {

// Converts through the codepage helpers in both directions, so every caption and text crossing
// into Qt is turned into UTF-8 first, and Qt text coming back is turned into an AnsiString.
QString qs(const AnsiString& s) { return QString::fromStdString(qel::cp1251ToUtf8(s)); }
AnsiString as(const QString& s) { return qel::utf8ToCp1251(s.toStdString()); }

std::string AnsiToUtf8(const AnsiString& s) { return qel::cp1251ToUtf8(s); }
AnsiString Utf8ToAnsi(const std::string& s) { return qel::utf8ToCp1251(s); }

// With the high bit clear the value is a plain colour and only its low 24 bits are kept. With the
// high bit set, the low byte picks a fixed system colour, and any unlisted index falls back to the
// button face: for example 0x8000000F gives index 15, which is RGB(212, 208, 200).
TColor ColorToRGB(TColor c) {
    if (!(c & 0x80000000u)) return c & 0xFFFFFF;
    switch (c & 0xFF) {
    case 5: return clWhite;         // window
    case 8: return clBlack;         // window text
    case 15: return RGB(212, 208, 200);  // button face
    case 16: return RGB(128, 128, 128);  // button shadow
    case 18: return clBlack;        // button text
    default: return RGB(212, 208, 200);
    }
}

// The low byte is red, the next is green and the third is blue: a resolved 0x0000FF gives
// QColor(255, 0, 0).
QColor qcolor(TColor c) {
    TColor v = ColorToRGB(c);
    return QColor(int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255));
}

// The font's Name is not used; every control draws in the pinned family. A negative Height is
// taken as the pixel size itself, and a positive one is scaled by 13/16. For example, -11 gives 11
// px, 16 gives 13 px, and 0 is clamped to 1 px.
QFont qfont(const TFont& f) {
    QFont q(pinnedFamily());
    int px = f.Height < 0 ? -f.Height : std::max(1, f.Height * 13 / 16);
    q.setPixelSize(std::max(1, px));
    q.setBold(f.Style & fsBold);
    q.setItalic(f.Style & fsItalic);
    q.setUnderline(f.Style & fsUnderline);
    q.setStrikeOut(f.Style & fsStrikeOut);
    q.setStretch(QFont::SemiCondensed);  // the pinned cut (see loadPinnedFont)
    q.setHintingPreference(QFont::PreferFullHinting);
    q.setStyleStrategy(QFont::NoAntialias);
    return q;
}

// Each call builds a fresh QFont and metrics object, so the result always follows the font's
// current fields.
int FontCharHeight(const TFont& f) { return QFontMetrics(qfont(f)).height(); }
int TextWidth(const TFont& f, const AnsiString& text) { return QFontMetrics(qfont(f)).horizontalAdvance(qs(text)); }

// Copies only the four fields and does not call OnChange. Because of this, a control that follows
// its parent's font can take it over without ending that following (see the OnChange set in the
// TControl constructor).
void TFont::Assign(const TFont& f) {
    Name = f.Name;
    Height = f.Height;
    Style = f.Style;
    Color = f.Color;
}

// Returns the new item's index, and OnChange runs after the item is already in the list.
int TStrings::Add(const AnsiString& s) {
    items_.push_back(s);
    if (OnChange) OnChange();
    return int(items_.size()) - 1;
}

void TStrings::Clear() {
    items_.clear();
    if (OnChange) OnChange();
}

// Before a QCoreApplication exists, every thread counts as the main one, so RunOnMain then runs
// its function at once.
bool IsMainThread() {
    if (!QCoreApplication::instance()) return true;
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// From another thread the function is queued on the application object and runs later in the main
// event loop; the caller does not wait for it.
void RunOnMain(std::function<void()> fn) {
    if (IsMainThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// On the main thread this returns false so the caller goes on inline. Otherwise it queues the call
// and returns true, and the call runs only if the shared flag object still exists when the main
// thread reaches it.
bool postIfOffThread(const std::shared_ptr<bool>& alive, std::function<void()> fn) {
    if (IsMainThread()) return false;
    std::weak_ptr<bool> w = alive;
    RunOnMain([w, fn = std::move(fn)] {
        if (w.lock()) fn();
    });
    return true;
}

// ---- TComponent ----

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
    // Registering with the owner makes the owner's destructor delete this component.
    if (owner_) owner_->components_.push_back(this);
}

// Each deleted child removes itself from this vector in its own destructor (the block below),
// which is what lets this loop end. The component then unlinks itself from its own owner.
TComponent::~TComponent() {
    while (!components_.empty()) delete components_.back();
    if (owner_) {
        auto& v = owner_->components_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
}

// ---- TControl ----

TControl::TControl(TComponent* AOwner, QWidget* w) : TComponent(AOwner), impl_(new Impl) {
    EnsureApplication();
    impl_->widget = w;
    if (w) {
        w->hide();
        w->setAttribute(Qt::WA_DeleteOnClose, false);
        auto* hook = new EventHook(this);
        hook->setParent(w);
        w->installEventFilter(hook);
        impl_->hook = hook;
    }
    // Any direct change to the control's own font ends its following of the parent font.
    font_.OnChange = [this] {
        parentFont_ = false;
        applyFont();
    };
}

TControl::~TControl() {
    // Owned components go first: their widgets may live inside ours.
    if (impl_->hook) static_cast<EventHook*>(impl_->hook)->control = nullptr;
    if (parent_) {
        auto& v = parent_->children_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        parent_ = nullptr;
    }
    *alive_ = false;
    // The widget is deleted here, after the control has left its parent's child list.
    delete impl_->widget.data();
}

QWidget* TControl::Widget() const { return impl_->widget.data(); }

void TControl::SetBounds(int l, int t, int w, int h) {
    // A call from another thread is reposted to the main thread with the same arguments. Negative
    // sizes are clamped to 0, and the parent is told so that an auto-sizing parent can follow.
    if (postIfOffThread(alive_, [=, this] { SetBounds(l, t, w, h); })) return;
    left_ = l, top_ = t, width_ = std::max(0, w), height_ = std::max(0, h);
    applyGeometry();
    if (parent_) parent_->childBoundsChanged();
}

void TControl::applyGeometry() {
    // Geometry reaches the widget only once the control has a parent; until then the values are
    // kept and are applied by SetParent.
    if (QWidget* w = Widget(); w && parent_) w->setGeometry(left_, top_, width_, height_);
}

void TControl::SetCaption(const AnsiString& s) {
    if (postIfOffThread(alive_, [=, this] { SetCaption(s); })) return;
    // An unchanged caption returns early, so neither the widget text nor the auto-size is touched.
    if (s == caption_) return;
    caption_ = s;
    applyCaption();
    if (autoSize_) adjustSize();
}

void TControl::SetVisible(bool v) {
    if (postIfOffThread(alive_, [=, this] { SetVisible(v); })) return;
    visible_ = v;
    applyVisibility();
    if (parent_) parent_->childBoundsChanged();
}

// visible_ keeps the requested state even while the widget is forced hidden, so SetParent can
// apply it later.
void TControl::applyVisibility() {
    QWidget* w = Widget();
    if (!w) return;
    // A control without a parent is on no screen (it is not a window of its own).
    if (parent_) w->setVisible(visible_);
    else w->hide();
}

// True only when this control and every ancestor are visible and the topmost ancestor is a TForm.
bool TControl::Showing() const {
    const TControl* c = this;
    while (c) {
        if (!c->visible_) return false;
        if (!c->parent_) return dynamic_cast<const TForm*>(c) != nullptr;
        c = c->parent_;
    }
    return false;
}

void TControl::SetEnabled(bool v) {
    if (postIfOffThread(alive_, [=, this] { SetEnabled(v); })) return;
    enabled_ = v;
    if (QWidget* w = Widget()) w->setEnabled(v);
}

// Unlike the setters above, this one is not reposted from other threads.
void TControl::SetAutoSize(bool v) {
    autoSize_ = v;
    if (v) adjustSize();
}

// Order matters here. The old parent drops the control and re-lays out, the widget moves into the
// new parent's client widget, and font and colour are inherited. Geometry and visibility come
// next, because both need parent_. The new parent is told last.
void TControl::SetParent(TWinControl* p) {
    if (p == parent_) return;
    if (parent_) {
        auto& v = parent_->children_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        parent_->childBoundsChanged();
    }
    parent_ = p;
    QWidget* w = Widget();
    if (p) {
        p->children_.push_back(this);
        if (w) w->setParent(p->ClientWidget());
        if (parentFont_) {
            font_.Assign(p->font_);
            applyFont();
        }
        // The colour is inherited unless SetColor was called. applyColor is called either way, and
        // it does nothing unless a subclass overrides it.
        if (!ownColor_) color_ = p->color_;
        applyColor();
    } else if (w) {
        w->setParent(nullptr);
    }
    applyGeometry();
    applyVisibility();
    if (autoSize_) adjustSize();
    if (p) p->childBoundsChanged();
}

// Turning following off keeps whatever font the control has now.
void TControl::SetParentFont(bool v) {
    parentFont_ = v;
    if (v && parent_) {
        font_.Assign(parent_->font_);
        applyFont();
    }
}

// Called for each child by TWinControl::applyFont; a control with its own font ignores it.
void TControl::parentFontChanged(const TFont& f) {
    if (!parentFont_) return;
    font_.Assign(f);
    applyFont();
}

void TControl::applyFont() {
    if (QWidget* w = Widget()) {
        w->setFont(qfont(font_));
        QPalette pal = w->palette();
        QColor c = qcolor(font_.Color);
        // A disabled control keeps the application's grey text, whatever its font's colour.
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            pal.setColor(group, QPalette::WindowText, c);
            pal.setColor(group, QPalette::ButtonText, c);
            pal.setColor(group, QPalette::Text, c);
        }
        w->setPalette(pal);
    }
    if (autoSize_) adjustSize();
}

void TControl::SetColor(TColor c) {
    color_ = c;
    ownColor_ = true;
    applyColor();
}

// Does nothing for a plain control; TForm overrides it to paint its window colour.
void TControl::applyColor() {}

void TControl::Click() { fireClick(); }

// Buttons other than right and middle count as left, and the shift state is always passed as 0. A
// right click on a control with a popup menu opens it at screen coordinates and returns true, so
// the press is consumed.
bool TControl::mousePressed(int button, int x, int y) {
    TMouseButton b = button == Qt::RightButton ? mbRight : button == Qt::MiddleButton ? mbMiddle : mbLeft;
    if (OnMouseDown) OnMouseDown(this, b, 0, x, y);
    if (b == mbRight && popup_) {
        QPoint g = Widget() ? Widget()->mapToGlobal(QPoint(x, y)) : QPoint(x, y);
        popup_->Popup(g.x(), g.y());
        return true;
    }
    return false;
}

// ---- TWinControl ----

TWinControl::~TWinControl() {
    // Children are deleted from the back; each one removes itself from children_ in TControl's
    // destructor, so the loop ends.
    if (impl_->hook) static_cast<EventHook*>(impl_->hook)->control = nullptr;
    while (!children_.empty()) delete children_.back();
}

void TWinControl::applyFont() {
    TControl::applyFont();
    // Every child is offered the font, but only those that follow their parent take it; window
    // controls among them pass it further down through their own applyFont.
    for (TControl* c : children_) c->parentFontChanged(font_);
}

void TWinControl::SetFocus() {
    if (QWidget* w = Widget()) w->setFocus(Qt::OtherFocusReason);
}

bool TWinControl::Focused() const {
    QWidget* w = Widget();
    return w && w->hasFocus();
}

// Key is passed by reference: a handler that sets it to 0 swallows the key (see
// EventHook::eventFilter).
void TWinControl::KeyDown(std::uint16_t& Key, TShiftState Shift) {
    if (OnKeyDown) OnKeyDown(this, Key, Shift);
}

void TWinControl::KeyPress(char&) {}

namespace {
// Marks keys that have no virtual-key code, so KeyDown is skipped for them.
constexpr std::uint16_t kNoVirtualKey = 0xFFFF;

// Qt's codes for 0-9 and A-Z are their ASCII values, which are also the virtual-key codes, so
// these are passed through unchanged.
std::uint16_t virtualKey(const QKeyEvent* k) {
    switch (k->key()) {
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Backspace: return VK_BACK;
    default: break;
    }
    if (k->key() >= Qt::Key_0 && k->key() <= Qt::Key_9) return std::uint16_t(k->key());
    if (k->key() >= Qt::Key_A && k->key() <= Qt::Key_Z) return std::uint16_t(k->key());
    return kNoVirtualKey;  // Qt's codes of other keys are not virtual-key codes
}

// Bits: 1 for Shift, 2 for Alt, 4 for Ctrl; Ctrl+Shift gives 5.
TShiftState shiftState(Qt::KeyboardModifiers m) {
    TShiftState s = 0;
    if (m & Qt::ShiftModifier) s |= 1;
    if (m & Qt::AltModifier) s |= 2;
    if (m & Qt::ControlModifier) s |= 4;
    return s;
}
}  // namespace

// Events for any object other than the control's own widget pass through untouched; returning true
// stops Qt from handling the event.
bool EventHook::eventFilter(QObject* o, QEvent* e) {
    if (!control || o != control->Widget()) return false;
    switch (e->type()) {
    case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(e);
        QPoint p = m->position().toPoint();
        return control->mousePressed(int(m->button()), p.x(), p.y());
    }
    case QEvent::KeyPress: {
        auto* wc = dynamic_cast<TWinControl*>(control);
        if (!wc) return false;
        auto* k = static_cast<QKeyEvent*>(e);
        // KeyDown runs before KeyPress, and a KeyDown handler that zeroes the key consumes the
        // whole press.
        std::uint16_t vk = virtualKey(k);
        if (vk != kNoVirtualKey) {
            wc->KeyDown(vk, shiftState(k->modifiers()));
            if (vk == 0) return true;
        }
        // Only Backspace, Enter, Escape and printable text map to a character; printable text is
        // reduced to its first character converted to ANSI. Anything else goes to Qt unchanged.
        char ch = 0;
        if (k->key() == Qt::Key_Backspace) ch = 8;
        else if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) ch = 13;
        else if (k->key() == Qt::Key_Escape) ch = 27;
        else if (!k->text().isEmpty() && k->text().at(0).isPrint()) ch = as(k->text().left(1))[0];
        if (ch == 0) return false;
        char orig = ch;
        // KeyPress may change the character: zero consumes the key, and a different character is
        // sent to the widget as a new key event with key code 0. That new event passes through
        // this filter again, as a key with no virtual-key code.
        wc->KeyPress(ch);
        if (ch == 0) return true;
        if (ch != orig) {
            QKeyEvent repl(QEvent::KeyPress, 0, k->modifiers(), qs(AnsiString(1, ch)));
            QCoreApplication::sendEvent(o, &repl);
            return true;
        }
        return false;
    }
    case QEvent::FocusIn:
        // Focus changes are reported to the control but never consumed, so Qt still updates the
        // focus.
        if (auto* wc = dynamic_cast<TWinControl*>(control)) wc->DoEnter();
        return false;
    case QEvent::FocusOut:
        if (auto* wc = dynamic_cast<TWinControl*>(control)) wc->DoExit();
        return false;
    default:
        return false;
    }
}

}  // namespace vcl
