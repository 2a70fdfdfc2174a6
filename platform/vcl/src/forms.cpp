// Forms, the application object, message boxes and input boxes.
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"

namespace vcl {

// Created by EnsureApplication and cleared by the application's destructor.
TApplication* Application = nullptr;

namespace {
// Kept as the family name unless loadPinnedFont registers the regular face.
QString g_family = QStringLiteral("DejaVu Sans Condensed");

// The pinned face: loaded from its files, so every machine draws the same glyphs. The condensed
// cut is about as wide as the small bitmap fonts the forms were laid out for, so captions fit the
// controls sized for them.
void loadPinnedFont() {
    QString dir = QStringLiteral("/usr/share/fonts/truetype/dejavu");
    // The font directory can be overridden through the environment. The bold face is registered
    // too, but only the regular face decides the family. If the regular face fails, the default
    // name above stays and a note goes to stderr.
    if (const char* d = std::getenv("QEL_FONT_DIR")) dir = QString::fromLocal8Bit(d);
    int regular = QFontDatabase::addApplicationFont(dir + "/DejaVuSansCondensed.ttf");
    QFontDatabase::addApplicationFont(dir + "/DejaVuSansCondensed-Bold.ttf");
    if (regular < 0) {
        std::fprintf(stderr, "vcl: the pinned font was not found in %s\n", qPrintable(dir));
        return;
    }
    QStringList fam = QFontDatabase::applicationFontFamilies(regular);
    if (!fam.isEmpty()) g_family = fam.first();
}

void fixedLook(QApplication& app) {
    // The Fusion style and a fixed palette make colours independent of the desktop theme; the face
    // colour matches the button face of ColorToRGB.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    QColor face(212, 208, 200);
    p.setColor(QPalette::Window, face);
    p.setColor(QPalette::Button, face);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, face);
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::ButtonText, Qt::black);
    p.setColor(QPalette::Text, Qt::black);
    p.setColor(QPalette::Highlight, QColor(10, 36, 106));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Midlight, face);
    p.setColor(QPalette::Mid, QColor(128, 128, 128));
    p.setColor(QPalette::Dark, QColor(128, 128, 128));
    p.setColor(QPalette::Shadow, QColor(64, 64, 64));
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        p.setColor(QPalette::Disabled, role, QColor(128, 128, 128));
    app.setPalette(p);
    // Group boxes as the VCL draws them: an etched frame with the caption across its top line.
    app.setStyleSheet(QStringLiteral(
        "QGroupBox { border: 2px groove rgb(170,170,170); margin-top: 6px; padding: 0px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
        " left: 8px; top: 0px; padding: 0px 1px; }"));
    // A default-constructed TFont sets the application-wide font, so widgets outside any control
    // draw in the pinned family as well.
    TFont f;
    app.setFont(qfont(f));
}

// Like the VCL's message loop: an exception that escapes an event handler is shown in a message
// box and the loop goes on.
struct VclQApplication : QApplication {
    using QApplication::QApplication;
    // Only std::exception is caught; the event then counts as unhandled, and the loop goes on.
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            if (Application) Application->ShowException(e);
            return false;
        }
    }
};

// Kept static because QApplication keeps referring to argc and argv for as long as it exists.
int g_argc = 1;
char g_arg0[] = "qel";
VclQApplication* g_qapp = nullptr;

// Scripted answers for message and input boxes, a record of every box shown, an optional handler
// for modal forms and a beep count, all guarded by one mutex.
struct ScriptState {
    std::mutex m;
    std::deque<int> answers;
    std::deque<std::pair<bool, AnsiString>> inputs;
    std::vector<script::ShownBox> shown;
    std::function<void(TForm*)> modal;
    int beeps = 0;
};
ScriptState& st() {
    // Created on first use, so it exists before any script call or box needs it.
    static ScriptState s;
    return s;
}
}  // namespace

const QString& pinnedFamily() { return g_family; }

// ---- application ----

TApplication::TApplication() : TComponent(nullptr) {}
TApplication::~TApplication() {
    // The global is cleared only if it still points at this object.
    if (Application == this) Application = nullptr;
}

