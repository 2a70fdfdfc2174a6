// Inside the simulated kernel: one part per concern, each with its own state and lock, held
// together by Kernel (one per process, never destroyed). Each part lives in a file of its own:
//
//   fault_log.cpp     the fault log and the drivers' debug output
//   objects.cpp       the object namespace: device objects, names, links, device stacks
//   requests.cpp      IRPs: sending one to a device, completing it, the ones still running
//   device_life.cpp   a device's life as its driver sees it: start, open, requests, cleanup and
//                     close, stop, removal; and the "\\.\" device files of user mode
//   bus.cpp           plug and play: the devices on the bus, their resources, when a device
//                     starts, stops and goes
//   drivers.cpp       driver modules: looked for by service name as every module is, unloaded
//                     when their last device goes
//   interrupts.cpp    interrupt lines, ISRs, synchronise calls and DPCs
//   runner.cpp        the run modes: stepped, or the kernel thread that serves what falls due
//   registers.cpp     register windows
//   dma_memory.cpp    simulated physical memory, DMA adapters and common buffers
//   user_mapping.cpp  MDLs mapped into the process
//   calls.cpp         the kernel calls drivers make (wdm.h) and the machine's (machine.h)
//   kernel.cpp        Kernel: the parts together, the hook of the machine's description, counters
//
// Locks, outermost first: the bus's plug-and-play lock (one plug-and-play operation at a time), a
// device's own lock (one request at a time in its driver), the runner's (one thread serves the
// bus at a time), an interrupt's own lock (ISR and synchronise calls), then each part's table
// lock (never held while a driver runs, never two at once but for drivers -> objects and the
// device life's inside a device's lock), the fault log's last.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wdm/machine.h"
#include "wdm/wdm.h"
#include "win/devio.h"

