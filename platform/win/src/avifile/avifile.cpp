// Our own RIFF/AVI writer behind the AVIFile functions.
//
// Layout of a file:
//   RIFF 'AVI '  LIST 'hdrl' (avih, one LIST 'strl' per stream with strh, strf and, for OpenDML
//                files, the super index 'indx'; LIST 'odml' with dmlh), JUNK up to kMoviList,
//                LIST 'movi' (chunks 'NNdc' / 'NNwb', and 'ixNN' standard indexes for OpenDML),
//                idx1
//   RIFF 'AVIX'  LIST 'movi' (chunks and 'ixNN')          -- only past the piece limit, repeated
// The header area has a fixed size, so streams can be added and the headers rewritten in place
// when a file is reopened; the data always starts at the same offset.
// The real headers are on the disk from the start (each stream's before its first chunk); while
// the file is open its RIFF and movi sizes are 0, which readers take as "to the end of the file",
// so a file whose writer was killed reads to its last whole chunk. Each chunk is written whole
// or not at all: after a failed write (a full disk) nothing more is appended, and the close cuts
// the file after the last whole chunk, adds the indexes when there is room and fixes the sizes
// and counts to what reached the disk.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win/vfw.h"

namespace {

constexpr ULONGLONG kDefaultPieceLimit = 1ull << 30;
std::atomic<ULONGLONG> g_pieceLimit{kDefaultPieceLimit};

constexpr int kMaxStreams = 4;
constexpr DWORD kSuperEntries = 256;             // pieces a stream can span (256 GiB at 1 GiB each)
constexpr LONG kMaxFormat = 1024;
constexpr std::uint64_t kMoviList = 0x8000;      // offset of the first 'LIST' 'movi'

constexpr DWORD fcc(const char (&s)[5]) { return MakeFourCC(s[0], s[1], s[2], s[3]); }

struct Entry {
    std::uint64_t offset;  // absolute offset of the chunk's data
    DWORD size;
    bool key;
    std::uint32_t piece;
};

struct SuperEntry {
    std::uint64_t offset;  // absolute offset of the 'ixNN' chunk
    DWORD size;            // whole chunk with its header
    DWORD duration;
};

// Builds chunks into a byte vector: begin() writes the id and a size that end() patches.
class ChunkBuilder {
public:
    explicit ChunkBuilder(std::vector<BYTE>& out) : b_(out) {}
    void u8(BYTE v) { b_.push_back(v); }
    void u16(WORD v) { bytes(&v, 2); }
    void u32(DWORD v) { bytes(&v, 4); }
    void u64(std::uint64_t v) { bytes(&v, 8); }
    void bytes(const void* p, std::size_t n) {
        if (n) b_.insert(b_.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
    }
    std::size_t begin(DWORD id) {
        u32(id);
        const std::size_t at = b_.size();
        u32(0);
        return at;
    }
    std::size_t list(const char (&type)[5]) {
        const std::size_t at = begin(fcc("LIST"));
        u32(fcc(type));
        return at;
    }
    // Patches the size of the chunk begun at `at` and pads it to an even length.
    void end(std::size_t at) {
        const DWORD size = static_cast<DWORD>(b_.size() - at - 4);
        std::memcpy(&b_[at], &size, 4);
        if (size & 1) b_.push_back(0);
    }

private:
    std::vector<BYTE>& b_;
};

}  // namespace

struct AviStreamObject {
    AviFileObject* file = nullptr;
    int number = 0;
    AVISTREAMINFOA info{};
    std::vector<BYTE> format;
    std::vector<Entry> entries;
    std::vector<SuperEntry> super;  // standard indexes already written
    std::uint64_t length = 0;       // frames, or samples for streams with a sample size
    DWORD maxChunk = 0;
    bool released = false;

