// A small VCL-like control layer drawn with Qt 6 Widgets.
//
// Controls keep their VCL properties (Left, Top, Width, Height, Caption, Visible, Enabled, Tag,
// Font, Color) as plain values and mirror them onto a Qt widget; events follow VCL's rules.
// Texts are Windows-1251 bytes (AnsiString) and are converted only for display.
//
// Ownership follows the VCL: a windowed control frees the controls it parents, a component frees
// the components it owns, and freeing any of them removes it from both lists.
//
// Qt lives on the main thread. Property setters called from another thread are posted to the
// main thread and return at once (RunOnMain).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class QImage;

namespace vcl {

using AnsiString = std::string;  // Windows-1251 bytes
using TColor = std::uint32_t;    // 0x00BBGGRR, or a system colour (high bit set)

constexpr TColor RGB(int r, int g, int b) {
    return TColor(r & 255) | (TColor(g & 255) << 8) | (TColor(b & 255) << 16);
}
constexpr TColor clBlack = RGB(0, 0, 0);
constexpr TColor clWhite = RGB(255, 255, 255);
constexpr TColor clRed = RGB(255, 0, 0);
constexpr TColor clBlue = RGB(0, 0, 255);
constexpr TColor clAqua = RGB(0, 255, 255);
constexpr TColor clGray = RGB(128, 128, 128);
constexpr TColor clBtnFace = 0x8000000F;
constexpr TColor clWindow = 0x80000005;
constexpr TColor clWindowText = 0x80000008;
// The colour a system colour stands for (the classic grey scheme); other colours unchanged.
TColor ColorToRGB(TColor c);

// Windows-1251 <-> UTF-8 for display.
std::string AnsiToUtf8(const AnsiString& s);
AnsiString Utf8ToAnsi(const std::string& s);

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
enum TMouseButton { mbLeft, mbRight, mbMiddle };
using TShiftState = unsigned;  // ssShift 1, ssAlt 2, ssCtrl 4
using TMouseEvent = std::function<void(TObject*, TMouseButton, TShiftState, int X, int Y)>;
using TKeyEvent = std::function<void(TObject*, std::uint16_t& Key, TShiftState)>;

// Virtual key codes used by the controls.
constexpr std::uint16_t VK_BACK = 8, VK_RETURN = 13, VK_ESCAPE = 27, VK_UP = 0x26, VK_DOWN = 0x28;

// A list of texts (items of combo boxes and radio groups).
class TStrings {
public:
    int Count() const { return int(items_.size()); }
    const AnsiString& Strings(int i) const { return items_.at(size_t(i)); }
    int Add(const AnsiString& s);
    void Clear();
    std::function<void()> OnChange;  // for the owning control

private:
    std::vector<AnsiString> items_;
};

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = unsigned;

// Every family name maps to the one pinned face, so that drawing is the same on every machine.
class TFont {
public:
    AnsiString Name = "MS Sans Serif";
    int Height = -11;  // negative: character height in pixels
    TFontStyles Style = 0;
    TColor Color = clWindowText;

    void SetName(const AnsiString& n) { Name = n; Changed(); }
    void SetHeight(int h) { Height = h; Changed(); }
    void SetSize(int pt) { Height = -(pt * 96 + 36) / 72; Changed(); }
    int Size() const { return (-Height * 72 + 48) / 96; }
    void SetStyle(TFontStyles s) { Style = s; Changed(); }
    void SetColor(TColor c) { Color = c; Changed(); }
    void Assign(const TFont& f);
    void Changed() { if (OnChange) OnChange(); }
    std::function<void()> OnChange;
};

// Character height of a font (the text metric's height) and the width of a text in it, in pixels.
int FontCharHeight(const TFont& f);
int TextWidth(const TFont& f, const AnsiString& text);

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    int Tag() const { return tag_; }
    void SetTag(int t) { tag_ = t; }
    AnsiString Name;
    int ComponentCount() const { return int(components_.size()); }

private:
    TComponent* owner_ = nullptr;
    std::vector<TComponent*> components_;
    int tag_ = 0;
};

class TWinControl;
class TPopupMenu;

class TControl : public TComponent {
public:
    ~TControl() override;

    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
    void SetTop(int v) { SetBounds(left_, v, width_, height_); }
    void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
    void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
    virtual void SetBounds(int l, int t, int w, int h);
    virtual int ClientWidth() const { return width_; }
    virtual int ClientHeight() const { return height_; }
    int BoundsRight() const { return left_ + width_; }
    int BoundsBottom() const { return top_ + height_; }