void TApplication::Initialize(int argc, char** argv) {
    // Later calls return at once, which lets EnsureApplication call this every time. Without any
    // display variable the offscreen platform is chosen.
    if (QApplication::instance()) return;
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // One device pixel per VCL pixel.
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    setenv("QT_SCALE_FACTOR", "1", 1);
    // A display that answered when asked may be gone when Qt connects (its server ended, a
    // forwarding dropped): Qt would then end the process. The offscreen platform behind the
    // display's keeps it alive; callers see it as script::Headless() and show nothing.
    static std::vector<std::string> args;
    // Static, like g_argc, so the pointers handed to Qt stay valid.
    static std::vector<char*> qtArgv;
    // With no arguments given, g_arg0 serves as the program name.
    for (int i = 0; argv && i < argc; ++i) args.emplace_back(argv[i]);
    if (args.empty()) args.emplace_back(g_arg0);
    // Unless the caller chose a platform, offscreen is appended as a fallback: a list of "xcb"
    // becomes "-platform xcb;offscreen".
    std::string platforms = QtPlatforms();
    if (platforms.find("offscreen") == std::string::npos &&
        std::find(args.begin(), args.end(), "-platform") == args.end()) {
        args.emplace_back("-platform");
        args.push_back(platforms + ";offscreen");
    }
    // The pointers point into the static strings in args, and the list ends with a null entry.
    for (auto& a : args) qtArgv.push_back(a.data());
    qtArgv.push_back(nullptr);
    g_argc = static_cast<int>(args.size());
    g_qapp = new VclQApplication(g_argc, qtArgv.data());
    // Closing the last window does not quit; quitting goes through TApplication::Terminate.
    g_qapp->setQuitOnLastWindowClosed(false);
    // The font is loaded after the QApplication is built, because the font database needs an
    // application object.
    loadPinnedFont();
    fixedLook(*g_qapp);
}

TApplication& EnsureApplication() {
    // The application object is created on first use and initialized with Initialize's default
    // arguments.
    if (!Application) Application = new TApplication();
    Application->Initialize();
    return *Application;
}

int ScreenWidth() {
    QScreen* s = QApplication::instance() ? QGuiApplication::primaryScreen() : nullptr;
    // Falls back to 1024x768 when there is no application or screen.
    return s ? s->geometry().width() : 1024;
}

int ScreenHeight() {
    QScreen* s = QApplication::instance() ? QGuiApplication::primaryScreen() : nullptr;
    return s ? s->geometry().height() : 768;
}

void TApplication::registerForm(TForm* f) {
    // The first form registered becomes the main form; later ones do not replace it.
    if (!mainForm_) mainForm_ = f;
}

void TApplication::Run() {
    // A Terminate before Run, or one made while the main form is being shown, skips the event
    // loop.
    if (terminated_) return;
    if (mainForm_) mainForm_->Show();
    if (terminated_) return;
    QApplication::exec();
}

void TApplication::Terminate() {
    // The flag also stops a later Run from entering the loop.
    terminated_ = true;
    QCoreApplication::quit();
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TApplication::ShowException(const std::exception& e) {
    // The exception text is converted from UTF-8 to ANSI before it is shown.
    MessageBox(Utf8ToAnsi(e.what()), Title, MB_OK | MB_ICONERROR);
}

// ---- forms ----

struct FormWidget : QWidget {
    TForm* form = nullptr;
    // A close from the window frame is refused here and replayed as TForm::Close on the next loop
    // turn, so OnClose and the modal logic decide what happens. A null form (after the TForm is
    // destroyed) makes nothing run.
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        if (form) QTimer::singleShot(0, this, [f = form] { f->Close(); });
    }
};

// The widget is linked back to the form for closeEvent. The form starts hidden at a 320 by 240
// area plus the frame sizes.
TForm::TForm(TComponent* AOwner) : TWinControl(AOwner, new FormWidget) {
    static_cast<FormWidget*>(Widget())->form = this;
    visible_ = false;
    Widget()->setAutoFillBackground(true);
    SetBounds(0, 0, 320 + kFrameX, 240 + kFrameY);
    applyFont();
    applyColor();
}

TForm::~TForm() {
    if (auto* w = static_cast<FormWidget*>(Widget())) w->form = nullptr;
    // A form destroyed during ShowModal ends its loop; ShowModal then finds the form gone and
    // returns mrCancel without touching it.
    if (inModal_ && loop_) static_cast<QEventLoop*>(loop_)->quit();
}

void TForm::SetBounds(int l, int t, int w, int h) {
    if (postIfOffThread(alive_, [=, this] { SetBounds(l, t, w, h); })) return;
    // Unlike TControl::SetBounds, this does not notify a parent, and it never goes below the frame
    // size. The window is fixed to the client size, so the user cannot resize it.
    left_ = l, top_ = t, width_ = std::max(kFrameX, w), height_ = std::max(kFrameY, h);
    if (QWidget* q = Widget()) {
        q->move(l, t);
        q->setFixedSize(ClientWidth(), ClientHeight());
    }
}

void TForm::applyVisibility() {
    if (QWidget* w = Widget()) {
        // A form's widget is a window of its own, so it is shown whether or not it has a parent.
        w->setVisible(visible_);
        // A window that was on screen before comes back at the size it had then: the form's
        // present size is given again.
        if (visible_ && (w->width() != ClientWidth() || w->height() != ClientHeight()))
            w->resize(ClientWidth(), ClientHeight());
    }
}

