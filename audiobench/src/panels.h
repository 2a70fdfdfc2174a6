// The four panels of the device tab: the device tree, the playback card with its test tone, the
// first global channel number and the selected device with its channel buttons. Each is a plain
// class holding pointers to controls that belong to their parents; the settings controller shows
// one panel at a time and reacts to their events.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/sound_dev_par.h"
#include "libcreatecomp.h"
#include "pages.h"

// A phone-line adapter shows its index instead of its hardware identifier: the text is cut at
// its first "-" and " - " with HwIndex + 1 is appended. Other kinds keep the text.
std::string AdapterCaption(const SoundDevPar* rec, const std::string& text);

// The device tree: node 0 the first global number, node 1 the playback card, then one node per
// device that is not hidden (UseFlags 4).
class DrawTreeDevPanel {
public:
    DrawTreeDevPanel(TWinControl* parent, TImageList* images);

    // Rebuilds every node. The tree's change event does nothing afterwards: the caller points
    // it back at its own handler. The remembered node is selected again when it still exists.
    void Build(const SoundDevList* devices, const SoundDevOutList* outputs);
    // The node the operator selected: remembered, and its image becomes its selected image.
    void NoteSelection(TTreeNode* node);
    // Nothing remembered (after the configuration was replaced).
    void ForgetSelection() { selected = -2; }
    // DevNumber of the device that node i shows, 0 for the two first nodes and past the end.
    int DevNumberOfNode(int i) const;

    TGroupBox* frame = nullptr;
    TImageList* images = nullptr;
    TTreeView* tree = nullptr;
    std::int32_t selected = -2;

private:
    // DevNumber of every device node in node order; pointers are never kept, so a freed list
    // leaves nothing dangling here.
    std::vector<int> nodeDevice_;
};

// The playback card: a combo of the output records and the "Проверить" test that loops the
// sweep tone through the test engine.
class DrawPlayDev {
public:
    explicit DrawPlayDev(TWinControl* parent);
    ~DrawPlayDev();
    DrawPlayDev(const DrawPlayDev&) = delete;
    DrawPlayDev& operator=(const DrawPlayDev&) = delete;

    void Show();
    void Hide();
    // The "Проверить" button's click.
    void OnTest(TObject* sender);
    // Ends a running test (nothing when none runs).
    void StopTest();
    // Fills the combo from the output list as the tab shows it at start and after a reset;
    // withPlaceholder adds the "Отсутствует устройство воспроизведения" item when the list is
    // empty. Gives the position of the selected record, or -1.
    int FillCombo(SoundDevOutList* outputs, bool withPlaceholder);

    TButton* test = nullptr;
    std::uint8_t testing = 0;
    TLabel* labels[2] = {};
    std::vector<std::uint8_t> tone;  // 16000 bytes once the first test ran
    TPanel* panel = nullptr;
    TComboBox* combo = nullptr;
    DrawButtonsDoBack* pair = nullptr;
    // Disabled while the tone plays.
    DrawTreeDevPanel* treePanel = nullptr;
    // The tone, its loop and its end (the test engine's by default).
    std::function<void(std::uint8_t* out16000)> MakeTone;
    std::function<void(const std::uint8_t* tone)> PlayTone;
    std::function<void()> StopTone;
};

// The first global channel number and its change button.
class DrawFirstChan {
public:
    explicit DrawFirstChan(TWinControl* parent);
    ~DrawFirstChan();
    DrawFirstChan(const DrawFirstChan&) = delete;
    DrawFirstChan& operator=(const DrawFirstChan&) = delete;

    void SetNumber(int n);
    int GetNumber() const { return number; }
    void Show();
    void Hide();

    TLabel* label = nullptr;
    std::int32_t number = 0;
    TPanel* panel = nullptr;
    TEdit* edit = nullptr;
    TButton* change = nullptr;
    DrawButtonsDoBack* pair = nullptr;
};

// The selected device: its caption, first number, channel count, on/off switch, the button of
// its device page and one button per channel.
class DrawPanelDevice {
public:
    static constexpr int kButtons = 12;

    explicit DrawPanelDevice(TWinControl* parent);
    ~DrawPanelDevice();
    DrawPanelDevice(const DrawPanelDevice&) = delete;
    DrawPanelDevice& operator=(const DrawPanelDevice&) = delete;

    void Fill(const SoundDevPar* rec, const SoundDevOutList* outputs);
    std::string ChannelCaption(const SoundDevPar* rec, int i) const;
    void RefreshEnabled(const SoundDevPar* rec);
    void RefreshFonts(const SoundDevPar* rec);
    void Uncheck();
    void Hide();
    // Index of the first checked button among those in use, -1 when none is.
    int CheckedChannel() const;

    TLabel* labels[4] = {};
    std::string captionText;
    DrawButtonsDoBack* pair = nullptr;
    TRadioGroup* onOff = nullptr;
    TRadioGroup* channelGroup = nullptr;
    TButton* params = nullptr;
    TGroupBox* frame = nullptr;
    std::int32_t buttonsInUse = 0;
    TRadioButton* channels[kButtons] = {};
};
