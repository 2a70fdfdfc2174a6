/*
 * Creates standard controls with fixed default properties, and defines a numeric spin edit. Every
 * Create function clears its out pointer, allocates through make, sets the parent and applies its
 * settings, returning 1 on success or 0 when allocation fails. make throws bad_alloc while the
 * test counter set by FailNextCreations is above zero. MySpinEdit keeps its text an in-range
 * integer: it filters keys, re-reads the value on every change, and falls back to LastText, the
 * last accepted value, when input is out of range.
 */
#include "libcreatecomp.h"

#include <QApplication>
#include <QLineEdit>

#include <charconv>
#include <new>
#include <string>

namespace {
// The number of upcoming make calls that will throw; each failing call takes one off.
int g_failNext = 0;

// Arguments are taken by value and passed on as copies.
template <class T, class... A>
T* make(A... a) {
    if (g_failNext > 0) {
        --g_failNext;
        throw std::bad_alloc();
    }
    return new T(a...);
}

// Creates a control of type T with no owner and the given parent, then lets set() give it its
// properties; failure leaves null in out and gives 0.
template <class T, class F>
int create(TWinControl* parent, T*& out, F set) {
    // out is cleared first, so a failed call leaves null in it.
    out = nullptr;
    T* c = nullptr;
    try {
        c = make<T>(static_cast<TComponent*>(nullptr));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    c->SetParent(parent);
    set(c);
    out = c;
    return 1;
}
}  // namespace

namespace libcreatecomp_test {
void FailNextCreations(int n) { g_failNext = n; }
}  // namespace libcreatecomp_test

// The form has no owner; it sizes itself to its content and is centred on the main form.
int CreateAutoForm(TForm*& form) {
    form = nullptr;
    TForm* f = nullptr;
    try {
        f = make<TForm>(static_cast<TComponent*>(nullptr));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    f->SetAutoSize(true);
    f->SetVisible(true);
    f->SetPosition(poMainFormCenter);
    form = f;
    return 1;
}

int CreatePanel(TWinControl* parent, TPanel*& out, int left, int top, int width, int height) {
    // The panel gets an empty caption and a bold font, and its visibility is left at the control's
    // default.
    return create(parent, out, [&](TPanel* p) {
        p->SetCaption("");
        p->SetBounds(left, top, width, height);
        p->Font()->SetStyle(fsBold);
    });
}

int CreateLabel(TWinControl* parent, TLabel*& out, const char* caption, int left, int top) {
    return create(parent, out, [&](TLabel* l) {
        // A null caption becomes an empty one, as in every captioned Create function here.
        l->SetCaption(caption ? caption : "");
        l->SetLeft(left);
        l->SetTop(top);
        l->SetAutoSize(true);
        l->SetVisible(true);
    });
}

int CreateButton(TWinControl* parent, TButton*& out, const char* caption, int left, int top, int width,
                 int height) {
    return create(parent, out, [&](TButton* b) {
        b->SetLeft(left);
        b->SetTop(top);
        b->SetCaption(caption ? caption : "");
        b->SetWidth(width);
        b->SetHeight(height);
    });
}

int CreateEdit(TWinControl* parent, TEdit*& out, int left, int top, int width, int height) {
    return create(parent, out, [&](TEdit* e) {
        e->SetAutoSize(false);
        e->SetBounds(left, top, width, height);
        e->SetText("");
        e->SetVisible(true);
    });
}

int CreateCheckBox(TWinControl* parent, TCheckBox*& out, const char* caption, int left, int top, int width,
                   int height) {
    return create(parent, out, [&](TCheckBox* c) {
        c->SetCaption(caption ? caption : "");
        c->SetBounds(left, top, width, height);
        c->SetVisible(true);
    });
}

int CreateGroupBox(TWinControl* parent, TGroupBox*& out, const char* caption, int left, int top, int width,
                   int height) {
    return create(parent, out, [&](TGroupBox* g) {
        g->SetCaption(caption ? caption : "");
        g->SetBounds(left, top, width, height);
        g->Font()->SetStyle(fsBold);
        g->SetVisible(true);
    });
}

int CreateRadioButton(TWinControl* parent, TRadioButton*& out, const char* caption, int left, int top,
                      int width, int height) {
    return create(parent, out, [&](TRadioButton* r) {
        r->SetCaption(caption ? caption : "");
        r->SetBounds(left, top, width, height);
        r->SetVisible(true);
    });
}

int CreateComboBox(TWinControl* parent, TComboBox*& out, int left, int top, int width, int height) {
    return create(parent, out, [&](TComboBox* c) {
        // The items are emptied after the drop-down list style is set.
        c->SetStyle(csDropDownList);
        c->SetBounds(left, top, width, height);
        c->Items()->Clear();
        c->SetVisible(true);
    });
}

// ---- MySpinEdit ----

MySpinEdit::MySpinEdit(TWinControl* parent, std::int32_t min, std::int32_t max, std::int32_t increment,
                       std::int32_t value, int left, int top, int width, int height)
    : TCustomEdit(parent), MinValue(min), MaxValue(max), Increment(increment) {
    SetParent(parent);
    // The button is created with this edit as its owner and is routed to UpClick and DownClick
    // below.
    Button = new TCSpinButton(this);
    Button->SetBounds(0, 0, 15, 17);
    Button->SetVisible(true);
    Button->SetParent(this);
    Button->FocusControl = this;
    Button->OnUpClick = [this](TObject* s) { UpClick(s); };
    Button->OnDownClick = [this](TObject* s) { DownClick(s); };
    SetText("0");
    EditorEnabled = true;
    // Bounds are set before the value, so the SetBounds override below places the button and
    // enforces the minimum height.
    SetBounds(left, top, width, height);
    SetVisible(true);
    // LastText is still empty at this point, so an out-of-range start value falls back to
    // MinValue. For example, with min 0, max 10 and value 20, the text becomes "0".
    SetValue(value);
    LastText = std::to_string(value);
    // OnChange is attached last, so CChange does not run during construction.
    OnChange = [this](TObject* s) { CChange(s); };
}

std::int32_t MySpinEdit::GetValue() {
    // Empty text becomes "0", and a leading '+' is accepted. Text that is not wholly an int32,
    // such as "12a", "-" or "99999999999", is replaced by MinValue, and MinValue is returned.
    if (Text().empty()) SetText("0");
    AnsiString t = Text();
    std::int32_t v = 0;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    if (b == e || ec != std::errc() || p != e) {
        SetText(std::to_string(MinValue));
        return MinValue;
    }
    return v;
}

void MySpinEdit::SetValue(std::int32_t v) {
    SetText(std::to_string(CheckValue(v)));
    LastText = Text();
}

std::int32_t MySpinEdit::CheckValue(std::int32_t v) {
    // Equal MinValue and MaxValue mean there are no limits. For example, with 0..100 and LastText
    // "40", 150 gives 40.
    if (MinValue == MaxValue || (MinValue <= v && v <= MaxValue)) return v;
    // Out of range: the last accepted value stands (it always is an integer).
    std::int32_t last = MinValue;
    // If LastText does not parse, last keeps MinValue.
    std::from_chars(LastText.data(), LastText.data() + LastText.size(), last);
    return last;
}

void MySpinEdit::UpClick(TObject*) {
    // A read-only edit beeps instead of stepping.
    if (ReadOnly()) MessageBeep(0);
    else SetValue(GetValue() + Increment);
}

void MySpinEdit::DownClick(TObject*) {
    if (ReadOnly()) MessageBeep(0);
    else SetValue(GetValue() - Increment);
}

void MySpinEdit::KeyDown(std::uint16_t& key, TShiftState shift) {
    // The arrow keys step the value and are still passed on to the base class.
    if (key == VK_UP) UpClick(this);
    else if (key == VK_DOWN) DownClick(this);
    TCustomEdit::KeyDown(key, shift);
}

void MySpinEdit::KeyPress(char& key) {
    // Only digits and the codes 8, 46, 38 and 40 pass; any other key is swallowed. '-' is not
    // among them, so a minus sign cannot be typed.
    if (!IsValidChar(key)) key = 0;
    if (key != 0) TCustomEdit::KeyPress(key);
}

bool MySpinEdit::IsValidChar(char key) {
    return (key >= '0' && key <= '9') || key == 8 || key == 46 || key == 38 || key == 40;
}

void MySpinEdit::CChange(TObject*) {
    const AnsiString typed = Text();
    // Normalises the typed text. For example, with 0..100, LastText "10" and "5" typed after it,
    // the text reads "105", which is out of range, so it goes back to "10".
    SetValue(GetValue());
    // A text put back in place of the typed one leaves the caret at its start, as the Windows edit
    // does on a new text: further digits then go in front of the restored value instead of being
    // appended to it (which made a typed "50" over 100 read "1000").
    if (Text() != typed)
        if (auto* e = static_cast<QLineEdit*>(Widget())) e->setCursorPosition(0);
    // OnValueChange fires after every text change, even when the value stays the same.
    if (OnValueChange) OnValueChange(this);
}

void MySpinEdit::DoEnter() {
    // Everything is selected only when focus comes without the left mouse button held, so a click
    // keeps its caret position.
    if (AutoSelect && !(QApplication::mouseButtons() & Qt::LeftButton)) SelectAll();
    TCustomEdit::DoEnter();
}

void MySpinEdit::DoExit() {
    // On leaving the control, an out-of-range value is put back to the last accepted one.
    std::int32_t v = GetValue();
    if (CheckValue(v) != v) SetValue(v);
    TCustomEdit::DoExit();
}

int MySpinEdit::GetMinHeight() {
    // s: the system font's character height; f: the control font's.
    int s = FontCharHeight(TFont());
    int f = FontCharHeight(*Font());
    // With s=16 and f=13 this gives 13 + 3 + 4 + 2 = 22.
    return f + std::min(s, f) / 4 + 4 * 1 + 2;
}

void MySpinEdit::SetBounds(int l, int t, int w, int h) {
    int minH = GetMinHeight();
    // A height below the minimum is retried at minH. That second call passes this check, so the
    // recursion stops there.
    if (h < minH) {
        SetBounds(l, t, w, minH);
        return;
    }
    TCustomEdit::SetBounds(l, t, w, h);
    // The button sits 5 pixels in from the right edge and is h-5 tall.
    if (Button) Button->SetBounds(w - Button->Width() - 5, 0, Button->Width(), h - 5);
    SetEditRect();
}

void MySpinEdit::SetEditRect() {
    if (auto* e = static_cast<QLineEdit*>(Widget()); e && Button)
        e->setTextMargins(0, 0, Button->Width() + 2, 0);
}
