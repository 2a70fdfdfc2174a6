// A stand-in for the AVI file functions that records every call the writer makes, so tests can
// read the sound track and the file steps without files on disk.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel_avi_write.h"
#include "qelsound/audio_block.h"

namespace avitest {

// One entry per call the writer makes; fields a call does not concern stay at zero or empty.
struct AviCall {
    std::string op;           // "open", "create", "write", "release", "filerelease", "delete", "move", ...
    int file = 0;             // file number (1, 2, ...) the call concerns
    int stream = 0;           // stream number (1, 2, ...) the call concerns
    std::string name;         // file name (open, delete, move: the new name)
    long start = 0, samples = 0;
    std::vector<std::uint8_t> data;  // written bytes
};

// Builds an entry with only the operation, file number and stream number filled in; callers add
// name, positions or data themselves.
inline AviCall Call(std::string op, int file = 0, int stream = 0) {
    AviCall c;
    c.op = std::move(op);
    c.file = file;
    c.stream = stream;
    return c;
}

// Each handle given to the writer is a small counter value cast to a pointer, and Id turns it
// back. File and stream numbers both start at 1 and are never reused, even when the same name is
// opened again.
class AviRecorder : public qel::avi::AviFiles {
public:
    struct Stream {
        int file = 0;
        std::uint32_t type = 0;  // fccType
        AVISTREAMINFOA info{};
        std::vector<std::uint8_t> format;
        std::vector<std::uint8_t> sound;  // every sound byte written, in order
        // Write compares each write's start with this and then moves it to start + samples.
        long next = 0;                    // next sample position expected
        int frames = 0;
        bool released = false;
    };
    std::vector<AviCall> calls;
    std::map<int, Stream> streams;
    std::map<int, std::string> fileNames;

    void FileInit() override { calls.push_back(Call("init")); }
    void FileExit() override { calls.push_back(Call("exit")); }
    // A read-write open is logged as "reopen" and any other mode as "open". fileNames keeps the
    // number-to-name pairing so Move can follow renames.
    HRESULT FileOpen(PAVIFILE* f, const char* name, UINT mode) override {
        const int id = ++lastFile_;
        fileNames[id] = name;
        *f = reinterpret_cast<PAVIFILE>(static_cast<std::uintptr_t>(id));
        AviCall c = Call(mode == OF_READWRITE ? "reopen" : "open", id);
        c.name = name;
        calls.push_back(c);
        return AVIERR_OK;
    }
    ULONG FileRelease(PAVIFILE f) override {
        calls.push_back(Call("filerelease", Id(f)));
        return 0;
    }
    // The whole stream info is kept so StreamInfo can hand it back unchanged later.
    HRESULT CreateStream(PAVIFILE f, PAVISTREAM* s, AVISTREAMINFOA* si) override {
        const int id = ++lastStream_;
        Stream& st = streams[id];
        st.file = Id(f);
        st.type = si->fccType;
        st.info = *si;
        *s = reinterpret_cast<PAVISTREAM>(static_cast<std::uintptr_t>(id));
        calls.push_back(Call("create", Id(f), id));
        return AVIERR_OK;
    }
    // The format bytes are stored so ReadFormat returns exactly what was set.
    HRESULT SetFormat(PAVISTREAM s, LONG, void* format, LONG size) override {
        auto* p = static_cast<std::uint8_t*>(format);
        streams[Id(s)].format.assign(p, p + size);
        calls.push_back(Call("format", streams[Id(s)].file, Id(s)));
        return AVIERR_OK;
    }
    HRESULT ReadFormat(PAVISTREAM s, LONG, void* format, LONG* size) override {
        auto& f = streams[Id(s)].format;
        *size = static_cast<LONG>(f.size());
        std::memcpy(format, f.data(), f.size());
        return AVIERR_OK;
    }
    HRESULT StreamInfo(PAVISTREAM s, AVISTREAMINFOA* si, LONG) override {
        *si = streams[Id(s)].info;
        return AVIERR_OK;
    }
    // Audio writes append their bytes to the stream's sound; writes to any other stream type only
    // count a frame. For example, writes at 0 for 100 samples and then at 100 for 50 leave next at
    // 150. A later write at 120 adds one position error and moves next to 170.
    HRESULT Write(PAVISTREAM s, LONG start, LONG samples, const void* data, LONG bytes, DWORD) override {
        Stream& st = streams[Id(s)];
        AviCall c = Call("write", st.file, Id(s));
        c.start = start;
        c.samples = samples;
        auto* p = static_cast<const std::uint8_t*>(data);
        c.data.assign(p, p + bytes);
        if (st.type == streamtypeAUDIO) {
            st.sound.insert(st.sound.end(), p, p + bytes);
        } else {
            ++st.frames;
        }
        // Positions must run on without holes or overlaps.
        if (start != st.next) positionErrors++;
        st.next = start + samples;
        calls.push_back(std::move(c));
        return AVIERR_OK;
    }
    ULONG StreamRelease(PAVISTREAM s) override {
        streams[Id(s)].released = true;
        calls.push_back(Call("release", streams[Id(s)].file, Id(s)));
        return 0;
    }
    // Only logs the name and reports success; nothing is removed.
    int Delete(const char* name) override {
        AviCall c = Call("delete");
        c.name = name;
        calls.push_back(c);
        return 0;
    }
    // Every file number whose recorded name equals `from` takes the new name. The entry's file is
    // the last match in number order.
    int Move(const char* from, const char* to) override {
        AviCall c = Call("move");
        c.name = to;
        for (auto& [id, n] : fileNames)
            if (n == from) c.file = id, n = to;
        calls.push_back(c);
        return 0;
    }

