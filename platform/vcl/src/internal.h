// Shared by the sources of the control layer.
#pragma once
#include <QColor>
#include <QEvent>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "vcl/vcl.h"

namespace vcl {

QString qs(const AnsiString& s);
AnsiString as(const QString& s);
QColor qcolor(TColor c);
QFont qfont(const TFont& f);
// The family name under which the pinned face is registered.
const QString& pinnedFamily();

struct TControl::Impl {
    QPointer<QWidget> widget;
    QObject* hook = nullptr;
};

// Routes the widget's mouse, key and focus events to the control.
struct EventHook : QObject {
    explicit EventHook(TControl* c) : control(c) {}
    bool eventFilter(QObject* o, QEvent* e) override;
    TControl* control;
};

// Posts fn to the main thread when called elsewhere; gives true when it did.
bool postIfOffThread(const std::shared_ptr<bool>& alive, std::function<void()> fn);

}  // namespace vcl