namespace wdm {

struct KINTERRUPT {
    ULONG vector = 0;
    PKSERVICE_ROUTINE isr = nullptr;
    void* context = nullptr;
    std::mutex lock;
    bool connected = true;              // under lock: false once disconnected
    std::atomic<bool> disabled{false};  // a line nobody claims is cut off
};

struct DMA_ADAPTER {
    PDEVICE_OBJECT pdo = nullptr;
    ULONG maximumLength = 0;
    int buffers = 0;
};

struct MDL {
    std::size_t offset = 0;  // in physical memory
    ULONG length = 0;
    bool built = false;
    void* userMapping = nullptr;  // the page-aligned start of the user mapping
    std::size_t mappedLength = 0;
};

namespace kernel {

constexpr std::size_t kPage = 4096;
inline std::size_t RoundUp(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }
std::string Upper(std::string_view s);
std::string Hex(ULONG v);

// ---- fault log -----------------------------------------------------------------------------------

class FaultLog {
public:
    void fault(const std::string& text);
    std::vector<std::string> faults();
    void clear();
    void debug(const std::string& text);
    std::vector<std::string> debugMessages();

private:
    std::mutex m_;
    std::vector<std::string> faults_, debug_;
};

// ---- object namespace ------------------------------------------------------------------------------

struct DevObj : DEVICE_OBJECT {
    std::vector<std::uint8_t> extension;
    // The device's own lock: its driver is handed one request at a time (start, open, a device
    // control, read or write, cleanup, close, stop, removal), so none of them runs beside another.
    std::mutex lock;
    // Under the device life's table lock:
    int openFiles = 0;  // files of this device (FDO)
    bool removing = false;
};

class ObjectTable {
public:
    NTSTATUS createDevice(PDRIVER_OBJECT driver, ULONG extSize, const std::string* name, ULONG type,
                          PDEVICE_OBJECT* out);
    void deleteDevice(PDEVICE_OBJECT d);
    NTSTATUS createLink(const std::string& link, const std::string& target);
    NTSTATUS deleteLink(const std::string& link);
    PDEVICE_OBJECT attach(PDEVICE_OBJECT dev, PDEVICE_OBJECT target);
    void detach(PDEVICE_OBJECT lower);
    // The device a user-mode name reaches, or null.
    DevObj* resolve(const std::string& win32Name);
    // A bus device's PDO, served by the bus driver.
    DevObj* addPdo(PDRIVER_OBJECT bus);
    // A PDO whose device left the bus. It stays in memory: a file may still point at it.
    void retire(PDEVICE_OBJECT d);
    // A device that left the bus gives its "\Device\" name up (and any link still pointing at
    // it) while its open files keep it: a device plugged next may take the name.
    void releaseName(PDEVICE_OBJECT d);
    // The device stacked on d, read under the table's lock.
    PDEVICE_OBJECT above(PDEVICE_OBJECT d);
    // Clears DO_DEVICE_INITIALIZING of the device stacked on pdo; gives that device.
    PDEVICE_OBJECT finishInitializing(PDEVICE_OBJECT pdo);
    // The devices a driver made that are not deleted.
    int devicesOf(PDRIVER_OBJECT driver);

private:
    std::mutex m_;
    std::vector<std::unique_ptr<DevObj>> devices_, graveyard_;
    std::map<std::string, PDEVICE_OBJECT> byName_;
    std::map<std::string, std::string> links_;
};

// ---- requests ---------------------------------------------------------------------------------------

// A request and what the kernel keeps beside it.
struct IrpBox : IRP {
    std::shared_ptr<qel::devio::IoRequest> io;  // the user-mode side, if any
    std::vector<std::uint8_t> buffer;           // the system buffer
    ULONG outputRoom = 0;
    bool pendingMarked = false;
    bool completed = false;
    std::mutex m;
    std::condition_variable cv;
};

class Requests {
public:
    static std::shared_ptr<IrpBox> newIrp(UCHAR major, UCHAR minor, PFILE_OBJECT file);
    // Hands the request to the device's driver; gives the dispatch routine's status.
    NTSTATUS call(PDEVICE_OBJECT dev, const std::shared_ptr<IrpBox>& irp);
    // Waits until the request is completed; gives its status.
    static NTSTATUS wait(const std::shared_ptr<IrpBox>& irp);
    void complete(IRP* raw);
    void markPending(IRP* raw);
    // Requests still running for a file.
    int runningFor(PFILE_OBJECT file);
    std::uint64_t sent();

private:
    std::mutex m_;
    std::map<IrpBox*, std::shared_ptr<IrpBox>> live_;  // alive until completed
    std::uint64_t sent_ = 0;
};

// ---- driver modules ---------------------------------------------------------------------------------

struct LoadedDriver {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
};

class DriverModules {
public:
    void registerModule(const std::string& service, PDRIVER_INITIALIZE entry);
    // The service's driver, loaded (DriverEntry) on first need; null when there is none.
    LoadedDriver* load(const std::string& service);
    // Unloads the driver (DriverUnload) once none of its devices is left.
    void unloadIfIdle(const std::string& service);

private:
    PDRIVER_INITIALIZE findEntry(const std::string& service);
    std::mutex m_;
    std::map<std::string, std::unique_ptr<LoadedDriver>> drivers_;
    std::map<std::string, PDRIVER_INITIALIZE> modules_;
};

// ---- plug and play ------------------------------------------------------------------------------------

struct Plugged {
    int id = 0;
    std::shared_ptr<BusDevice> device;
    DevObj* pdo = nullptr;
    std::uint32_t bar = 0;
    ULONG vector = 0;
    // Under the bus's table lock:
    bool started = false;
    bool removing = false;
    bool present = true;         // still on the bus
    std::int64_t reachedNs = 0;  // the time the device was run to
};

class Bus {
public:
    Bus();
    int plug(std::shared_ptr<BusDevice> device);
    void unplug(int id);
    // Removes the stack of a device whose last file closed while it was being removed.
    void finishRemove(DevObj* dev);
    std::vector<std::shared_ptr<Plugged>> list();
    std::vector<int> ids();
    PDEVICE_OBJECT topOf(int id);
    // The device whose register window starts at bar and holds length bytes, or null.
    std::shared_ptr<BusDevice> deviceAt(std::uint64_t bar, std::size_t length);
    bool knowsVector(ULONG vector);
    // The time a device was run to; false once it left the bus.
    bool reached(const Plugged& pl, std::int64_t& at);
    void setReached(Plugged& pl, std::int64_t at);

private:
    static NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp);
    void removeStack(Plugged* pl);
    void dropPlugged(int id);
    std::shared_ptr<Plugged> find(int id);