    DWORD chunkId() const {
        char a = static_cast<char>('0' + number / 10), b = static_cast<char>('0' + number % 10);
        return info.fccType == streamtypeAUDIO ? MakeFourCC(a, b, 'w', 'b') : MakeFourCC(a, b, 'd', 'c');
    }
    DWORD indexId() const {
        return MakeFourCC('i', 'x', static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10));
    }
    std::uint64_t units(DWORD bytes) const {
        return info.dwSampleSize ? bytes / info.dwSampleSize : 1;
    }
};

struct AviFileObject {
    int fd = -1;
    std::string name;
    int refs = 1;
    // A write failed (a full disk, a file-size limit): nothing more is appended, and the close
    // describes what reached the disk before it.
    bool failed = false;
    bool indexed = false;           // idx1 was written at the close (AVIF_HASINDEX)
    std::vector<std::unique_ptr<AviStreamObject>> streams;
    std::uint64_t pos = 0;          // end of the whole chunks written so far
    std::uint64_t pieceStart = 0;   // offset of the current 'RIFF'
    std::uint64_t moviStart = 0;    // offset of the current 'LIST' 'movi'
    std::uint32_t piece = 0;        // 0 for the 'AVI ' piece

    ~AviFileObject() {
        if (fd >= 0) ::close(fd);
    }

    // --- raw output ---
    bool writeAt(std::uint64_t at, const void* data, std::size_t n) {
        const auto* p = static_cast<const BYTE*>(data);
        while (n > 0) {
            const ssize_t k = ::pwrite(fd, p, n, static_cast<off_t>(at));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
            at += static_cast<std::uint64_t>(k);
        }
        return true;
    }
    // Appends the parts as one whole at the end: either all of them reach the file and the end
    // moves past them, or the file is marked failed and the end stays where it was, so a part
    // written only in part is cut off at the close.
    bool append(std::initializer_list<std::pair<const void*, std::size_t>> parts) {
        if (failed) return false;
        std::uint64_t at = pos;
        for (const auto& [data, n] : parts) {
            if (n && !writeAt(at, data, n)) {
                failed = true;
                return false;
            }
            at += n;
        }
        pos = at;
        return true;
    }
    bool append(const std::vector<BYTE>& b) { return append({{b.data(), b.size()}}); }
    void patchU32(std::uint64_t at, DWORD v) { writeAt(at, &v, 4); }

    // A list or chunk header with a size of 0: a reader takes it to the end of the file, so a
    // file whose writer never closed it (killed, or the machine stopped) reads to its last chunk.
    bool beginMovi() {
        const std::uint64_t at = pos;
        const DWORD head[3] = {fcc("LIST"), 0, fcc("movi")};
        if (!append({{head, sizeof head}})) return false;
        moviStart = at;
        return true;
    }

    // The real headers go out when the file starts and again whenever a stream gets its format,
    // before any of its chunks; only the sizes and counts wait for the close.
    bool startFile() {
        pos = 0;
        const DWORD head[3] = {fcc("RIFF"), 0, fcc("AVI ")};
        if (!append({{head, sizeof head}})) return false;
        std::vector<BYTE> area = headerArea();
        if (area.empty() || !append(area)) return false;
        pieceStart = 0;
        piece = 0;
        return beginMovi();
    }
    void writeHeaders() {
        std::vector<BYTE> area = headerArea();
        if (!area.empty()) writeAt(12, area.data(), area.size());
    }

    // The standard index of the current piece for one stream, as an 'ixNN' chunk.
    std::vector<BYTE> pieceIndex(const AviStreamObject& s, std::uint64_t& duration) const {
        std::vector<BYTE> c;
        ChunkBuilder w(c);
        std::vector<const Entry*> mine;
        duration = 0;
        for (auto& e : s.entries)
            if (e.piece == piece) mine.push_back(&e), duration += s.units(e.size);
        if (mine.empty()) return c;
        const auto ix = w.begin(s.indexId());
        w.u16(2);                                   // wLongsPerEntry
        w.u8(0);                                    // bIndexSubType
        w.u8(1);                                    // bIndexType: AVI_INDEX_OF_CHUNKS
        w.u32(static_cast<DWORD>(mine.size()));     // nEntriesInUse
        w.u32(s.chunkId());                         // dwChunkId
        w.u64(moviStart);                           // qwBaseOffset
        w.u32(0);                                   // dwReserved
        for (auto* e : mine) {
            w.u32(static_cast<DWORD>(e->offset - moviStart));       // dwOffset
            w.u32(e->size | (e->key ? 0u : 0x80000000u));           // dwSize, bit 31: not a key frame
        }
        w.end(ix);
        return c;
    }

