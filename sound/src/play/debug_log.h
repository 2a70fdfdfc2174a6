// The playback debug log: "ZBDebug.log" in the host's current directory, written only after the
// registry switch "KeyDebugg" under HKEY_LOCAL_MACHINE "\Software\zq\qel\" was found nonzero.
// The switch is set back to 0 each time it is read, so it asks for one log per setting; once
// the log is on it stays on until the process ends.
#pragma once
#include <string>

namespace qel::sound {

// Reads the switch (creating it as 0 when the key exists without it). A nonzero switch while
// the log is off creates the file empty and turns the log on; the switch is then written back
// as 0. Nothing when the key does not exist.
void DebugLogInit();
// Appends the text and a line end while the switch read last is nonzero.
void DebugLogWrite(const std::string& text);
bool DebugLogOn();

// The file name (relative: the current directory at the time of each write).
inline constexpr char kDebugLogFile[] = "ZBDebug.log";
inline constexpr char kDebugKeyPath[] = "\\Software\\zq\\qel\\";
inline constexpr char kDebugSwitch[] = "KeyDebugg";

// For tests: forgets the switch and the log-on state, as in a fresh process.
void DebugLogResetForTest();

}  // namespace qel::sound
