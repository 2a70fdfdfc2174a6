// The simulated devices of one kind that the machine description lists, made when the
// description is first looked at and made again whenever what it says of them changes.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hardware.h"
#include "win/machine_root.h"

namespace qel::sim::detail {

// make(description, root, errors) gives the devices of the kind and adds the mistakes it found in
// their values to errors, which are reported once per version of the file; each call site keeps
// its own set. The devices are made again only when the kind's sections (`kind`) or the machine
// root changed, not when the file changed elsewhere (touched, a comment, another kind's section):
// devices described as before stay as they are, with whatever a host has open on them.
template <class Device, class Make>
void SyncDescribed(std::string_view kind, Make make) {
    static std::mutex& m = *new std::mutex;
    static std::string& key = *new std::string;
    static std::string& said = *new std::string;  // the root and the kind's sections the devices were made from
    static auto& described = *new std::vector<std::unique_ptr<Device>>;
    const auto root = qel::machineRootPath();
    const auto file = root / kHardwareFileName;
    const std::string k = hardwareFileStamp(root);
    std::lock_guard<std::mutex> lk(m);
    if (k == key) return;
    key = k;
    const HardwareDescription d = HardwareDescription::load(file);
    std::string now = root.string() + "\n" + d.sectionsText(kind);
    if (now == said) return;
    said = std::move(now);
    described.clear();
    std::vector<std::string> errors;
    described = make(d, root, errors);
    reportHardwareMistakes(file, errors);
}

}  // namespace qel::sim::detail
