// Device-interface enumeration (the SetupAPI calls the system makes) over the platform's table of
// present device interfaces. Devices (simulated hardware) add and remove their interfaces; the
// set that SetupDiGetClassDevsA opens is a snapshot taken at that moment.
//
// The system loads SetupAPI by name at run time: qel::setupapi::Load stands for loading
// "setupapi.dll" and looking up its functions, and tests can make it unavailable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "win/types.h"

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
inline bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}

using HDEVINFO = void*;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

#pragma pack(push, 1)
// The 32-bit layout: the caller sets cbSize to 28 / 5.
struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    std::uint32_t Reserved;
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
#pragma pack(pop)
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);
struct SP_DEVINFO_DATA;

extern "C" {
// Flags must hold DIGCF_DEVICEINTERFACE; INVALID_HANDLE_VALUE otherwise.
QEL_PLATFORM_API HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, void* hwndParent,
                                               DWORD Flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last interface.
QEL_PLATFORM_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, SP_DEVINFO_DATA* DeviceInfoData,
                                                  const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                  SP_DEVICE_INTERFACE_DATA* DeviceInterfaceData);
// With a too small (or no) detail record: FALSE, ERROR_INSUFFICIENT_BUFFER and the size needed.
QEL_PLATFORM_API BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                       SP_DEVICE_INTERFACE_DATA* DeviceInterfaceData,
                                                       SP_DEVICE_INTERFACE_DETAIL_DATA_A* DeviceInterfaceDetailData,
                                                       DWORD DeviceInterfaceDetailDataSize, DWORD* RequiredSize,
                                                       SP_DEVINFO_DATA* DeviceInfoData);
QEL_PLATFORM_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
}

namespace qel::setupapi {

// The functions as the system looks them up by name.
struct Module {
    decltype(&SetupDiGetClassDevsA) GetClassDevsA = nullptr;
    decltype(&SetupDiEnumDeviceInterfaces) EnumDeviceInterfaces = nullptr;
    decltype(&SetupDiGetDeviceInterfaceDetailA) GetDeviceInterfaceDetailA = nullptr;
    decltype(&SetupDiDestroyDeviceInfoList) DestroyDeviceInfoList = nullptr;
};
// Null when the module cannot be loaded (see SetAvailable); a looked-up name that is missing
// stays null.
QEL_PLATFORM_API const Module* Load();
QEL_PLATFORM_API void Unload(const Module* m);

// Tests: 0 the module cannot be loaded, 1 it loads without "SetupDiGetDeviceInterfaceDetailA",
// 2 (the default) it loads whole.
QEL_PLATFORM_API void SetAvailability(int level);

// The table of present device interfaces.
QEL_PLATFORM_API void AddInterface(const GUID& guid, const std::string& path);
QEL_PLATFORM_API void RemoveInterface(const GUID& guid, const std::string& path);

}  // namespace qel::setupapi
