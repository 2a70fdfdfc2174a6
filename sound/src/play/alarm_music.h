// Alarm music: a WAV or MP3 file played on the playback card in one-second mono PCM blocks
// (global channel -1) by one music thread, which has priority over the host's blocks while it
// plays.
//
// Modes: 0 once; 1 value times; 2 repeated until value seconds of music were handed to the
// output. The WAV thread tries to hand a block every 10 ms, the MP3 thread every 500 ms, each
// try taking the play lock once; the host's stop flag ends the music at the next check. After
// the last block the queued music plays out: the card has what the queued blocks last and a
// second more to free each next buffer; only a card that takes longer (it stopped playing) has
// the rest dropped.
//
// Threads: Start, Stop and Join run on the host's threads; the music thread reaches the output
// only through MusicOutput. The thread is stopped by its flag and joined, never killed: a stop
// wakes its waits at once, and Join makes every later wait end at once too. Its last act is to
// clear "playing", so no new music starts while it still tidies up the output.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qelsound/audio_block.h"

namespace qel::sound {

// What the music thread needs of the engine.
class MusicOutput {
public:
    static constexpr int kBusy = 0x7FFFFFFF;  // the play lock was busy: nothing was tried

    virtual ~MusicOutput() = default;
    // One try of the play lock: kBusy when it is held, else the playback object's Play result
    // (0 queued, 1 not played, negative: the block cannot be played).
    virtual int TryPlay(const std::uint8_t* block) = 0;
    // The playback object's alarm flag, set while the music has priority.
    virtual void SetPriority() = 0;
    virtual void ClearPriority() = 0;
    // Output buffers not holding sound (0..3).
    virtual int FreeBuffers() = 0;
    // Drops all queued output (under the play lock).
    virtual void DropQueued() = 0;
    // Whether the output card plays mono PCM of this rate and sample size. Music at a rate it
    // refuses would never be played: the music is converted to a rate it takes first.
    virtual bool TakesFormat(std::uint32_t rate, int bits) {
        (void)rate;
        (void)bits;
        return true;
    }
};

// Converts a stream of mono PCM (8-bit unsigned or 16-bit signed) from one sample rate to
// another by linear interpolation, block after block: the position between two input samples
// and the last sample of a block carry over to the next, so the joins do not click.
class RateConverter {
public:
    RateConverter(std::uint32_t from, std::uint32_t to, int bits) : from_(from), to_(to), bits_(bits) {}
    // Converts the whole samples of pcm (bytes long) and replaces out with the result.
    void Convert(const std::uint8_t* pcm, std::size_t bytes, std::vector<std::uint8_t>& out);

private:
    std::uint32_t from_, to_;
    int bits_;
    // The next output sample lies at pos_ / to_ input samples from the block's first sample; -1
    // stands for the previous block's last sample (prev_).
    std::int64_t pos_ = 0;
    std::int32_t prev_ = 0;
    bool started_ = false;
    std::vector<std::int32_t> in_;
};

// The rate to play music of this rate and sample size at: its own when the output takes it,
// else the highest common rate below it that the output takes, else the lowest above; 0 when
// the output takes none.
std::uint32_t PlayableRate(MusicOutput& out, std::uint32_t rate, int bits);

// A file the WAV reader reads: sequential reads and forward skips.
class MusicFile {
public:
    virtual ~MusicFile() = default;
    // Reads up to n bytes; fewer only at the end of the file.
    virtual std::size_t Read(void* dst, std::size_t n) = 0;
    // Moves n bytes forward (possibly past the end, where reads then give nothing).
    virtual void Skip(std::uint64_t n) = 0;
};

// Reads a RIFF WAVE file as music: PCM of every kind a WAV file commonly holds (integer samples
// of 8, 16, 24 or 32 bits, floating-point samples of 32 or 64 bits, in the plain or the
// extensible format, any number of channels), every piece one second or less of mono sound: the
// channels mixed down (their mean), 8-bit files as unsigned 8-bit samples, every other as 16-bit
// ones. Nothing in the file is trusted: the format chunk's size, the channel count, chunk sizes
// past the RIFF size or past the end, and short reads all give Broken (or a last, shorter piece),
// never a read outside the file.
class WavMusicReader {
public:
    enum class Piece {
        Block,      // out holds the next samples (whole mono samples)
        EndOfFile,  // the RIFF size is used up: the file played to its end
        Broken,     // the file ends before its RIFF size says, or cannot be read further
    };

    explicit WavMusicReader(MusicFile& file) : file_(file) {}
    // Reads "RIFF", its size, "WAVE" and the format chunk; false when any of them is missing or
    // wrong, or the sound is not PCM the reader takes; problem() then says which.
    bool Open();
    const std::string& problem() const { return problem_; }
    std::uint32_t rate() const { return rate_; }
    // Bits of the pieces' samples: 8 or 16.
    int bits() const { return bits_; }
    // The next piece of music: at most one second of mono sound.
    Piece Next(std::vector<std::uint8_t>& out);

