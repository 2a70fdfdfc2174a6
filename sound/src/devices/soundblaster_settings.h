// What the sound card reads of its settings record, bounded to what the card can use.
#pragma once
#include <cstdint>

class SoundDevPar;

namespace qel::sound {

// A sound card's channels: the record's channel capacity for this kind.
constexpr int kMaxCardChannels = 2;

struct CardChannelSettings {
    char name[32] = {};
    std::uint16_t number = 0;
    std::uint16_t tag = 0;
};

struct CardSettings {
    int hwIndex = 0;
    std::uint32_t useFlags = 0;
    std::uint32_t rate = 0;
    int bits = 0;
    int formatTag = 0;
    int channelCount = 0;      // bounded to 0..kMaxCardChannels
    int bufferCount = 0;
    int queueDepth = 0;
    std::uint32_t blockMs = 0;  // bounded below by one block of the codec
    int inputLevel = 0;
    CardChannelSettings chan[kMaxCardChannels];
};

// Reads the record; a null record gives zeros.
CardSettings ReadCardSettings(const SoundDevPar* rec);
// The shortest block that holds one block of the format's codec at that rate, in ms (at least 1).
std::uint32_t MinBlockMs(int formatTag, std::uint32_t rate);

// Read afresh at each use (the settings program may change them while a card runs).
std::uint16_t CardChanFlags(const SoundDevPar* rec, int chan);
float CardChanGain(const SoundDevPar* rec, int chan);
std::uint8_t CardChanThreshold(const SoundDevPar* rec, int chan);
// The channel's name, global number and tag (zeros outside the channels in use).
CardChannelSettings CardChanIdentity(const SoundDevPar* rec, int chan);

constexpr std::uint16_t kChanEnabled = 1;
constexpr std::uint16_t kChanAlarmOn = 4;
constexpr std::uint16_t kChanGainOn = 16;

}  // namespace qel::sound