    // Writes the standard indexes of the current piece into its movi list. An index that does not
    // fit on the disk is left out with its super-index entry; the chunks stay readable in order.
    void writePieceIndexes() {
        for (auto& s : streams) {
            std::uint64_t duration = 0;
            std::vector<BYTE> c = pieceIndex(*s, duration);
            if (c.empty()) continue;
            if (s->super.size() >= kSuperEntries) {
                failed = true;
                return;
            }
            const std::uint64_t at = pos;
            if (!append(c)) return;
            s->super.push_back({at, static_cast<DWORD>(c.size()), static_cast<DWORD>(duration)});
        }
    }

    void writeIdx1() {
        std::vector<std::pair<std::uint64_t, std::pair<DWORD, const Entry*>>> all;
        for (auto& s : streams)
            for (auto& e : s->entries)
                if (e.piece == 0) all.push_back({e.offset, {s->chunkId(), &e}});
        std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
        std::vector<BYTE> c;
        ChunkBuilder w(c);
        const auto idx1 = w.begin(fcc("idx1"));
        for (auto& [off, v] : all) {
            w.u32(v.first);                                                 // dwChunkId
            w.u32(v.second->key ? AVIIF_KEYFRAME : 0);                      // dwFlags
            w.u32(static_cast<DWORD>(off - 8 - (moviStart + 8)));           // dwOffset from 'movi'
            w.u32(v.second->size);                                          // dwSize
        }
        w.end(idx1);
        indexed = append(c);
    }

    // Closes the current piece: indexes, list and RIFF sizes.
    void closePiece(bool last) {
        bool odml = piece > 0 || !last;
        if (odml) writePieceIndexes();
        patchU32(moviStart + 4, static_cast<DWORD>(pos - moviStart - 8));
        if (piece == 0) writeIdx1();
        patchU32(pieceStart + 4, static_cast<DWORD>(pos - pieceStart - 8));
    }

    void nextPiece() {
        closePiece(false);
        if (failed) return;
        ++piece;
        const std::uint64_t at = pos;
        const DWORD head[3] = {fcc("RIFF"), 0, fcc("AVIX")};
        if (!append({{head, sizeof head}})) return;
        pieceStart = at;
        beginMovi();
    }

    HRESULT writeChunk(AviStreamObject* s, const void* data, DWORD size, bool key) {
        if (failed) return AVIERR_FILEWRITE;
        std::uint64_t need = 8 + size + (size & 1);
        if (pos - pieceStart + need > g_pieceLimit.load() && pos > moviStart + 12) nextPiece();
        if (failed) return AVIERR_FILEWRITE;
        if (pos - pieceStart + need >= 0xFFFFFFF0ull) return AVIERR_BADPARAM;  // cannot fit any piece
        const DWORD head[2] = {s->chunkId(), size};
        const BYTE pad = 0;
        const std::uint64_t at = pos + 8;
        if (!append({{head, sizeof head}, {data, size}, {&pad, size & 1}})) return AVIERR_FILEWRITE;
        s->entries.push_back({at, size, key, piece});
        s->length += s->units(size);
        s->maxChunk = std::max(s->maxChunk, size);
        return AVIERR_OK;
    }

