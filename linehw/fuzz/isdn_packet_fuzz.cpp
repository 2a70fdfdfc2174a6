// The ISDN adapter's own worker step fed with arbitrary device input (see adapter_wire.h):
// answers in every start state, power answers, long packets, acknowledgements, and the bulk
// stream of tagged records (voice, D-channel bytes, DTMF digits, voice activity) split across
// reads anywhere.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "adapter_wire.h"
#include "uRkUsbIsdn.h"

using namespace qel::linehw;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetHostFolder((std::filesystem::temp_directory_path() / "linehw-fuzz").string());
    fuzzwire::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TRkUsbIsdn* adapter = fuzzwire::MakeAdapter<TRkUsbIsdn>({0, 1, 8, 15});
    static const std::int32_t states[] = {stWork,         stWaitForVersion, stWaitForSerial, stAskSerial,
                                          stWaitForReset, stLineSetup,      stWork,          stWaitForAck};
    fuzzwire::RunInput(*adapter, states, sizeof states / sizeof states[0], data, size);
    return 0;
}
