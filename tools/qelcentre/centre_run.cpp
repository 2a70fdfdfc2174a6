/*
 * Runs one capture session through SoundHost. It opens the library, makes one Channel for each
 * global number from 1 to count, and sizes a single shared block buffer from the stored device
 * list. It then polls every channel each round until opt.seconds have elapsed, and closes. Each
 * block goes through NoteBlock into its report, then to opt.onBlock, and when a WAV folder is set,
 * through the channel's decoder into its WavWriter. Reports and music totals are handed out only
 * after Close.
 */
#include "centre_run.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "block_decoder.h"
#include "block_view.h"
#include "config/sound_lists.h"
#include "sim/wav_file.h"
#include "win/codepage.h"

namespace qel::centre {

namespace {

// Each channel keeps its own decoder and writer, so the state of one stream never mixes with
// another's.
struct Channel {
    ChannelReport r;
    BlockDecoder decoder;
    sim::WavWriter wav;
};

}  // namespace

int runCentre(SoundHost& host, const RunOptions& opt, std::FILE* out, std::vector<ChannelReport>& reports,
              MusicReport* music) {
    MusicReport musicTotals;
    int* countPtr = host.Open();
    if (!countPtr) {
        std::fprintf(stderr, "qelcentre: the capture library did not open\n");
        return 1;
    }
    // The count is read once. When it is 0 there are no channels, yet the loop still runs and
    // prints until opt.seconds.
    const int count = *countPtr;
    std::vector<std::unique_ptr<Channel>> chans;
    for (int idx = 1; idx <= count; ++idx) {
        auto c = std::make_unique<Channel>();
        c->r.idx = idx;
        // The extra zeroed byte keeps the name terminated even when the library fills all
        // QELSOUND_NAME_ROOM bytes.
        char name[QELSOUND_NAME_ROOM + 1] = {};
        host.GetGlobalChannelName(idx, name);
        c->r.name = qel::cp1251ToUtf8(name);
        chans.push_back(std::move(c));
    }
    // GetData has no size argument: the buffer holds the largest block a stored device can give.
    SoundDevList devices;
    LoadSoundDevList(&devices);
    const std::size_t room = BlockRoom(devices);
    FreeParList(&devices);
    // With nothrow, a room too large to allocate is reported and the library closed, instead of an
    // exception escaping with the library open.
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[room]);
    if (!buf) {
        std::fprintf(stderr, "qelcentre: no memory for blocks of %zu bytes\n", room);
        host.Close();
        return 1;
    }
    std::error_code ec;
    // A failure here is not reported at this point; it shows up later as each channel's
    // writeError.
    if (!opt.wavDir.empty()) std::filesystem::create_directories(opt.wavDir, ec);