    // The header area between the RIFF header and the first movi list: 'LIST' 'hdrl' with the
    // streams as they stand, then 'JUNK' up to kMoviList. Empty when it would not fit.
    std::vector<BYTE> headerArea() const {
        const bool odml = piece > 0;
        std::vector<BYTE> h;
        ChunkBuilder w(h);

        const AviStreamObject* video = nullptr;
        for (auto& s : streams)
            if (!video && s->info.fccType == streamtypeVIDEO) video = s.get();
        DWORD framesFirst = 0, framesAll = 0;
        if (video) {
            for (auto& e : video->entries) framesFirst += e.piece == 0;
            framesAll = static_cast<DWORD>(video->length);
        }
        DWORD maxChunk = 0;
        for (auto& s : streams) maxChunk = std::max(maxChunk, s->maxChunk);

        const auto hdrl = w.list("hdrl");
        const auto avih = w.begin(fcc("avih"));
        w.u32(video && video->info.dwRate
                  ? static_cast<DWORD>(1000000.0 * video->info.dwScale / video->info.dwRate)
                  : 0);                                  // dwMicroSecPerFrame
        w.u32(0);                                        // dwMaxBytesPerSec
        w.u32(0);                                        // dwPaddingGranularity
        w.u32(indexed ? 0x10u : 0u);                     // dwFlags: AVIF_HASINDEX once idx1 is there
        w.u32(framesFirst);                              // dwTotalFrames (first piece)
        w.u32(0);                                        // dwInitialFrames
        w.u32(static_cast<DWORD>(streams.size()));       // dwStreams
        w.u32(maxChunk);                                 // dwSuggestedBufferSize
        w.u32(video ? static_cast<DWORD>(video->info.rcFrame.right - video->info.rcFrame.left) : 0);  // dwWidth
        w.u32(video ? static_cast<DWORD>(video->info.rcFrame.bottom - video->info.rcFrame.top) : 0);  // dwHeight
        for (int i = 0; i < 4; ++i) w.u32(0);            // dwReserved
        w.end(avih);

        for (auto& s : streams) {
            const AVISTREAMINFOA& in = s->info;
            const auto strl = w.list("strl");
            const auto strh = w.begin(fcc("strh"));
            w.u32(in.fccType);                           // fccType
            w.u32(in.fccHandler);                        // fccHandler
            w.u32(in.dwFlags);                           // dwFlags
            w.u16(in.wPriority);                         // wPriority
            w.u16(in.wLanguage);                         // wLanguage
            w.u32(in.dwInitialFrames);                   // dwInitialFrames
            w.u32(in.dwScale);                           // dwScale
            w.u32(in.dwRate);                            // dwRate
            w.u32(in.dwStart);                           // dwStart
            w.u32(static_cast<DWORD>(s->length));        // dwLength
            w.u32(in.dwSuggestedBufferSize ? in.dwSuggestedBufferSize : s->maxChunk);  // dwSuggestedBufferSize
            w.u32(in.dwQuality);                         // dwQuality
            w.u32(in.dwSampleSize);                      // dwSampleSize
            w.u16(static_cast<WORD>(in.rcFrame.left));   // rcFrame
            w.u16(static_cast<WORD>(in.rcFrame.top));
            w.u16(static_cast<WORD>(in.rcFrame.right));
            w.u16(static_cast<WORD>(in.rcFrame.bottom));
            w.end(strh);
            const auto strf = w.begin(fcc("strf"));
            w.bytes(s->format.data(), s->format.size());
            w.end(strf);
            if (odml && !s->super.empty()) {
                const auto indx = w.begin(fcc("indx"));
                w.u16(4);                                // wLongsPerEntry
                w.u8(0);                                 // bIndexSubType
                w.u8(0);                                 // bIndexType: AVI_INDEX_OF_INDEXES
                w.u32(static_cast<DWORD>(s->super.size()));  // nEntriesInUse
                w.u32(s->chunkId());                     // dwChunkId
                for (int i = 0; i < 3; ++i) w.u32(0);    // dwReserved
                for (DWORD i = 0; i < kSuperEntries; ++i) {
                    SuperEntry e = i < s->super.size() ? s->super[i] : SuperEntry{0, 0, 0};
                    w.u64(e.offset);                     // qwOffset
                    w.u32(e.size);                       // dwSize
                    w.u32(e.duration);                   // dwDuration
                }
                w.end(indx);
            }
            w.end(strl);
        }
        if (odml) {
            const auto odmlList = w.list("odml");
            const auto dmlh = w.begin(fcc("dmlh"));
            w.u32(framesAll);                            // dwTotalFrames (every piece)
            for (int i = 0; i < 61; ++i) w.u32(0);       // dwFuture
            w.end(dmlh);
            w.end(odmlList);
        }
        w.end(hdrl);
        const std::uint64_t end = 12 + h.size();
        if (end + 8 > kMoviList) return {};
        w.u32(fcc("JUNK"));
        w.u32(static_cast<DWORD>(kMoviList - end - 8));
        h.resize(kMoviList - 12, 0);
        return h;
    }

