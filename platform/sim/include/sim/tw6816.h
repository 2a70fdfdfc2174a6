// The simulated TW6816 capture chip: per card one video function and four audio functions, each
// a device on the simulated kernel's bus with its own register window and interrupt line. The
// drivers reach it only through the kernel's register, interrupt and DMA calls.
//
// Registers are byte-addressable (a 32-bit access is four bytes, little-endian). Audio function
// registers (window 0x80 bytes):
//   0x00 DMA control: the engine runs while bits 0 and 1 are both set; it starts at the program
//        address in 0x04 each time they become set
//   0x10 bit 4 halt: no transfer while set
//   0x18 bit 4: 16-bit samples (else 8-bit)
//   0x1C interrupt status, write 1 to clear: bit 1 buffer done (a write instruction with the
//        interrupt flag ended), bit 3 DMA error. Status latches whatever the mask.
//   0x20 interrupt mask; the line is high while status AND mask is not 0
//   0x34 sample-rate increment (1041204 per 8000 Hz)
//   0x58 the function number (0 video, 1 to 4 the audio inputs), read only
//   0x68 the sample rate in Hz that 0x34 sets, 0x6C the samples taken since the engine started
//        (read only)
// The video function has a window of 0x400 bytes with the same DMA control, program address,
// status, mask and 0x58 registers; 0x204 reads 0x80 (bit 7: signal present), 0x078 reads 0x02.
// Its engine runs on a field clock: field n starts at n x 20 ms of the simulated clock, even n
// odd fields, odd n even fields. A wait instruction (0xC odd, 0xD even) holds until the next
// field of its parity starts; each write then takes the field's next line (complete 64 us after
// the one before), tagged by Tw6816Card::videoLine, so a test sees which field and line landed
// where. Bit 27 of a jump raises status bit 1. dma-error applies to its buffer ends as well.
//
// The DMA-program interpreter reads 32-bit words from simulated physical memory:
//   0x7 sync (one operand word, ignored)      0x9 write: count in bits 0-15, then the address
//   0xB jump to the address                   0xC/0xD wait for an odd/even field (video)
// Bit 27 of a write or jump raises status bit 1 when it ends. A write takes its bytes as the
// input produces them: samples at the set rate and width from the moment the engine started.
//
// The audio inputs hear a keyed pseudo-random stream: sample n of input i of a card with key k
// is Tw6816Card::sample16(k, i, n, level) (8-bit: its high byte), where n counts samples from
// the simulated clock's origin at the input's rate, so a lost or repeated buffer shows.
//
// hardware.ini, one section per card, plugged in file order:
//   [tw6816]
//   key = 1                   stream key (default: card number + 1)
//   level = 25                stream peak in percent of full scale (1..100)
//   miss-interrupt = 3        the 3rd buffer end of each input raises no interrupt (0: none)
//   dma-error = 5             the 5th buffer end of each input also latches the DMA error bit
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/hardware.h"
#include "wdm/machine.h"

namespace qel::sim {

// Register writes a simulated function keeps by default for tests to read back (the most recent).
inline constexpr std::size_t kTw6816WriteHistory = 8192;

struct Tw6816Config {
    std::uint32_t key = 1;
    int level = 25;
    int missInterrupt = 0;  // buffer end whose interrupt is lost (1-based), 0 none
    int dmaError = 0;       // buffer end that also latches the DMA error bit, 0 none
    // Register writes each function keeps for Tw6816Function::writes(), the most recent ones; 0
    // keeps none. Cards of the machine description keep none: nothing reads them back there,
    // and a capturing input's driver writes a register about 50 times a second.
    std::size_t writeHistory = kTw6816WriteHistory;
    bool operator==(const Tw6816Config&) const = default;
};

class Tw6816Function;

class QEL_PLATFORM_API Tw6816Card {
public:
    explicit Tw6816Card(Tw6816Config config);
    ~Tw6816Card();
    Tw6816Card(const Tw6816Card&) = delete;
    Tw6816Card& operator=(const Tw6816Card&) = delete;

    // Reports the video function, then the four audio functions, to plug and play; a function
    // already plugged is left as it is, one its driver could not take is offered again.
    void plug();
    void unplug();

    const Tw6816Config& config() const { return config_; }
    std::shared_ptr<Tw6816Function> audio(int input) const { return functions_.at(1 + input); }
    std::shared_ptr<Tw6816Function> video() const { return functions_.at(0); }

    // The stream of every audio input.
    static std::int16_t sample16(std::uint32_t key, int input, std::uint64_t index, int level);
    static std::int8_t sample8(std::uint32_t key, int input, std::uint64_t index, int level) {
        return static_cast<std::int8_t>(sample16(key, input, index, level) >> 8);
    }

    // The video side: field period, field parity, and the bytes of line `line` of field `field`
    // (bytes 0-3 the field number, 4-5 the line, 6 parity 1 odd, 7 the key's low byte; then
    // an RGB picture).
    static constexpr std::int64_t kFieldNs = 20'000'000;
    static bool fieldIsOdd(std::uint64_t field);
    static void videoLine(std::uint32_t key, std::uint64_t field, std::uint32_t line, std::span<std::uint8_t> out);

    // Cards of the machine description, unplugged; values a card cannot take go to errors.
    static std::vector<std::unique_ptr<Tw6816Card>> fromDescription(const HardwareDescription& d,
                                                                    std::vector<std::string>* errors = nullptr);

private:
    Tw6816Config config_;
    std::vector<std::shared_ptr<Tw6816Function>> functions_;
    std::vector<int> plugIds_;
};

class QEL_PLATFORM_API Tw6816Function : public wdm::BusDevice {
public:
    Tw6816Function(const Tw6816Config& card, int function);
    ~Tw6816Function() override;

    std::string serviceName() const override;
    std::string location() const override;
    ULONG registerWindowLength() const override;
    ULONG readRegister(ULONG offset, int width) override;
    void writeRegister(ULONG offset, int width, ULONG value) override;
    bool interruptAsserted() override;
    std::int64_t advance(std::int64_t untilNs) override;
    // When the program's next instruction with the interrupt flag ends (walked from where the
    // engine stands, without moving it): the chip costs the host nothing between interrupts.
    std::int64_t nextEventNs(std::int64_t nowNs) override;
    bool scheduleChanged() override;

    // For tests: buffer ends so far, and the most recent register writes (the card's
    // writeHistory) as (offset, value), in order: a long run keeps a bounded history, not every
    // write.
    int buffersDone() const;
    std::vector<std::pair<ULONG, ULONG>> writes() const;
    // The stream index of the next sample the engine takes.
    std::uint64_t nextSampleIndex() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Makes the cards that the machine root's hardware.ini describes and plugs them into the
// simulated kernel; again whenever the file changes, where a card's description changed: a card
// described as before stays plugged, one described no more is unplugged, a new one plugged. The
// kernel calls it before every open of a device name.
QEL_PLATFORM_API void syncDescribedTw6816Cards();

}  // namespace qel::sim