void TForm::applyColor() {
    if (QWidget* w = Widget()) {
        QPalette p = w->palette();
        p.setColor(QPalette::Window, qcolor(color_));
        w->setPalette(p);
    }
}

void TForm::applyCaption() {
    if (QWidget* w = Widget()) w->setWindowTitle(qs(caption_));
}

// Any position other than poDesigned centres the form: x = area.x + (area.width - width_) / 2. A
// 400x300 form on a 1024x768 screen lands at (312, 234). poMainFormCenter centres on the main form
// unless this is the main form or there is none.
void TForm::SetPosition(TPosition p) {
    Position = p;
    QWidget* w = Widget();
    if (!w || p == poDesigned) return;
    QRect area(0, 0, 1024, 768);
    if (QScreen* s = QGuiApplication::primaryScreen()) area = s->geometry();
    if (p == poMainFormCenter && Application && Application->MainForm() && Application->MainForm() != this) {
        TForm* m = Application->MainForm();
        area = QRect(m->Left(), m->Top(), m->Width(), m->Height());
    }
    SetBounds(area.x() + (area.width() - width_) / 2, area.y() + (area.height() - height_) / 2, width_,
              height_);
}

void TForm::SetBorderIcons(unsigned b) {
    borderIcons_ = b;
    if (QWidget* w = Widget()) {
        Qt::WindowFlags f = Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint;
        if (b & biSystemMenu) f |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (b & biMinimize) f |= Qt::WindowMinimizeButtonHint;
        if (b & biMaximize) f |= Qt::WindowMaximizeButtonHint;
        // Setting window flags hides a shown widget, so a form that was visible is shown again.
        bool vis = w->isVisible();
        w->setWindowFlags(f);
        if (vis) w->show();
    }
}

void TForm::childBoundsChanged() {
    if (autoSize_) adjustSize();
}

void TForm::adjustSize() {
    // The form grows or shrinks to hold the right and bottom edges of its visible controls plus
    // the frame. With no controls nothing changes; with all of them hidden, only the frame size is
    // left.
    int r = 0, b = 0;
    for (int i = 0; i < ControlCount(); ++i) {
        TControl* c = Controls(i);
        if (!c->Visible()) continue;
        r = std::max(r, c->BoundsRight());
        b = std::max(b, c->BoundsBottom());
    }
    if (ControlCount() == 0) return;
    SetBounds(left_, top_, r + kFrameX, b + kFrameY);
}

int TForm::ShowModal() {
    // The handler is copied under the lock and run on the loop's first turn, so it runs without
    // the lock. With no handler, a headless run closes the form at once, which makes ModalResult
    // mrCancel. The loop is skipped if a result was set while the form was being shown.
    ModalResult = mrNone;
    inModal_ = true;
    SetVisible(true);
    QEventLoop loop;
    loop_ = &loop;
    std::weak_ptr<bool> alive = alive_;
    std::function<void(TForm*)> handler;
    {
        std::lock_guard<std::mutex> g(st().m);
        handler = st().modal;
    }
    if (handler) {
        QTimer::singleShot(0, &loop, [this, alive, handler] {
            if (alive.lock()) handler(this);
        });
    } else if (script::Headless()) {
        QTimer::singleShot(0, &loop, [this, alive] {
            if (alive.lock()) Close();
        });
    }
    if (ModalResult == mrNone) loop.exec();
    // If the form was destroyed inside the loop, its members are not touched.
    if (!alive.lock()) return mrCancel;
    loop_ = nullptr;
    inModal_ = false;
    SetVisible(false);
    return ModalResult;
}

void TForm::Close() {
    // OnClose may change the action, and caNone cancels the close. A modal form is neither hidden
    // nor freed here: it gets mrCancel if no result was set, and ShowModal hides it. Closing the
    // main form ends the application.
    TCloseAction action = caHide;
    if (OnClose) OnClose(this, action);
    if (action == caNone) return;
    if (inModal_) {
        if (ModalResult == mrNone) ModalResult = mrCancel;
        if (loop_) static_cast<QEventLoop*>(loop_)->quit();
        return;
    }
    if (Application && Application->MainForm() == this) {
        Application->Terminate();
        return;
    }
    if (action == caFree) Release();
    else SetVisible(false);
}

void TForm::Release() {
    std::weak_ptr<bool> alive = alive_;
    // The delete waits for the next loop turn, so the calls on the stack that led here finish
    // first; it is skipped if the form is already gone.
    QTimer::singleShot(0, [this, alive] {
        if (alive.lock()) delete this;
    });
}

QImage TForm::Grab() {
    QWidget* w = Widget();
    if (!w) return {};
    // Polishing first makes the style and palette apply even to a form that was never shown.
    w->ensurePolished();
    return w->grab().toImage();
}