    // Closes the file so that its headers, sizes and indexes describe what reached the disk:
    // after a failed write the file ends with the last whole chunk, the indexes go out when
    // there is room for them, and a reader finds every chunk before the failure.
    void finish() {
        if (fd < 0) return;
        if (failed) {
            // Room for the indexes: what a failed write left behind is cut off first.
            if (::ftruncate(fd, static_cast<off_t>(pos)) != 0) {
            }
            failed = false;
        }
        closePiece(true);
        writeHeaders();
        // The file ends where the last piece ends (a reopened file may have been longer).
        if (::ftruncate(fd, static_cast<off_t>(pos)) != 0) {
        }
    }

    // --- reading back a file this layer wrote ---
    bool readAt(std::uint64_t at, void* data, std::size_t n) {
        auto* p = static_cast<BYTE*>(data);
        while (n > 0) {
            const ssize_t k = ::pread(fd, p, n, static_cast<off_t>(at));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
            at += static_cast<std::uint64_t>(k);
        }
        return true;
    }
    bool readU32(std::uint64_t at, DWORD& v) { return readAt(at, &v, 4); }

    bool parseStrl(std::uint64_t at, std::uint64_t end) {
        auto s = std::make_unique<AviStreamObject>();
        s->file = this;
        s->number = static_cast<int>(streams.size());
        s->released = true;
        bool haveStrh = false;
        while (at + 8 <= end) {
            DWORD id, size;
            if (!readU32(at, id) || !readU32(at + 4, size)) return false;
            std::uint64_t data = at + 8;
            if (data + size > end) return false;
            if (id == fcc("strh") && size >= 56) {
                BYTE b[56];
                if (!readAt(data, b, 56)) return false;
                auto d = [&](int o) { DWORD v; std::memcpy(&v, b + o, 4); return v; };
                auto w = [&](int o) { WORD v; std::memcpy(&v, b + o, 2); return v; };
                s->info.fccType = d(0);
                s->info.fccHandler = d(4);
                s->info.dwFlags = d(8);
                s->info.wPriority = w(12);
                s->info.wLanguage = w(14);
                s->info.dwInitialFrames = d(16);
                s->info.dwScale = d(20);
                s->info.dwRate = d(24);
                s->info.dwStart = d(28);
                s->info.dwSuggestedBufferSize = 0;
                s->info.dwQuality = d(40);
                s->info.dwSampleSize = d(44);
                s->info.rcFrame = {static_cast<SHORT>(w(48)), static_cast<SHORT>(w(50)),
                                   static_cast<SHORT>(w(52)), static_cast<SHORT>(w(54))};
                haveStrh = true;
            } else if (id == fcc("strf")) {
                if (size > static_cast<DWORD>(kMaxFormat)) return false;
                s->format.resize(size);
                if (size && !readAt(data, s->format.data(), size)) return false;
            } else if (id == fcc("indx") && size >= 24) {
                DWORD inUse;
                if (!readU32(data + 4, inUse)) return false;
                inUse = std::min<DWORD>(inUse, (size - 24) / 16);
                for (DWORD i = 0; i < inUse; ++i) {
                    SuperEntry e;
                    if (!readAt(data + 24 + 16 * i, &e.offset, 8) || !readU32(data + 32 + 16 * i, e.size) ||
                        !readU32(data + 36 + 16 * i, e.duration))
                        return false;
                    s->super.push_back(e);
                }
            }
            at = data + size + (size & 1);
        }
        if (!haveStrh) return false;
        streams.push_back(std::move(s));
        return true;
    }

