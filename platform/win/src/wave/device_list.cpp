// The one device list: simulated cards of the hardware description, then ALSA cards.
#include <filesystem>

#include "sim/hardware.h"
#include "wave_backend.h"
#include "win/machine_root.h"

namespace qel::wave {

namespace {

std::string currentKey() {
    auto root = qel::machineRootPath();
    auto file = root / sim::kHardwareFileName;
    std::error_code ec;
    std::string key = root.string();
    auto t = std::filesystem::last_write_time(file, ec);
    if (!ec) key.append("|").append(std::to_string(t.time_since_epoch().count()));
    auto sz = std::filesystem::file_size(file, ec);
    if (!ec) key.append("|").append(std::to_string(sz));
    return key;
}

// What the description says of the sound cards, with the machine root. Only read: a root that
// is not there (a host's mistyped one) is not made by looking for cards in it.
std::string describedCards() {
    const auto root = qel::machineRootPath();
    const auto hw = sim::HardwareDescription::load(root / sim::kHardwareFileName);
    return root.string() + "\n" + hw.sectionsText("machine") + hw.sectionsText("alsa") + hw.sectionsText("soundcard");
}

}  // namespace

// The list is made again when the file changed where it describes the cards; the file touched,
// a comment or another device's section leave the cards (and their mixers) as they are.
std::vector<DevicePtr> devices() {
    static std::mutex m;
    static std::string key, said;
    static std::vector<DevicePtr> list;
    std::string k = currentKey();
    std::lock_guard<std::mutex> lk(m);
    if (k != key && !list.empty()) {
        std::string now = describedCards();
        if (now == said) key = k;
    }
    if (k != key || list.empty()) {
        said = describedCards();
        std::vector<DevicePtr> fresh = simulatedDevices(k);
        for (auto& d : alsaDevices()) fresh.push_back(std::move(d));
        publishMixers(fresh, list.size());
        list = std::move(fresh);
        key = k;
    }
    return list;
}

DevicePtr device(UINT id) {
    auto list = devices();
    return id < list.size() ? list[id] : nullptr;
}

}  // namespace qel::wave