    const AnsiString& Caption() const { return caption_; }
    void SetCaption(const AnsiString& s);
    bool Visible() const { return visible_; }
    void SetVisible(bool v);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Visible and every parent visible up to a shown form.
    bool Showing() const;
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool v);
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool v);

    TWinControl* Parent() const { return parent_; }
    virtual void SetParent(TWinControl* p);
    TFont* Font() { return &font_; }
    bool ParentFont() const { return parentFont_; }
    void SetParentFont(bool v);
    TColor Color() const { return color_; }
    void SetColor(TColor c);
    TPopupMenu* PopupMenu() const { return popup_; }
    void SetPopupMenu(TPopupMenu* m) { popup_ = m; }

    TNotifyEvent OnClick;
    TMouseEvent OnMouseDown;

    // Acts as a user's click (tests drive the program with it).
    virtual void Click();
    // The widget that shows the control (null once Qt has freed it).
    QWidget* Widget() const;

protected:
    TControl(TComponent* AOwner, QWidget* w);
    void fireClick() { if (OnClick) OnClick(this); }
    virtual void applyCaption() {}
    virtual void applyFont();
    virtual void applyColor();
    virtual void adjustSize() {}  // AutoSize: recompute width and height
    void applyGeometry();
    virtual void applyVisibility();
    void parentFontChanged(const TFont& f);
    // Handles a mouse press seen on the widget; gives true when it consumed it.
    bool mousePressed(int button, int x, int y);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    AnsiString caption_;
    bool visible_ = true;
    bool enabled_ = true;
    bool autoSize_ = false;
    bool parentFont_ = true;
    TColor color_ = clBtnFace;
    bool ownColor_ = false;
    TFont font_;
    TWinControl* parent_ = nullptr;
    TPopupMenu* popup_ = nullptr;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class TWinControl;
    friend struct EventHook;
};

class TWinControl : public TControl {
public:
    ~TWinControl() override;
    int ControlCount() const { return int(children_.size()); }
    TControl* Controls(int i) const { return children_.at(size_t(i)); }
    void SetFocus();
    bool Focused() const;
    TNotifyEvent OnEnter, OnExit;
    TKeyEvent OnKeyDown;
    // Where children are put (a scroll box's inner area, for instance).
    virtual QWidget* ClientWidget() const { return Widget(); }

protected:
    using TControl::TControl;
    // Key handling by VCL's order; the dynamic handlers may change or clear the key.
    virtual void KeyDown(std::uint16_t& Key, TShiftState Shift);
    virtual void KeyPress(char& Key);
    virtual void DoEnter() { if (OnEnter) OnEnter(this); }
    virtual void DoExit() { if (OnExit) OnExit(this); }
    virtual void childBoundsChanged() {}
    void applyFont() override;

private:
    std::vector<TControl*> children_;
    friend class TControl;
    friend struct EventHook;
};

// ---- forms and application ----

enum TPosition { poDesigned, poScreenCenter, poMainFormCenter };
enum TFormStyle { fsNormal, fsStayOnTop };
enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TObject*, TCloseAction&)>;
enum TBorderIcon : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4 };

constexpr int mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7;

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;
    // Outer size = client + classic frame (4 pixels each side, 19-pixel caption).
    static constexpr int kFrameX = 8, kFrameY = 27;
    int ClientWidth() const override { return width_ - kFrameX; }
    int ClientHeight() const override { return height_ - kFrameY; }
    void SetClientWidth(int w) { SetWidth(w + kFrameX); }
    void SetClientHeight(int h) { SetHeight(h + kFrameY); }
    void SetBounds(int l, int t, int w, int h) override;
    TPosition Position = poDesigned;
    void SetPosition(TPosition p);
    TFormStyle FormStyle = fsNormal;
    unsigned BorderIcons() const { return borderIcons_; }
    void SetBorderIcons(unsigned b);
    int ModalResult = mrNone;
    TCloseEvent OnClose;

    int ShowModal();
    // Runs the close sequence (OnClose, then hide or free), as the close box does.
    void Close();
    void Release();
    // Draws the form's client area into a PNG file; true on success.
    bool SaveToPng(const std::string& path);
    QImage Grab();