    // Walks one movi list; entries and the key flags of its own indexes.
    bool parseMovi(std::uint64_t at, std::uint64_t end, std::uint32_t pieceNo, std::uint64_t& lastData,
                   std::map<std::uint64_t, bool>& keys) {
        lastData = at;
        while (at + 8 <= end) {
            DWORD id, size;
            if (!readU32(at, id) || !readU32(at + 4, size)) return false;
            std::uint64_t data = at + 8;
            if (data + size > end) return false;
            char c[4];
            std::memcpy(c, &id, 4);
            if (c[0] == 'i' && c[1] == 'x') {
                DWORD inUse;
                std::uint64_t base;
                if (size >= 24 && readU32(data + 4, inUse) && readAt(data + 12, &base, 8)) {
                    inUse = std::min<DWORD>(inUse, (size - 24) / 8);
                    std::vector<DWORD> body(inUse * 2);
                    if (inUse && !readAt(data + 24, body.data(), body.size() * 4)) return false;
                    for (DWORD i = 0; i < inUse; ++i) keys[base + body[2 * i]] = !(body[2 * i + 1] & 0x80000000u);
                }
            } else if (c[0] >= '0' && c[0] <= '9' && c[1] >= '0' && c[1] <= '9') {
                int n = (c[0] - '0') * 10 + (c[1] - '0');
                if (n >= static_cast<int>(streams.size())) return false;
                auto& s = *streams[n];
                s.entries.push_back({data, size, true, pieceNo});
                s.length += s.units(size);
                s.maxChunk = std::max(s.maxChunk, size);
                lastData = data + size + (size & 1);
            }
            at = data + size + (size & 1);
        }
        return true;
    }

