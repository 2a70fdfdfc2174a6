// The error sink of the shared device, mixer and conversion code. A deliverable that shows
// errors (the settings program: a message box) sets a handler; by default the text is dropped.
#pragma once
#include <string>

using ErrorTextHandler = void (*)(const char* text);

// Sets the handler (null: drop texts again); gives the previous one.
ErrorTextHandler SetErrorTextHandler(ErrorTextHandler handler);
// Hands the text (Windows-1251) to the handler, if any.
void ShowErrorText(const char* text);
inline void ShowErrorText(const std::string& text) { ShowErrorText(text.c_str()); }
