// The simulated machine around the kernel: the bus that simulated hardware sits on, plug and
// play, the run modes, the simulated physical memory and the fault log.
//
// Run modes: stepped (nothing happens by itself; runPending() moves every bus device to the
// clock's now, delivering each interrupt as it rises, then the DPCs) and free running, the
// default (a kernel thread, started with the first device, does the same whenever a device's
// next event falls due, as each device reports it, or a register write changed what is due;
// with nothing due it wakes once a second). Tests choose stepped before they plug anything.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wdm/wdm.h"

namespace wdm {

// A device on the simulated bus. Register calls and advance() come from different threads; the
// device guards its own state.
class QEL_PLATFORM_API BusDevice {
public:
    virtual ~BusDevice();
    // The service (driver module) that serves it.
    virtual std::string serviceName() const = 0;
    // A name for the fault log.
    virtual std::string location() const = 0;
    virtual ULONG registerWindowLength() const = 0;
    // width 1 or 4 bytes; offset within the window.
    virtual ULONG readRegister(ULONG offset, int width) = 0;
    virtual void writeRegister(ULONG offset, int width, ULONG value) = 0;
    // The level of its interrupt line.
    virtual bool interruptAsserted() = 0;
    // Runs the device up to untilNs of qel::clock(), or less: it stops early at the moment its
    // interrupt line rises. Gives the time reached.
    virtual std::int64_t advance(std::int64_t untilNs) = 0;
    // The earliest time of qel::clock() at which the device may raise its interrupt line by
    // itself (advance() is due then); nowNs when it is high already; INT64_MAX when nothing can
    // happen until a register is written. The default: a millisecond from now.
    virtual std::int64_t nextEventNs(std::int64_t nowNs) { return nowNs + 1'000'000; }
    // Whether register writes since the last call changed what nextEventNs gives (a run
    // started or stopped, a new program, rate or mask). The default: always.
    virtual bool scheduleChanged() { return true; }
};

enum class RunMode { Stepped, FreeRunning };

// Plug and play: the devices are reported in the order plugged; each one's driver module is
// loaded on first need (DriverEntry), gets AddDevice, then START with its register window and
// interrupt. Gives an id for unplug, 0 when the driver could not take the device.
QEL_PLATFORM_API int plugDevice(std::shared_ptr<BusDevice> device);
// Stop, then remove once no file of the device is open; the device's name is free at once (its
// open files still reach it, refused as stopped). A driver whose last device goes is unloaded
// (DriverUnload), so the next device loads it afresh.
QEL_PLATFORM_API void unplugDevice(int id);
QEL_PLATFORM_API void unplugAll();
// The device object the driver made for a plugged device (the top of its stack), or null.
QEL_PLATFORM_API PDEVICE_OBJECT deviceObjectOf(int id);

// Driver modules: by default "lib<Service>.so" beside the platform library. A test may give the
// entry directly (the module then is the test program itself).
QEL_PLATFORM_API void registerDriverModule(const std::string& service, PDRIVER_INITIALIZE entry);

// Called before a user-mode open and before plugging, so the machine's description can bring its
// devices (platform/sim registers one).
QEL_PLATFORM_API void setHardwareSync(std::function<void()> sync);
QEL_PLATFORM_API void syncHardware();

QEL_PLATFORM_API void setRunMode(RunMode mode);
QEL_PLATFORM_API RunMode runMode();
// Moves every device to now, serving interrupts and DPCs on the calling thread.
QEL_PLATFORM_API void runPending();

// Simulated physical memory, for bus masters. False (nothing moved) when the range is not in a
// common buffer: the master sees an abort.
QEL_PLATFORM_API bool physicalWrite(std::uint32_t address, std::span<const std::uint8_t> bytes);
QEL_PLATFORM_API bool physicalRead(std::uint32_t address, std::span<std::uint8_t> bytes);

// After `skip` more successful ones, the next n common-buffer allocations fail (tests of a
// driver's allocation failures).
QEL_PLATFORM_API void failCommonBuffers(int n, int skip = 0);

// The fault log: everything the kernel found wrong in a driver. Tests assert it empty.
QEL_PLATFORM_API std::vector<std::string> faults();
QEL_PLATFORM_API void clearFaults();
QEL_PLATFORM_API void recordFault(const std::string& text);
QEL_PLATFORM_API std::vector<std::string> debugMessages();

// Counters of the kernel's own work, for the benchmark.
struct KernelStats {
    std::uint64_t interrupts = 0;
    std::uint64_t dpcs = 0;
    std::uint64_t requests = 0;
};
QEL_PLATFORM_API KernelStats kernelStats();

// Registry path of a service's key as DriverEntry gets it.
QEL_PLATFORM_API std::string serviceKeyPath(const std::string& service);

}  // namespace wdm