    std::mutex pnp_;  // one plug-and-play operation at a time
    std::mutex m_;
    DRIVER_OBJECT busDriver_;
    std::vector<std::shared_ptr<Plugged>> plugged_;
    int nextPlug_ = 1;
};

// ---- a device's life ---------------------------------------------------------------------------------

// Every request the kernel sends to a device's driver goes through here, under the device's lock.
class DeviceLife {
public:
    // START with the device's resources; gives the driver's status.
    NTSTATUS start(PDEVICE_OBJECT fdo, const CM_RESOURCE_LIST& resources);
    void stop(PDEVICE_OBJECT fdo);
    void remove(PDEVICE_OBJECT fdo);
    // The device takes no more openers.
    void beginRemoval(DevObj* fdo);
    // Whether no file of the device is open.
    bool idle(DevObj* fdo);
    // Opens a file of the device reached by a "\\.\" name: null with error set when there is
    // no such device, it is being removed, or its driver refuses.
    std::shared_ptr<qel::devio::DeviceFile> open(const std::string& win32Name, DWORD& error);

    // Hands the request to the device's driver under the device's lock, then waits for it.
    static NTSTATUS send(DevObj* dev, const std::shared_ptr<IrpBox>& irp);
    // A file of the device was closed; the last close of a device being removed finishes its
    // removal.
    void fileClosed(DevObj* dev);

private:
    std::mutex m_;  // the devices' open counts and removal flags
};

// ---- interrupts and DPCs -----------------------------------------------------------------------------

class Interrupts {
public:
    NTSTATUS connect(PKINTERRUPT* out, PKSERVICE_ROUTINE isr, void* ctx, ULONG vector);
    void disconnect(PKINTERRUPT i);
    BOOLEAN synchronize(PKINTERRUPT i, PKSYNCHRONIZE_ROUTINE fn, void* ctx);
    BOOLEAN queueDpc(KDPC* dpc, void* a1, void* a2);
    // Takes the DPC out of the queue; when its routine runs now on another thread, returns once
    // it has ended, so a driver may free the DPC's object afterwards.
    BOOLEAN removeDpc(KDPC* dpc);
    // Serves the line of a device seen high.
    void service(const Plugged& pl);
    void runDpcs();
    bool connectedOn(ULONG vector);
    std::uint64_t served();
    std::uint64_t dpcsRun();

private:
    std::mutex m_;
    std::vector<KINTERRUPT*> interrupts_, retired_;
    std::deque<KDPC*> dpcs_;
    KDPC* runningDpc_ = nullptr;  // the DPC whose routine runs now, and on which thread
    std::thread::id dpcThread_;
    std::condition_variable dpcDone_;
    std::uint64_t served_ = 0;
    std::uint64_t dpcsRun_ = 0;
};

// ---- run modes -------------------------------------------------------------------------------------------

class Runner {
public:
    // Gives the time everything was served to.
    std::int64_t runPending();
    void setRunMode(RunMode mode);
    RunMode runMode();
    void deviceArrived();
    // After a register write: a device whose schedule changed wakes the kernel thread, or has it
    // look again before it waits.
    void written(BusDevice& dev);

private:
    void startRunnerLocked();
    std::int64_t nextEvent(std::int64_t served);
    void kick();