    using SteadyClock = std::chrono::steady_clock;
    const auto t0 = SteadyClock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); };
    double nextPrint = 0;
    std::size_t drawnLines = 0;
    // Starting at -100 s keeps ALARM off until a real alarm is read.
    std::vector<double> alarmAt(chans.size(), -100.0);
    std::vector<ChannelReport> view;

    for (;;) {
        const double now = elapsed();
        for (std::size_t i = 0; i < chans.size(); ++i) {
            Channel& c = *chans[i];
            double start = 0;
            unsigned seconds = 0, size = 0;
            // Drains every block waiting on this channel. The single buffer is reused, so each
            // block must be fully handled before the next GetData call.
            while (host.GetData(c.r.idx, &start, &seconds, buf.get(), &size)) {
                const bool sound = NoteBlock(c.r, buf.get());
                c.r.lastStart = start;
                if (opt.onBlock) opt.onBlock(c.r.idx, buf.get(), size);
                // onBlock sees every block, including phone blocks with no records and runs with
                // no WAV folder.
                if (opt.wavDir.empty() || !sound) continue;
                std::vector<std::uint8_t> pcm;
                std::string err;
                // A block that fails to decode only records the reason; receivedBytes counts
                // decoded PCM alone.
                if (!c.decoder.decode(buf.get(), size, pcm, err)) {
                    c.r.error = err;
                    continue;
                }
                c.r.receivedBytes += pcm.size();
                if (!c.r.writeError.empty()) continue;  // the file holds what came before its failure
                // The file is opened on the first decoded block, with the rate and bits the
                // decoder has at that moment.
                if (c.r.wav.empty()) {
                    c.r.wav = opt.wavDir / ("channel-" + std::to_string(c.r.idx) + ".wav");
                    c.r.bits = c.decoder.pcmBits();
                    c.wav.open(c.r.wav, 1, c.decoder.rate(), static_cast<std::uint16_t>(c.decoder.pcmBits()));
                }
                // Flushing after each block keeps the file holding everything written so far, even
                // if the run stops abruptly.
                if (!c.wav.write(pcm.data(), pcm.size()) || !c.wav.flush()) {
                    c.r.writeError = std::strerror(c.wav.error());
                    c.wav.close();
                }
                c.r.wavBytes = c.wav.dataBytes();
            }
            if (host.GetAlarm(c.r.idx)) {
                ++c.r.alarms;
                alarmAt[i] = now;
                if (!opt.alarmMusic.empty()) {
                    // A result above 0 means the music started. A result of 0 counts as busy once
                    // the music has started before, otherwise as refused. A negative result is
                    // kept as lastError.
                    const int r = host.PlayAlarmMusic(opt.alarmMusic.c_str(), opt.alarmMode, opt.alarmValue);
                    if (r > 0) {
                        ++musicTotals.started;
                    } else if (r == 0 && musicTotals.started) {
                        ++musicTotals.busy;
                    } else if (r == 0) {
                        // The library said why on stderr the first time: the live table goes on
                        // below that line instead of drawing over it.
                        if (++musicTotals.refused == 1) drawnLines = 0;
                    } else {
                        musicTotals.lastError = r;
                    }
                }
            }
            // ALARM stays shown for 2 s after the latest alarm read.
            c.r.alarmShown = now - alarmAt[i] < 2.0;
        }
        view.clear();
        for (auto& c : chans) view.push_back(c->r);
        if (opt.onTick) {
            opt.onTick(now, host, view);
            // Only the on flag is taken back from the callback's copy; any other change it makes
            // to view is dropped.
            for (std::size_t i = 0; i < chans.size(); ++i) chans[i]->r.on = view[i].on;
        }
        // Prints at most every 0.2 s when live, or every 1 s otherwise, and always on the final
        // round.
        if (now >= nextPrint || now >= opt.seconds) {
            std::string table = renderTable(view, now);
            if (opt.live) {  // redraw in place: back to the table's first line, clear each line's rest
                // ESC[nA moves the cursor up n lines and ESC[K clears the rest of a line, so a
                // shorter line leaves no leftovers behind.
                if (drawnLines) std::fprintf(out, "\x1b[%zuA", drawnLines);
                std::string cleared;
                for (char ch : table) cleared += ch == '\n' ? std::string("\x1b[K\n") : std::string(1, ch);
                table.swap(cleared);
            }
            std::fputs(table.c_str(), out);
            std::fflush(out);
            drawnLines = 0;
            for (char ch : table) drawnLines += ch == '\n';
            nextPrint = now + (opt.live ? 0.2 : 1.0);
        }
        // The check follows the print, so the last table shows the final totals.
        if (now >= opt.seconds) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(opt.pollMs));
    }
    // The music is stopped before Close, while the library is still open.
    if (!opt.alarmMusic.empty()) host.StopPlayAlarmMusic();
    host.Close();
    if (music) *music = musicTotals;
    reports.clear();
    for (auto& c : chans) {
        // Keeps the first write failure when there is one; otherwise a failing close is reported.
        if (!c->wav.close() && c->r.writeError.empty()) c->r.writeError = std::strerror(c->wav.error());
        reports.push_back(c->r);
    }
    return 0;
}

}  // namespace qel::centre