    // Whether the file holds music the reader plays: its format is taken and its first piece
    // holds sound. False with the reason otherwise.
    static bool Playable(MusicFile& file, std::string& why);

private:
    bool ReadCounted(void* dst, std::size_t n);
    void SkipCounted(std::uint64_t n);
    bool Refuse(std::string why);
    // The mono sample of one frame at the pieces' sample size, appended to out.
    void MixFrame(const std::uint8_t* frame, std::vector<std::uint8_t>& out) const;

    MusicFile& file_;
    std::string problem_;
    std::uint64_t remainder_ = 0;  // bytes of the RIFF body not read yet
    std::uint64_t dataLeft_ = 0;   // bytes of the current data chunk not read yet
    bool dataPad_ = false;         // the data chunk has an odd size: a pad byte follows it
    bool broken_ = false;          // a read came up short: the next piece is Broken
    bool float_ = false;           // floating-point samples (else integer ones)
    std::uint16_t channels_ = 0;
    std::uint16_t blockAlign_ = 0;
    std::uint16_t sampleBytes_ = 0;  // bytes of one sample of one channel in the file
    std::uint32_t rate_ = 0;
    int bits_ = 0;
    std::vector<std::uint8_t> frames_;  // a read of whole frames, all channels
};

class AlarmMusic {
public:
    enum Kind { kWav = 1, kMp3 = 2 };
    static constexpr int kWavWaitMs = 10;
    static constexpr int kMp3WaitMs = 500;
    static constexpr std::uint32_t kBlockMs = 1000;
    static constexpr std::uint32_t kModeZeroLimitMs = 1'000'000;

    explicit AlarmMusic(MusicOutput& out) : out_(out) {}
    ~AlarmMusic();
    AlarmMusic(const AlarmMusic&) = delete;
    AlarmMusic& operator=(const AlarmMusic&) = delete;

    // 1 (WAV) or 2 (MP3) by the name, -3 when it contains none of ".wav", ".WAV", ".mp3",
    // ".MP3".
    static int KindOfName(const char* file);
    // Before a Start: 1 or 2 when the file is music of its name's type that plays, -3 when the
    // name has no known type, 0 when music plays already, or when the file cannot be played (a
    // WAV file that is no PCM this reader takes or holds no sound, an MP3 file that does not
    // decode): one line on stderr says why, once for the same file and reason.
    int Check(const char* file);
    // Starts the music thread: 1 a WAV file started, 2 an MP3 file, 0 music plays already,
    // -3 the name's type is unknown. The caller has checked that the file exists.
    int Start(const char* file, int mode, int value);
    // Asks the music to end: the thread ends at its next check.
    void Stop();
    // Waits for a music thread to end (after Stop, within one wait).
    void Join();
    bool playing() const { return playing_.load(); }

private:
    void Run(int kind);
    // Plays the file once from its start; false when the music must end without repetition.
    bool PlayWav(bool& handedAny);
    bool PlayMp3(bool& handedAny);
    // Chooses the rate the music plays at (and its conversion); false when the output takes
    // no rate for it, and the music ends at once.
    bool ChooseRate(std::uint32_t rate, int bits);
    // The block at the rate the output takes (pcm itself when no conversion is needed).
    const std::uint8_t* Converted(const std::uint8_t* pcm, std::size_t& bytes);
    // Hands the block (template header + pcm) to the output until it is accepted: true
    // accepted, false stopped or refused for good. Ends the music in mode 2 at the time limit.
    bool Hand(const std::uint8_t* pcm, std::size_t bytes, bool& limitReached);
    // Waits ms of the clock, ending early on a stop (when untilStop) or when the thread is
    // being joined; false when stop is set or the thread is being joined.
    bool Wait(int ms, bool untilStop = true);
    void End();

    MusicOutput& out_;
    std::mutex startMutex_;  // Start, Check and Join
    std::string reported_;   // the last file and reason that Check reported
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> playing_{false};
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    bool joining_ = false;  // under waitMutex_: every wait ends at once

    // Music parameters (written by Start before the thread starts, then the thread's own).
    std::string file_;
    int mode_ = 0;
    int repeat_ = 1;
    std::uint64_t limitMs_ = 0;
    std::uint64_t elapsedMs_ = 0;
    int waitMs_ = kWavWaitMs;
    bool prioritySet_ = false;
    AudioBlockHeader template_{};
    std::vector<std::uint8_t> block_;
    std::optional<RateConverter> converter_;  // when the output refuses the music's own rate
    std::vector<std::uint8_t> converted_;
};

}  // namespace qel::sound