    HRESULT reopen() {
        DWORD id, size, form;
        std::uint64_t fileSize;
        struct stat st;
        if (::fstat(fd, &st) != 0) return AVIERR_FILEREAD;
        fileSize = static_cast<std::uint64_t>(st.st_size);
        std::map<std::uint64_t, bool> keys;
        std::uint64_t at = 0, lastData = 0;
        std::uint32_t pieceNo = 0;
        bool sawMovi = false;
        while (at + 12 <= fileSize) {
            if (!readU32(at, id) || !readU32(at + 4, size) || !readU32(at + 8, form)) return AVIERR_FILEREAD;
            if (id != fcc("RIFF") || form != (pieceNo == 0 ? fcc("AVI ") : fcc("AVIX"))) return AVIERR_BADFORMAT;
            std::uint64_t end = std::min<std::uint64_t>(at + 8 + size, fileSize);
            std::uint64_t c = at + 12;
            while (c + 8 <= end) {
                DWORD cid, csize, ctype = 0;
                if (!readU32(c, cid) || !readU32(c + 4, csize)) return AVIERR_FILEREAD;
                std::uint64_t cend = std::min<std::uint64_t>(c + 8 + csize, end);
                if (cid == fcc("LIST") && readU32(c + 8, ctype)) {
                    if (ctype == fcc("hdrl") && pieceNo == 0) {
                        std::uint64_t l = c + 12;
                        while (l + 8 <= cend) {
                            DWORD lid, lsize, ltype = 0;
                            if (!readU32(l, lid) || !readU32(l + 4, lsize)) return AVIERR_FILEREAD;
                            if (lid == fcc("LIST") && readU32(l + 8, ltype) && ltype == fcc("strl")) {
                                if (streams.size() >= kMaxStreams ||
                                    !parseStrl(l + 12, std::min<std::uint64_t>(l + 8 + lsize, cend)))
                                    return AVIERR_BADFORMAT;
                            }
                            l += 8 + lsize + (lsize & 1);
                        }
                    } else if (ctype == fcc("movi")) {
                        if (pieceNo == 0 && c != kMoviList) return AVIERR_UNSUPPORTED;
                        if (!parseMovi(c + 12, cend, pieceNo, lastData, keys)) return AVIERR_BADFORMAT;
                        pieceStart = at;
                        moviStart = c;
                        sawMovi = true;
                    }
                }
                c = c + 8 + csize + (csize & 1);
            }
            // idx1 of the first piece carries the key flags of its chunks.
            if (pieceNo == 0) {
                std::uint64_t i = at + 12;
                while (i + 8 <= end) {
                    DWORD iid, isize;
                    if (!readU32(i, iid) || !readU32(i + 4, isize)) return AVIERR_FILEREAD;
                    if (iid == fcc("idx1")) {
                        std::vector<DWORD> body(std::min<std::uint64_t>(isize, end - i - 8) / 4);
                        if (!body.empty() && !readAt(i + 8, body.data(), body.size() * 4)) return AVIERR_FILEREAD;
                        for (std::size_t k = 0; k + 3 < body.size(); k += 4)
                            keys[kMoviList + 8 + body[k + 2] + 8] = (body[k + 1] & AVIIF_KEYFRAME) != 0;
                    }
                    i += 8 + isize + (isize & 1);
                }
            }
            at = at + 8 + size + (size & 1);
            ++pieceNo;
        }
        if (!sawMovi || pieceNo == 0) return AVIERR_BADFORMAT;
        piece = pieceNo - 1;
        for (auto& s : streams) {
            for (auto& e : s->entries) {
                auto k = keys.find(e.offset);
                if (k != keys.end()) e.key = k->second;
            }
            // Indexes of the pieces before the last stay where they are; the last is rewritten.
            std::erase_if(s->super, [&](const SuperEntry& e) { return e.offset >= pieceStart; });
        }
        // The file is being written again: its indexes behind the last chunk go, and the sizes
        // of the open piece read "to the end of the file" until the close fixes them.
        pos = lastData;
        if (::ftruncate(fd, static_cast<off_t>(pos)) != 0) return AVIERR_FILEWRITE;
        patchU32(moviStart + 4, 0);
        patchU32(pieceStart + 4, 0);
        return AVIERR_OK;
    }

    void release() {
        if (--refs > 0) return;
        finish();
        delete this;
    }
};

void qel::SetAviRiffPieceLimit(ULONGLONG bytes) {
    g_pieceLimit = bytes ? bytes : kDefaultPieceLimit;
}

