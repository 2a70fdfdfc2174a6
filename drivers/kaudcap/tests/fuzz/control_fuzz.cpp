// Any bytes as device-control requests to the audio capture driver (see control_fuzz.h).
#include "control_fuzz.h"

#include "kaudcap/kaudcap_ioctl.h"

extern "C" wdm::NTSTATUS DriverEntry(wdm::PDRIVER_OBJECT, const char*);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto& fuzz = *new qel::test::ControlFuzz("Kaudcap", &DriverEntry, "Kvidcap", "KaudcapDevice1",
                                                     kaudcap::KAUDCAP_IOCTL_CONFIG, 10);
    fuzz.Run(data, size);
    return 0;
}
