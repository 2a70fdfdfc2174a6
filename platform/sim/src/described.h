// The simulated devices of one kind that the machine description lists, made when the
// description is first looked at and made again whenever its file changes.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/hardware.h"
#include "win/machine_root.h"

namespace qel::sim::detail {

// make(description, root, errors) gives the devices of the kind and adds the mistakes it found in
// their values to errors, which are reported once per version of the file; each call site keeps
// its own set.
template <class Device, class Make>
void SyncDescribed(Make make) {
    static std::mutex& m = *new std::mutex;
    static std::string& key = *new std::string;
    static auto& described = *new std::vector<std::unique_ptr<Device>>;
    const auto root = qel::machineRootPath();
    const auto file = root / kHardwareFileName;
    const std::string k = hardwareFileStamp(root);
    std::lock_guard<std::mutex> lk(m);
    if (k == key) return;
    key = k;
    described.clear();
    std::vector<std::string> errors;
    described = make(HardwareDescription::load(file), root, errors);
    reportHardwareMistakes(file, errors);
}

}  // namespace qel::sim::detail