extern "C" {

void AVIFileInit() {}
void AVIFileExit() {}

HRESULT AVIFileOpenA(PAVIFILE* ppfile, LPCSTR szFile, UINT uMode, void*) {
    if (!ppfile) return AVIERR_BADPARAM;
    *ppfile = nullptr;
    if (!szFile || !*szFile) return AVIERR_BADPARAM;
    auto f = std::make_unique<AviFileObject>();
    f->name = szFile;
    if (uMode & OF_CREATE) {
        f->fd = ::open(szFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (f->fd < 0) return AVIERR_FILEOPEN;
        if (!f->startFile()) return AVIERR_FILEWRITE;
    } else if ((uMode & 3) == OF_READWRITE) {
        f->fd = ::open(szFile, O_RDWR | O_CLOEXEC);
        if (f->fd < 0) return AVIERR_FILEOPEN;
        HRESULT hr = f->reopen();
        if (hr != AVIERR_OK) {
            // Leave a file we cannot read back untouched.
            ::close(f->fd);
            f->fd = -1;
            return hr;
        }
    } else {
        return AVIERR_UNSUPPORTED;
    }
    *ppfile = f.release();
    return AVIERR_OK;
}

ULONG AVIFileRelease(PAVIFILE pfile) {
    if (!pfile) return 0;
    int left = pfile->refs - 1;
    pfile->release();
    return static_cast<ULONG>(left);
}

HRESULT AVIFileCreateStreamA(PAVIFILE pfile, PAVISTREAM* ppavi, AVISTREAMINFOA* psi) {
    if (!ppavi) return AVIERR_BADPARAM;
    *ppavi = nullptr;
    if (!pfile || !psi) return AVIERR_BADPARAM;
    if (pfile->failed) return AVIERR_FILEWRITE;
    if (pfile->streams.size() >= kMaxStreams) return AVIERR_UNSUPPORTED;
    if (psi->fccType != streamtypeVIDEO && psi->fccType != streamtypeAUDIO) return AVIERR_UNSUPPORTED;
    if (psi->dwRate == 0 || psi->dwScale == 0) return AVIERR_BADPARAM;
    auto s = std::make_unique<AviStreamObject>();
    s->file = pfile;
    s->number = static_cast<int>(pfile->streams.size());
    s->info = *psi;
    *ppavi = s.get();
    pfile->streams.push_back(std::move(s));
    ++pfile->refs;
    return AVIERR_OK;
}

HRESULT AVIStreamSetFormat(PAVISTREAM pavi, LONG, LPVOID lpFormat, LONG cbFormat) {
    if (!pavi || pavi->released || !lpFormat || cbFormat <= 0 || cbFormat > kMaxFormat) return AVIERR_BADPARAM;
    if (!pavi->entries.empty()) return AVIERR_UNSUPPORTED;  // format changes are not supported
    auto* p = static_cast<const BYTE*>(lpFormat);
    pavi->format.assign(p, p + cbFormat);
    // The stream's header goes onto the disk before its first chunk.
    pavi->file->writeHeaders();
    return AVIERR_OK;
}

HRESULT AVIStreamReadFormat(PAVISTREAM pavi, LONG, LPVOID lpFormat, LONG* lpcbFormat) {
    if (!pavi || pavi->released || !lpcbFormat) return AVIERR_BADPARAM;
    LONG have = static_cast<LONG>(pavi->format.size());
    if (!lpFormat) {
        *lpcbFormat = have;
        return AVIERR_OK;
    }
    LONG n = std::min(have, *lpcbFormat);
    if (n > 0) std::memcpy(lpFormat, pavi->format.data(), static_cast<std::size_t>(n));
    *lpcbFormat = n;
    return have > n ? AVIERR_BUFFERTOOSMALL : AVIERR_OK;
}

HRESULT AVIStreamWrite(PAVISTREAM pavi, LONG, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer, DWORD dwFlags,
                       LONG* plSampWritten, LONG* plBytesWritten) {
    if (plSampWritten) *plSampWritten = 0;
    if (plBytesWritten) *plBytesWritten = 0;
    if (!pavi || pavi->released || cbBuffer < 0 || (cbBuffer > 0 && !lpBuffer) || pavi->format.empty())
        return AVIERR_BADPARAM;
    HRESULT hr = pavi->file->writeChunk(pavi, lpBuffer, static_cast<DWORD>(cbBuffer),
                                        (dwFlags & AVIIF_KEYFRAME) || pavi->info.dwSampleSize != 0);
    if (hr != AVIERR_OK) return hr;
    if (plSampWritten) *plSampWritten = pavi->info.dwSampleSize ? cbBuffer / static_cast<LONG>(pavi->info.dwSampleSize) : lSamples;
    if (plBytesWritten) *plBytesWritten = cbBuffer;
    return AVIERR_OK;
}

HRESULT AVIStreamInfoA(PAVISTREAM pavi, AVISTREAMINFOA* psi, LONG lSize) {
    if (!pavi || !psi || lSize <= 0) return AVIERR_BADPARAM;
    AVISTREAMINFOA info = pavi->info;
    info.dwLength = static_cast<DWORD>(pavi->length);
    std::memcpy(psi, &info, std::min<std::size_t>(static_cast<std::size_t>(lSize), sizeof info));
    return AVIERR_OK;
}

ULONG AVIStreamRelease(PAVISTREAM pavi) {
    if (!pavi || pavi->released) return 0;
    pavi->released = true;
    AviFileObject* f = pavi->file;
    int left = f->refs - 1;
    f->release();
    return static_cast<ULONG>(left);
}

}  // extern "C"
