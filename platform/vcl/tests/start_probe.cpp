// Starts the GUI through the control layer without asking first whether the display answers, as
// a host does whose display goes away between that question and the start; prints the platform
// it runs on.
#include <QGuiApplication>

#include <cstdio>

#include "vcl/vcl.h"

int main() {
    vcl::EnsureApplication();
    std::printf("%s headless=%d\n", qPrintable(QGuiApplication::platformName()), vcl::script::Headless() ? 1 : 0);
    return 0;
}
