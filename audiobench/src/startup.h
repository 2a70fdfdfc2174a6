// The settings program's process entry: the two start-up guards, the application and the loop.
#pragma once

// Creates a named mutex owned by the caller. True when it did not exist before (the handle then
// stays open, so the name is held until the process ends); false when it existed (the handle is
// closed at once).
bool IsNewMutex(const char* name);

// Asked when the centre's mutex already exists: whether that is another copy of this program
// (which holds both names) rather than the centre. A copy starting at the same moment makes its
// own name just after the centre's, so a missing one is waited for up to half a second.
bool AnotherCopyRuns();

// Errors of the shared device, mixer and conversion code are shown in message boxes.
void InstallErrorSink();

// Runs the program; gives 0 when it ran (or the operator left it) and kRefused when it refused to
// start: the centre or another copy runs, a start-up guard's lock file cannot be made, the store
// cannot be read or another process holds it, discovery found no device; and without a display to
// show it on (no DISPLAY, or an X display that does not answer, and no platform named in
// QT_QPA_PLATFORM) it says so on stderr and gives kRefused.
int AudiobenchMain(int argc, char** argv);
inline constexpr int kRefused = 1;

// Names of the mutexes: the centre application's, and this program's own.
inline constexpr char kCentreMutex[] = "QEL_CENTER";
inline constexpr char kProgramMutex[] = "QEL :: QelTestSound";

// QEL_AUDIOBENCH_TEST=exit: leave through the exit button as soon as the main form is up;
// =stay: keep running. Either way "Audiobench: started" goes to stderr once the form is up.
inline constexpr char kTestModeEnv[] = "QEL_AUDIOBENCH_TEST";
