// Device discovery: every sound source and playback card on the machine, each with the default
// record of its kind, compared with the stored configuration; when the two differ the operator
// chooses in the change dialog what becomes the stored configuration.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/sound_dev_par.h"
#include "config/sound_lists.h"
#include "libcreatecomp.h"
#include "win/module.h"

// What discovery found, in discovery order, kept for the whole run of the program.
extern SoundDevList NewDevList;
extern SoundDevOutList NewOutList;
extern std::string NewDevNames;  // value names joined by ","
extern std::string NewOutNames;

// Choices of the change dialog.
inline constexpr int kChoiceNoChange = 1;
inline constexpr int kChoiceKeep = 6;      // keep the stored settings of every device still there
inline constexpr int kChoiceDefaults = 7;  // every record as discovery made it
inline constexpr int kChoiceLeave = 2;     // the stored configuration stays, the program ends

// Markers that exist only while the dialog is built.
inline constexpr DWORD kMarkNew = 0x2000;
inline constexpr DWORD kMarkGone = 0x4000;

class SearchSoundDev {
public:
    SearchSoundDev();
    ~SearchSoundDev();
    SearchSoundDev(const SearchSoundDev&) = delete;
    SearchSoundDev& operator=(const SearchSoundDev&) = delete;

    // Finds, compares, asks and stores; 0 when the program must end.
    int Search();

    // Probes: each takes the running device number and gives it back advanced.
    int FindSoundCards(int devNumber);
    int FindPhoneAdapters(int devNumber);
    int FindRecorders(int devNumber);
    int FindTw6816Boards(int devNumber);
    int FindBt878Boards(int devNumber);
    int FindIpCameras(int devNumber);
    // 1 when samples of board n arrive through its video chip's audio route.
    int ProbeBt878Express(int n);

    // Starts adapter h of the list with its eight line objects and listens for up to 20 s (or
    // 22 events): 8 when a line above the fourth reports, else 4.
    int ProbePhoneAdapter(int h, const std::string& hwId);
    static std::int32_t OnPhoneEvent(std::uint32_t cat, std::uint32_t index, std::int32_t code, void* data,
                                     std::int32_t* size);
    // The phone probe's time-out, in milliseconds.
    static int PhoneProbeMs;

    static bool ProbeFormat(UINT id, int channels, int bits, DWORD rate);
    static bool ProbeFullDuplex(UINT id, const std::vector<DWORD>& rates);
    static void FindMixerLines(UINT id, SoundDevPar* rec);
    // A product name cut after its last ")" or before its last unclosed "(".
    static std::string TrimProductName(const std::string& name);

    // The change check: the stored and the found lists differ in count or, at a position, in
    // kind, caption or hardware index (outputs: kind, product, device id); or a stored record is
    // damaged (it is reported in the dialog, and only the operator's choice replaces it).
    static bool DevicesChanged(const SoundDevList& stored, const SoundDevList& found);
    static bool OutputsChanged(const SoundDevOutList& stored, const SoundDevOutList& found);
    // Builds the merged lists from the stored lists B and the found ones; marks new and gone.
    void Merge();
    // Shows the dialog and waits for the operator; gives the choice.
    int AskChange();
    // Writes the saved copy and, for choices 6 and 7, the new configuration.
    bool WriteRegistry(int choice);  // false when nothing was stored

    int Choice = kChoiceNoChange;
    SoundDevList StoredDevsA, StoredDevsB, MergedDevs;
    SoundDevOutList StoredOutsA, StoredOutsB, MergedOuts;
    std::string StoredDevNames, StoredOutNames;
    bool HaveStoredDevs = false, HaveStoredOuts = false;
    // The stored values of both lists as they are stored, for the saved copy.
    std::vector<StoredValue> StoredDevValues, StoredOutValues;

    // Tests: called with the dialog once it is shown (a test clicks one of its buttons).
    static std::function<void(TForm*)> DialogShownHook;

private:
    int ShowDeviceColumn(TWinControl* box, const SoundDevList& devs, const SoundDevOutList& outs,
                         const char* heading, int x, int y);
    void AddDialogLine(TWinControl* box, const std::string& text, int x, int& y, int& width, bool red,
                       bool struck, TFontStyles extra);
    void OnChoice(TObject* sender);
    void freeStored();

    // Phone probe: written by the adapter library's threads, read by the GUI thread.
    std::atomic<std::int32_t> phoneCount_{4};
    std::atomic<std::int32_t> phoneEvents_{0};
    std::atomic<std::uint8_t> phoneDone_{0};
    int phoneAdapter_ = 0;
    TForm* searchWindow_ = nullptr;
    HMODULE lensgate_ = nullptr;
    bool firstCardSeen_ = false;
    bool firstOutput_ = true;
    HANDLE choiceEvent_ = nullptr;
};