protected:
    void applyCaption() override;
    void applyColor() override;
    void applyVisibility() override;
    void childBoundsChanged() override;
    void adjustSize() override;

private:
    unsigned borderIcons_ = biSystemMenu | biMinimize | biMaximize;
    bool inModal_ = false;
    void* loop_ = nullptr;
    friend struct FormWidget;
};

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;
    // Creates the Qt application once (style, palette and pinned font) with the program's arguments.
    void Initialize(int argc = 0, char** argv = nullptr);
    AnsiString Title;
    TForm* MainForm() const { return mainForm_; }
    // The first form created becomes the main form; closing it ends Run.
    template <class F> void CreateForm(F*& ref) { ref = new F(this); registerForm(ref); }
    void registerForm(TForm* f);
    void Run();
    void Terminate();
    bool Terminated() const { return terminated_; }
    void ProcessMessages();
    // Shows the standard exception message for an escaped exception.
    void ShowException(const std::exception& e);

private:
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
};

extern TApplication* Application;

// Creates the application object and the Qt application when missing (tests call it first).
TApplication& EnsureApplication();
// Whether EnsureApplication can start the GUI here: true when it runs already, or when the
// display its platform needs can be reached (Qt would end the process otherwise); else false,
// with the reason in why. A GUI that runs keeps its display connection for the rest of the
// process, and Qt ends the process when that connection breaks (the display's server ended, a
// forwarding dropped): a library that only borrows the display does not start it in its host.
bool GuiReachable(std::string* why = nullptr);
// The Qt application of this process, if any: the host's own, or one this layer started.
enum class RunningGui {
    kNone,       // no Qt application
    kNoWidgets,  // a Qt application that cannot show forms (a QCoreApplication)
    kWidgets,    // one that can
};
RunningGui GuiInThisProcess();
// Whether the display of the first platform that can start answers, asked whether or not the GUI
// runs already: a display server must take the connection and answer its first request within
// kDisplayAnswerMs of the process clock (qel::clock()), else it counts as unreachable, as one that
// refuses does; false with the reason in why.
bool DisplayReachable(std::string* why = nullptr);
constexpr int kDisplayAnswerMs = 3000;
// The Qt platforms the GUI would try, in order ("xcb", "wayland;xcb", "offscreen" without a
// display, or QT_QPA_PLATFORM when set).
std::string QtPlatforms();
// The size of the primary screen in pixels (1024 × 768 when there is none), as the VCL's
// Screen->Width and Screen->Height.
int ScreenWidth();
int ScreenHeight();
bool IsMainThread();
// Runs fn on the main thread: at once when called there, else posted (returns at once).
void RunOnMain(std::function<void()> fn);

// ---- message boxes and input boxes ----

constexpr unsigned MB_OK = 0, MB_OKCANCEL = 1, MB_YESNO = 4, MB_ICONERROR = 0x10,
                   MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;

// Shows a modal message box; gives the button pressed. Answers come from the script when one is
// queued, and also when the program runs headless (offscreen platform, or QEL_VCL_SCRIPT=auto):
// the first button is pressed then. In those modes the box is logged and printed to stderr.
int MessageBox(const AnsiString& text, const AnsiString& caption, unsigned flags,
               int left = -1, int top = -1);
// Asks for a text; true on OK with the edited text in value.
bool InputQuery(const AnsiString& caption, const AnsiString& prompt, AnsiString& value);
AnsiString InputBox(const AnsiString& caption, const AnsiString& prompt, const AnsiString& def);
void MessageBeep(unsigned type);

namespace script {
struct ShownBox {
    AnsiString text, caption;
    unsigned flags;
    int left, top;
};
// Queued answers: a button code for message boxes; for input boxes, OK with a text or Cancel.
void PushAnswer(int button);
void PushInput(bool ok, const AnsiString& text = {});
// Called with each form that runs ShowModal, once it is on screen (a test clicks its buttons).
void SetModalHandler(std::function<void(TForm*)> fn);
// True while a modal handler is set.
bool HasModalHandler();
std::vector<ShownBox>& Shown();
int Beeps();
void Reset();
// True when boxes are answered without a user.
bool Headless();
}  // namespace script

}  // namespace vcl

#include "vcl/controls.h"
#include "vcl/graphics.h"
