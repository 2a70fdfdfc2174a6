// The settings program's main window. It builds the pieces below it and hands them what they
// need of it through the hooks and parts of program_hooks.h.
#pragma once
#include <cstdint>

#include "config/sound_lists.h"
#include "libcreatecomp.h"
#include "program_hooks.h"
#include "read_buttons.h"

class TMainMenuForm : public TForm {
public:
    explicit TMainMenuForm(TComponent* owner);
    ~TMainMenuForm() override;

    void StartReading();
    void PauseReading();
    void StopReading();
    // Ends the program with exitCode (0 when the operator leaves it, 1 when it cannot start).
    [[noreturn]] void ExitProgram(int exitCode = 0);
    void DispatcherChangePage(TObject* sender);
    void CloseMainMenu(TObject* sender, TCloseAction& action);
    void OnVolumeChange(TObject* sender);
    void OnVolumeNotify(std::uint16_t value);
    void AttachViewer();
    void StopCapture();
    void RestartCapture();

    TPageControl* Dispatcher = nullptr;
    TTabSheet* Device = nullptr;
    TTabSheet* Service = nullptr;
    TImageList* ImageList1 = nullptr;
    TPopupMenu* PopupMenu1 = nullptr;
    TPopupMenu* PopupMenu2 = nullptr;
    ButtonsReadData* Buttons = nullptr;
    // The stored playback cards, which the bar names until the test engine holds the list.
    SoundDevOutList Outputs;

private:
    void buildFromResource();
};

extern TMainMenuForm* MainMenuForm;

// Ends the process with the exit code (tests replace it; it must not return to its caller).
extern void (*ProcessExit)(int code);
