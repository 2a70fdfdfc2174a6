// A simulated USB ISDN adapter (eight basic-rate interfaces, sixteen B-channel lines), seen from
// the device side of its USB protocol.
//
// It shares the analog adapter's interface class and path form: while plugged in it is a present
// device interface, and its four endpoints open as device files (path + "\81" interrupt in,
// "\02" interrupt out, "\83" bulk in, "\04" bulk out, each exclusively; its own device
// namespace serves its path, ahead of the analog adapters' shorter one). It answers the reset
// (0xA5, acknowledged), the version (0x0F) and serial (0x28) questions, parameter writes (0x42)
// and reads (0x43) with 0x80 packets, the power reads [6, interface, 2|3] with the interface's
// NT and TE power, the queries 0x40 and 0x41 with long 0x81 packets, and firmware uploads. Tests
// inject bulk records (sync byte 0x55, format, a u16 header of word count, line and kind, the
// data), interrupt packets and faults, and read back everything the host sent.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/lineadapter.h"

namespace qel::sim {

class QEL_PLATFORM_API SimIsdnAdapter : public SimUsbAdapter {
public:
    struct Config {
        std::string hwId = "6&15d1&0&2";
        std::uint8_t version[7] = {3, 1, 0, 14, 2, 0xD6, 0x07};  // u8 a, u16 b, u8 c, u8 d, u16 e
        std::vector<std::uint8_t> serial = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
        std::uint8_t ntPower[8] = {6, 6, 6, 6, 6, 6, 6, 6};  // per interface 1..8
        std::uint8_t tePower[8] = {6, 6, 6, 6, 6, 6, 6, 6};
        std::vector<std::uint8_t> queryAnswer = {0x51, 0x52, 0x53};  // the 0x81 answer to 0x40
    };

    explicit SimIsdnAdapter(Config config);
    ~SimIsdnAdapter();
    SimIsdnAdapter(const SimIsdnAdapter&) = delete;
    SimIsdnAdapter& operator=(const SimIsdnAdapter&) = delete;

    void setPower(int interface, std::uint8_t nt, std::uint8_t te);

    // The interrupt-in stream.
    void injectPacket(std::uint8_t command, const std::vector<std::uint8_t>& data);
    // The bulk-in stream: one record (data padded with a zero byte to whole words), or raw bytes.
    void injectRecord(std::uint8_t kind, int line, std::uint8_t format, const std::vector<std::uint8_t>& data);
    void injectBulk(const std::vector<std::uint8_t>& bytes);
    std::size_t pendingBulkBytes() const;

    // The parameter writes (0x42): address bytes and values, in order; the most recent
    // kSimAdapterSentHistory. clearSent() empties them and the device forgets the values written
    // (reads of those addresses answer 0 until they are written again).
    std::vector<std::vector<std::uint8_t>> paramWrites() const;
    int powerReads() const;  // 0x43 reads of address 6 answered so far

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qel::sim