    // The sound writes (byte counts) in order, per audio stream.
    std::vector<std::vector<long>> SoundWrites() const {
        std::vector<std::vector<long>> out;
        std::map<int, std::size_t> index;
        for (auto& c : calls) {
            if (c.op != "write" || streams.at(c.stream).type != streamtypeAUDIO) continue;
            if (!index.count(c.stream)) index[c.stream] = out.size(), out.emplace_back();
            out[index[c.stream]].push_back(static_cast<long>(c.data.size()));
        }
        return out;
    }
    // The data of every video write, in order.
    std::vector<std::vector<std::uint8_t>> Frames() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& c : calls)
            if (c.op == "write" && streams.at(c.stream).type == streamtypeVIDEO) out.push_back(c.data);
        return out;
    }
    // Ordered by stream number, because the map is sorted.
    std::vector<const Stream*> AudioStreams() const {
        std::vector<const Stream*> v;
        for (auto& [id, s] : streams)
            if (s.type == streamtypeAUDIO) v.push_back(&s);
        return v;
    }
    std::vector<const Stream*> VideoStreams() const {
        std::vector<const Stream*> v;
        for (auto& [id, s] : streams)
            if (s.type == streamtypeVIDEO) v.push_back(&s);
        return v;
    }
    // The count of writes whose start did not equal the stream's expected next position; zero
    // means every stream ran without holes or overlaps.
    int positionErrors = 0;

private:
    // Inverse of the casts in FileOpen and CreateStream.
    static int Id(const void* p) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(p)); }
    int lastFile_ = 0, lastStream_ = 0;
};

// 16-bit samples of a byte buffer.
inline std::vector<std::int16_t> Samples16(const std::vector<std::uint8_t>& b) {
    std::vector<std::int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// A sound block of exactly header + data bytes (so AddressSanitizer sees any read past it).
inline std::vector<std::uint8_t> Block72(std::uint8_t kind, double start, std::uint32_t ms, std::uint32_t rate,
                                         std::uint16_t bits, std::uint8_t tag, const std::vector<std::uint8_t>& data) {
    // Start time, duration and data size are set after MakeAudioHeader, so DataSize always matches
    // the bytes that follow.
    qel::AudioBlockHeader h = qel::MakeAudioHeader(kind, "ch", 1, 0, rate, bits, tag);
    h.StartTime = start;
    h.DurationMs = ms;
    h.DataSize = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> b(sizeof h + data.size());
    std::memcpy(b.data(), &h, sizeof h);
    if (!data.empty()) std::memcpy(b.data() + sizeof h, data.data(), data.size());
    return b;
}

// One phone-line voice record: its 17-byte header and data.
struct VoiceRecord {
    std::uint16_t format;
    std::vector<std::uint8_t> data;
};

// Each record gets a 17-byte header that is zero except for byte 0 set to 1, the format at bytes
// 13 and 14, and the data length at bytes 15 and 16. The record's data follows directly. For
// example, records of 4 and 0 bytes give 17 + 4 + 17 = 38 data bytes after the phone-line header.
inline std::vector<std::uint8_t> PhoneBlock(double start, std::uint32_t ms, const std::vector<VoiceRecord>& records) {
    std::vector<std::uint8_t> data;
    for (auto& r : records) {
        std::uint8_t h[17] = {};
        h[0] = 1;
        std::memcpy(h + 13, &r.format, 2);
        const auto len = static_cast<std::uint16_t>(r.data.size());
        std::memcpy(h + 15, &len, 2);
        data.insert(data.end(), h, h + 17);
        data.insert(data.end(), r.data.begin(), r.data.end());
    }
    qel::AudioBlockHeader h = qel::MakePhoneLineHeader("line", 3, 0, start, ms, static_cast<std::uint32_t>(data.size()),
                                                       static_cast<std::uint16_t>(records.size()));
    std::vector<std::uint8_t> b(qel::kPhoneLineHeaderSize + data.size());
    qel::WriteAudioHeader(b.data(), h);
    if (!data.empty()) std::memcpy(b.data() + qel::kPhoneLineHeaderSize, data.data(), data.size());
    return b;
}

// Reads the block's leading bytes in place as a header. The block must be at least a header long,
// and the pointer lasts only while b does.
inline const qel::AudioBlockHeader* Header(const std::vector<std::uint8_t>& b) {
    return reinterpret_cast<const qel::AudioBlockHeader*>(b.data());
}

}  // namespace avitest
