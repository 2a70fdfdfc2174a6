// The general-purpose USB driver of the voice recorders ("\\.\ezusb-0" .. "\\.\ezusb-8"): its
// device-control codes and the records they carry, little-endian and packed. Our own declarations
// of what the recorder library sends; the simulated recorder (sim/voicerecorder.h) answers them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "win/types.h"

// An 18-byte buffer serves as input and output; the answer is the USB device descriptor.
constexpr DWORD IOCTL_Ezusb_GET_DEVICE_DESCRIPTOR = 0x222004;
// Input: VENDOR_REQUEST_IN; an IN request's answer comes back in the output buffer.
constexpr DWORD IOCTL_Ezusb_VENDOR_REQUEST = 0x222014;
// Input: VENDOR_OR_CLASS_REQUEST_CONTROL; the transfer data lies in the output buffer.
constexpr DWORD IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST = 0x222059;
// Input: the u32 pipe number; the data goes to the output buffer, the byte count comes back.
constexpr DWORD IOCTL_EZUSB_BULK_READ = 0x22204E;

#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    std::uint8_t bLength;             // 18
    std::uint8_t bDescriptorType;     // 1
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;           // +8
    std::uint16_t idProduct;          // +10
    std::uint16_t bcdDevice;
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};

struct VENDOR_REQUEST_IN {
    std::uint8_t bRequest;
    std::uint8_t pad;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint16_t wLength;
    std::uint8_t direction;  // 0x80: device to host
    std::uint8_t bData;
};

struct VENDOR_OR_CLASS_REQUEST_CONTROL {
    std::uint8_t direction;    // 0: host to device
    std::uint8_t requestType;  // 2: vendor
    std::uint8_t recepient;    // 0: device
    std::uint8_t requestTypeReservedBits;
    std::uint8_t request;
    std::uint8_t pad;
    std::uint16_t value;
    std::uint16_t index;
};

struct BULK_TRANSFER_CONTROL {
    std::uint32_t pipeNum;
};
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10);
static_assert(sizeof(VENDOR_REQUEST_IN) == 10);
static_assert(offsetof(VENDOR_REQUEST_IN, wValue) == 2);
static_assert(offsetof(VENDOR_REQUEST_IN, direction) == 8);
static_assert(sizeof(VENDOR_OR_CLASS_REQUEST_CONTROL) == 10);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST_CONTROL, request) == 4);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST_CONTROL, value) == 6);
static_assert(sizeof(BULK_TRANSFER_CONTROL) == 4);

constexpr std::uint8_t VENDOR_DIRECTION_IN = 0x80;