    std::mutex run_, modeM_;
    RunMode mode_ = RunMode::FreeRunning;
    std::atomic<bool> stop_{false};
    std::thread runner_;
    std::mutex wakeM_;  // innermost: the kernel thread's wake-up
    std::condition_variable wakeCv_;
    bool kicked_ = false;
};

// ---- register windows ---------------------------------------------------------------------------------

class Registers {
public:
    void* map(std::uint64_t start, std::size_t length);
    void unmap(void* base, std::size_t length);
    // The device and register offset a register address reaches, or null (a fault) when it
    // lies outside every window.
    std::shared_ptr<BusDevice> target(const volatile void* addr, int width, ULONG& offset);
    bool anyWindowOf(const std::shared_ptr<BusDevice>& device);

private:
    struct Window {
        std::uintptr_t base;
        std::size_t length;
        std::size_t reserved;
        std::shared_ptr<BusDevice> device;
    };
    std::shared_mutex m_;
    std::map<std::uintptr_t, Window> windows_;
};

// ---- DMA memory -------------------------------------------------------------------------------------------

class DmaMemory {
public:
    PDMA_ADAPTER getAdapter(PDEVICE_OBJECT pdo, const DEVICE_DESCRIPTION* d);
    void putAdapter(PDMA_ADAPTER a);
    void* allocCommon(PDMA_ADAPTER a, ULONG length, PHYSICAL_ADDRESS* logical);
    void freeCommon(PDMA_ADAPTER a, PHYSICAL_ADDRESS logical, void* va);
    bool physical(std::uint32_t address, std::size_t n, std::uint8_t* in, const std::uint8_t* out);
    void failCommonBuffers(int n, int skip);
    bool adapterLeftFor(PDEVICE_OBJECT pdo);
    // Where [va, va + length) lies in physical memory; false when it is not there.
    bool offsetOf(const void* va, ULONG length, std::size_t& offset);
    // The file that holds physical memory, for mappings.
    int fd() const { return fd_; }

private:
    struct Allocation {
        std::size_t offset;
        std::size_t length;  // page-rounded
        DMA_ADAPTER* adapter;
    };
    bool init();

    std::mutex initM_, m_;
    std::shared_mutex memM_;  // the allocations, taken on every DMA access
    std::map<std::size_t, Allocation> allocations_;
    std::vector<DMA_ADAPTER*> adapters_;
    int failCommon_ = 0;
    int skipCommon_ = 0;
    int fd_ = -1;
    std::uint8_t* view_ = nullptr;
};

// ---- user mappings ------------------------------------------------------------------------------------------

class UserMappings {
public:
    PMDL allocate(void* va, ULONG length);
    void* map(PMDL mdl);
    void unmap(void* user, PMDL mdl);
    void free(PMDL mdl);
    // The MDLs of [offset, offset + length) of physical memory mapped into user mode.
    int mappedIn(std::size_t offset, std::size_t length);

private:
    std::mutex m_;  // the MDLs and each one's mapping
    std::vector<MDL*> mdls_;
};

// ---- the kernel ------------------------------------------------------------------------------------------------

class Kernel {
public:
    static Kernel& get();

    KernelStats stats();
    void setSync(std::function<void()> f);
    // Lets the machine's description bring or take its devices.
    void sync();
    // The same, at most once a second of the clock: before a request of an open file, so a
    // device taken out of the description is seen while it is in use.
    void syncNowAndThen();

    FaultLog log;
    ObjectTable objects;
    Requests requests;
    DriverModules modules;
    Bus bus;
    DeviceLife life;
    Interrupts interrupts;
    Runner runner;
    Registers registers;
    DmaMemory memory;
    UserMappings mappings;

private:
    Kernel() = default;
    std::mutex syncM_;
    std::function<void()> sync_;
    std::int64_t syncedNs_ = 0;  // when sync() last ran
};

}  // namespace kernel
}  // namespace wdm
