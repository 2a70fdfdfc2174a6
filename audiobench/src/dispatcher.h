// The settings controller of the device tab: builds the tree, the panels and the parameter pages,
// edits a working copy of the selected record, applies it to the device list and the registry,
// resets devices, channels or the whole configuration to what discovery found, renumbers the
// global channels, switches devices and chooses the playback card. Its monitor thread moves the
// blocks of the selected channel to the test playback.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "config/sound_dev_par.h"
#include "libcreatecomp.h"
#include "pages.h"
#include "panels.h"

class ButtonsReadData;

// ---- program-wide state of the device tab (GUI thread only) ----

// The selected record inside the device list; null until a device is selected.
extern SoundDevPar* CurrentDevice;
// 0-based index of the selected channel of CurrentDevice (set by every channel button).
extern std::int32_t CurrentChannel;
// -1 nothing shown yet, 1 the device page, 0 a channel page.
extern std::int32_t PageMode;

class DispatcherDevice {
public:
    // Builds the tab and starts the monitor thread.
    DispatcherDevice();
    // Stops the monitor thread (waiting for its round), then frees panels, pages and the copy.
    ~DispatcherDevice();
    DispatcherDevice(const DispatcherDevice&) = delete;
    DispatcherDevice& operator=(const DispatcherDevice&) = delete;

    void Reposition();
    void FitForm();
    void ResetConfiguration();

    void OnTreeChange(TObject* sender, TTreeNode* node);
    void HideAll();
    void HidePages();

    void OnDeviceOnOff(TObject* sender);
    void OnDeviceOnOffButton(TObject* sender);
    void OnDeviceParams(TObject* sender);
    void ShowDevicePage();
    void OnChannelClick(TObject* sender);
    void ShowChannelPage();

    void OnDevicePageChanged(TObject* sender);
    void OnChannelPageChanged(TObject* sender);
    void OnApply(TObject* sender);
    void OnDeviceCancel(TObject* sender);
    void OnChannelCancel(TObject* sender);

    void OnPageMouseDown(TObject* sender, TMouseButton button, TShiftState shift, int x, int y);
    void OnDeviceMenu(TObject* sender);
    void OnChannelMenu(TObject* sender);
    void ChannelDefaults();
    void DeviceDefaults();
    void AllChannelsDefaults();
    void OnAllChannelsApply(TObject* sender);
    void OnAllChannelsCancel(TObject* sender);

    void OnPlayCardChange(TObject* sender);
    void OnPlayCardButton(TObject* sender);

    void OnChangeFirstNumber(TObject* sender);
    void OnFirstNumberButton(TObject* sender);
    void Renumber(int n);

    void RefreshChannelCaption();

    // The device and channel page of a kind (null when the kind has none).
    DeviceParPage* DevicePage(int kind) const;
    ChannelParPage* ChannelPage(int kind) const;

    std::int32_t rightEdge = 0;
    std::int32_t totalHeight = 0;
    DrawTreeDevPanel* treePanel = nullptr;
    DrawPlayDev* playPanel = nullptr;
    DrawFirstChan* firstPanel = nullptr;
    DrawPanelDevice* devicePanel = nullptr;
    // Indexed by kind (1..6); the phone-line adapter has no device page.
    std::unique_ptr<DeviceParPage> devicePages[7];
    std::unique_ptr<ChannelParPage> channelPages[7];
    DrawButtonsDoBack* pair = nullptr;
    SoundDevPar* WorkCopy = nullptr;
    std::int32_t readButtonsTop = 0;
    std::atomic<std::uint8_t> StopRequest{0};

    // Blocks the monitor thread handed to playback, and those it freed (tests watch them).
    std::atomic<std::uint64_t> blocksPlayed{0}, blocksDropped{0};

private:
    void MonitorThread();
    // Comparisons of the working copy with the selected record: the pair shown when they differ.
    void compareDevice();
    void compareChannel();
    void fillDevicePage(const SoundDevPar* from);
    void fillChannelPage(const SoundDevPar* from);
    void freshWorkCopy();
    void applyWorkCopy(DrawButtonsDoBack* shownPair, bool refreshButtons);
    void rebuildTree();
    // Runs change on the list's records with the test capture stopped (and restarted after when
    // it was reading).
    void changeRecords(const std::function<void()>& change);
    // The discovery record of the same device as the working copy, or null.
    const SoundDevPar* discoveryRecord() const;
    void monitorNothing();
    void monitorChannel(const SoundDevPar* rec, int i);
    int readingState() const;
    SoundDevList* devices() const;
    SoundDevOutList* outputs() const;

    std::thread monitor_;
    // The reading button bar the monitor thread looks at for its pause flag.
    ButtonsReadData* bar_ = nullptr;
    // True while the device tab is the one shown (the monitor plays only then).
    std::atomic<bool> deviceTabShown_{true};
};

// The controller of the running program (null before the main form made it and after it went).
extern DispatcherDevice* SettingsController;