bool TForm::SaveToPng(const std::string& path) {
    QImage img = Grab();
    // Returns false when the grab is empty or the file cannot be written.
    return !img.isNull() && img.save(QString::fromStdString(path), "PNG");
}

// ---- message boxes ----

namespace script {
// Answers are taken by MessageBox in first-in, first-out order.
void PushAnswer(int button) {
    std::lock_guard<std::mutex> g(st().m);
    st().answers.push_back(button);
}
void PushInput(bool ok, const AnsiString& text) {
    std::lock_guard<std::mutex> g(st().m);
    st().inputs.emplace_back(ok, text);
}
void SetModalHandler(std::function<void(TForm*)> fn) {
    std::lock_guard<std::mutex> g(st().m);
    st().modal = std::move(fn);
}
bool HasModalHandler() {
    std::lock_guard<std::mutex> g(st().m);
    return static_cast<bool>(st().modal);
}
// Returns the record without taking the lock.
std::vector<ShownBox>& Shown() { return st().shown; }
int Beeps() { return st().beeps; }
void Reset() {
    std::lock_guard<std::mutex> g(st().m);
    st().answers.clear();
    st().inputs.clear();
    st().shown.clear();
    st().modal = nullptr;
    st().beeps = 0;
}
bool Headless() {
    // Headless when the script variable says "auto" or when Qt runs on the offscreen platform.
    if (const char* s = std::getenv("QEL_VCL_SCRIPT"); s && std::string(s) == "auto") return true;
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}
}  // namespace script

int MessageBox(const AnsiString& text, const AnsiString& caption, unsigned flags, int left, int top) {
    EnsureApplication();
    // The low four bits choose the buttons and the next four the icon. Every box is recorded, and
    // a queued answer, if any, is taken at once. Scripted or headless boxes only print to stderr
    // and return the scripted answer, or else the first button: IDYES for MB_YESNO, IDOK
    // otherwise.
    unsigned buttons = flags & 0xF;
    int first = buttons == MB_YESNO ? IDYES : IDOK;
    std::optional<int> scripted;
    {
        std::lock_guard<std::mutex> g(st().m);
        st().shown.push_back({text, caption, flags, left, top});
        if (!st().answers.empty()) {
            scripted = st().answers.front();
            st().answers.pop_front();
        }
    }
    if (scripted || script::Headless()) {
        std::fprintf(stderr, "MessageBox [%s]: %s\n", AnsiToUtf8(caption).c_str(), AnsiToUtf8(text).c_str());
        return scripted ? *scripted : first;
    }
    QMessageBox box;
    box.setWindowTitle(qs(caption));
    box.setText(qs(text));
    switch (flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    if (buttons == MB_OKCANCEL) box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    else if (buttons == MB_YESNO) box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    else box.setStandardButtons(QMessageBox::Ok);
    // The position is used only when both coordinates are non-negative.
    if (left >= 0 && top >= 0) box.move(left, top);
    switch (box.exec()) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    // A box closed without a listed button counts as IDCANCEL.
    default: return IDCANCEL;
    }
}

bool InputQuery(const AnsiString& caption, const AnsiString& prompt, AnsiString& value) {
    EnsureApplication();
    std::optional<std::pair<bool, AnsiString>> scripted;
    {
        std::lock_guard<std::mutex> g(st().m);
        // Recorded like a message box, with no flags and no position. A scripted pair with false,
        // or a headless run with no script, returns false and leaves value unchanged.
        st().shown.push_back({prompt, caption, 0, -1, -1});
        if (!st().inputs.empty()) {
            scripted = st().inputs.front();
            st().inputs.pop_front();
        }
    }
    if (scripted || script::Headless()) {
        std::fprintf(stderr, "InputQuery [%s]: %s\n", AnsiToUtf8(caption).c_str(), AnsiToUtf8(prompt).c_str());
        if (!scripted || !scripted->first) return false;
        value = scripted->second;
        return true;
    }
    bool ok = false;
    QString r = QInputDialog::getText(nullptr, qs(caption), qs(prompt), QLineEdit::Normal, qs(value), &ok);
    if (ok) value = as(r);
    return ok;
}

AnsiString InputBox(const AnsiString& caption, const AnsiString& prompt, const AnsiString& def) {
    AnsiString v = def;
    // A cancelled query returns the default.
    return InputQuery(caption, prompt, v) ? v : def;
}

void MessageBeep(unsigned) {
    {
        std::lock_guard<std::mutex> g(st().m);
        // Every beep is counted, but it sounds only when not headless.
        ++st().beeps;
    }
    if (!script::Headless()) QApplication::beep();
}

}  // namespace vcl

