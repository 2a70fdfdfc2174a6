// The analog adapter's own worker step fed with arbitrary device input (see adapter_wire.h):
// answers in every start state, line events, long packets, acknowledgements, bulk voice packets
// and the settings it sends back in Work.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "adapter_wire.h"
#include "uRkUsbAnalog.h"

using namespace qel::linehw;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetHostFolder((std::filesystem::temp_directory_path() / "linehw-fuzz").string());
    fuzzwire::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TRkUsbAnalog* adapter = fuzzwire::MakeAdapter<TRkUsbAnalog>({0, 2, 4, 6});
    static const std::int32_t states[] = {stWork,        stWaitForVersion, stWaitForChannels, stWaitForLineHwMode,
                                          stWaitForReset, stWork,           stWaitForAck,      stError};
    fuzzwire::RunInput(*adapter, states, sizeof states / sizeof states[0], data, size);
    return 0;
}
