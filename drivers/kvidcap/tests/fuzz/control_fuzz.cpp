// Any bytes as device-control requests to the video capture driver (see control_fuzz.h).
#include "control_fuzz.h"

#include "kvidcap/kvidcap_ioctl.h"

extern "C" wdm::NTSTATUS DriverEntry(wdm::PDRIVER_OBJECT, const char*);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto& fuzz = *new qel::test::ControlFuzz("Kvidcap", &DriverEntry, "Kaudcap", "KvidcapDevice0",
                                                     kvidcap::KVIDCAP_IOCTL_READRG, 11);
    fuzz.Run(data, size);
    return 0;
}
