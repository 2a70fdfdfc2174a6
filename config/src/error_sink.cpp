/*
 * Holds one process-wide error-text callback atomically and forwards non-null texts to it when one
 * is set.
 */
#include "config/error_sink.h"

#include <atomic>

namespace {
std::atomic<ErrorTextHandler> g_handler{nullptr};
}

ErrorTextHandler SetErrorTextHandler(ErrorTextHandler handler) { return g_handler.exchange(handler); }

void ShowErrorText(const char* text) {
    if (ErrorTextHandler h = g_handler.load(); h && text) h(text);
}
