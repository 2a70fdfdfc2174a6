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
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "win/vfw.h"

namespace {

constexpr ULONGLONG kDefaultPieceLimit = 1ull << 30;
std::atomic<ULONGLONG> g_pieceLimit{kDefaultPieceLimit};

constexpr int kMaxStreams = 4;
constexpr DWORD kSuperEntries = 256;             // pieces a stream can span (256 GiB at 1 GiB each)
constexpr LONG kMaxFormat = 1024;
constexpr std::uint64_t kMoviList = 0x8000;      // offset of the first 'LIST' 'movi'
constexpr DWORD kSuperIndexBody = 24 + 16 * kSuperEntries;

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
    FILE* fp = nullptr;
    std::string name;
    int refs = 1;
    bool failed = false;
    std::vector<std::unique_ptr<AviStreamObject>> streams;
    std::uint64_t pos = 0;          // end of the data written so far
    std::uint64_t pieceStart = 0;   // offset of the current 'RIFF'
    std::uint64_t moviStart = 0;    // offset of the current 'LIST' 'movi'
    std::uint32_t piece = 0;        // 0 for the 'AVI ' piece

    ~AviFileObject() {
        if (fp) std::fclose(fp);
    }

    // --- raw output ---
    void writeAt(std::uint64_t at, const void* data, std::size_t n) {
        if (failed) return;
        if (fseeko(fp, static_cast<off_t>(at), SEEK_SET) != 0 || std::fwrite(data, 1, n, fp) != n) failed = true;
    }
    void append(const void* data, std::size_t n) {
        writeAt(pos, data, n);
        pos += n;
    }
    void appendU32(DWORD v) { append(&v, 4); }
    void appendU16(WORD v) { append(&v, 2); }
    void appendU64(std::uint64_t v) { append(&v, 8); }
    void patchU32(std::uint64_t at, DWORD v) { writeAt(at, &v, 4); }

    void beginMovi() {
        moviStart = pos;
        appendU32(fcc("LIST"));
        appendU32(0);
        appendU32(fcc("movi"));
    }

    void startFile() {
        pos = 0;
        appendU32(fcc("RIFF"));
        appendU32(0);
        appendU32(fcc("AVI "));
        // The header area is rewritten when the file closes; until then it is one JUNK chunk.
        appendU32(fcc("JUNK"));
        appendU32(static_cast<DWORD>(kMoviList - pos - 4));
        std::vector<BYTE> zeros(kMoviList - pos, 0);
        append(zeros.data(), zeros.size());
        pieceStart = 0;
        piece = 0;
        beginMovi();
    }

    // Writes the standard indexes of the current piece into its movi list.
    void writePieceIndexes() {
        for (auto& s : streams) {
            std::vector<const Entry*> mine;
            std::uint64_t dur = 0;
            for (auto& e : s->entries)
                if (e.piece == piece) mine.push_back(&e), dur += s->units(e.size);
            if (mine.empty()) continue;
            if (s->super.size() >= kSuperEntries) {
                failed = true;
                return;
            }
            std::uint64_t at = pos;
            DWORD cb = static_cast<DWORD>(24 + 8 * mine.size());
            appendU32(s->indexId());
            appendU32(cb);
            appendU16(2);
            BYTE sub[2] = {0, 1};  // sub-type 0, AVI_INDEX_OF_CHUNKS
            append(sub, 2);
            appendU32(static_cast<DWORD>(mine.size()));
            appendU32(s->chunkId());
            appendU64(moviStart);
            appendU32(0);
            std::vector<DWORD> body;
            body.reserve(mine.size() * 2);
            for (auto* e : mine) {
                body.push_back(static_cast<DWORD>(e->offset - moviStart));
                body.push_back(e->size | (e->key ? 0u : 0x80000000u));
            }
            append(body.data(), body.size() * 4);
            s->super.push_back({at, cb + 8, static_cast<DWORD>(dur)});
        }
    }

    void writeIdx1() {
        std::vector<DWORD> body;
        std::vector<std::pair<std::uint64_t, std::pair<DWORD, const Entry*>>> all;
        for (auto& s : streams)
            for (auto& e : s->entries)
                if (e.piece == 0) all.push_back({e.offset, {s->chunkId(), &e}});
        std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& [off, v] : all) {
            body.push_back(v.first);
            body.push_back(v.second->key ? AVIIF_KEYFRAME : 0);
            body.push_back(static_cast<DWORD>(off - 8 - (moviStart + 8)));
            body.push_back(v.second->size);
        }
        appendU32(fcc("idx1"));
        appendU32(static_cast<DWORD>(body.size() * 4));
        append(body.data(), body.size() * 4);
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
        ++piece;
        pieceStart = pos;
        appendU32(fcc("RIFF"));
        appendU32(0);
        appendU32(fcc("AVIX"));
        beginMovi();
    }

    HRESULT writeChunk(AviStreamObject* s, const void* data, DWORD size, bool key) {
        if (failed) return AVIERR_FILEWRITE;
        std::uint64_t need = 8 + size + (size & 1);
        if (pos - pieceStart + need > g_pieceLimit.load() && pos > moviStart + 12) nextPiece();
        if (pos - pieceStart + need >= 0xFFFFFFF0ull) return AVIERR_BADPARAM;  // cannot fit any piece
        appendU32(s->chunkId());
        appendU32(size);
        std::uint64_t at = pos;
        if (size) append(data, size);
        if (size & 1) {
            BYTE pad = 0;
            append(&pad, 1);
        }
        if (failed) return AVIERR_FILEWRITE;
        s->entries.push_back({at, size, key, piece});
        s->length += s->units(size);
        s->maxChunk = std::max(s->maxChunk, size);
        return AVIERR_OK;
    }

    // Writes the header area (at the start of the file) and closes the last piece.
    void finish() {
        if (!fp) return;
        closePiece(true);
        bool odml = piece > 0;
        std::vector<BYTE> h;
        auto u32 = [&](DWORD v) { h.insert(h.end(), reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 4); };
        auto u16 = [&](WORD v) { h.insert(h.end(), reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 2); };
        auto u64 = [&](std::uint64_t v) { h.insert(h.end(), reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 8); };
        auto bytes = [&](const void* p, std::size_t n) {
            h.insert(h.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
        };
        auto sizeAt = [&](std::size_t at) {
            DWORD v = static_cast<DWORD>(h.size() - at - 4);
            std::memcpy(&h[at], &v, 4);
        };

        const AviStreamObject* video = nullptr;
        for (auto& s : streams)
            if (!video && s->info.fccType == streamtypeVIDEO) video = s.get();
        DWORD framesFirst = 0, framesAll = 0;
        if (video) {
            for (auto& e : video->entries) framesFirst += e.piece == 0;
            framesAll = static_cast<DWORD>(video->length);
        }

        u32(fcc("LIST"));
        std::size_t hdrl = h.size();
        u32(0);
        u32(fcc("hdrl"));
        u32(fcc("avih"));
        u32(56);
        u32(video && video->info.dwRate
                ? static_cast<DWORD>(1000000.0 * video->info.dwScale / video->info.dwRate)
                : 0);
        u32(0);
        u32(0);
        u32(0x10);  // AVIF_HASINDEX
        u32(framesFirst);
        u32(0);
        u32(static_cast<DWORD>(streams.size()));
        DWORD maxChunk = 0;
        for (auto& s : streams) maxChunk = std::max(maxChunk, s->maxChunk);
        u32(maxChunk);
        u32(video ? static_cast<DWORD>(video->info.rcFrame.right - video->info.rcFrame.left) : 0);
        u32(video ? static_cast<DWORD>(video->info.rcFrame.bottom - video->info.rcFrame.top) : 0);
        for (int i = 0; i < 4; ++i) u32(0);

        for (auto& s : streams) {
            const AVISTREAMINFOA& in = s->info;
            u32(fcc("LIST"));
            std::size_t strl = h.size();
            u32(0);
            u32(fcc("strl"));
            u32(fcc("strh"));
            u32(56);
            u32(in.fccType);
            u32(in.fccHandler);
            u32(in.dwFlags);
            u16(in.wPriority);
            u16(in.wLanguage);
            u32(in.dwInitialFrames);
            u32(in.dwScale);
            u32(in.dwRate);
            u32(in.dwStart);
            u32(static_cast<DWORD>(s->length));
            u32(in.dwSuggestedBufferSize ? in.dwSuggestedBufferSize : s->maxChunk);
            u32(in.dwQuality);
            u32(in.dwSampleSize);
            u16(static_cast<WORD>(in.rcFrame.left));
            u16(static_cast<WORD>(in.rcFrame.top));
            u16(static_cast<WORD>(in.rcFrame.right));
            u16(static_cast<WORD>(in.rcFrame.bottom));
            u32(fcc("strf"));
            u32(static_cast<DWORD>(s->format.size()));
            bytes(s->format.data(), s->format.size());
            if (s->format.size() & 1) h.push_back(0);
            if (odml && !s->super.empty()) {
                u32(fcc("indx"));
                u32(kSuperIndexBody);
                u16(4);
                h.push_back(0);
                h.push_back(0);  // AVI_INDEX_OF_INDEXES
                u32(static_cast<DWORD>(s->super.size()));
                u32(s->chunkId());
                u32(0);
                u32(0);
                u32(0);
                for (DWORD i = 0; i < kSuperEntries; ++i) {
                    SuperEntry e = i < s->super.size() ? s->super[i] : SuperEntry{0, 0, 0};
                    u64(e.offset);
                    u32(e.size);
                    u32(e.duration);
                }
            }
            sizeAt(strl);
        }
        if (odml) {
            u32(fcc("LIST"));
            std::size_t l = h.size();
            u32(0);
            u32(fcc("odml"));
            u32(fcc("dmlh"));
            u32(248);
            u32(framesAll);
            h.resize(h.size() + 244, 0);
            sizeAt(l);
        }
        sizeAt(hdrl);
        std::uint64_t end = 12 + h.size();
        if (end + 8 > kMoviList) {
            failed = true;
            return;
        }
        u32(fcc("JUNK"));
        u32(static_cast<DWORD>(kMoviList - end - 8));
        h.resize(kMoviList - 12, 0);
        writeAt(12, h.data(), h.size());
        if (std::fflush(fp) != 0) failed = true;
        // The file ends where the last piece ends (a reopened file may have been longer).
        if (ftruncate(fileno(fp), static_cast<off_t>(pos)) != 0) failed = true;
    }

    // --- reading back a file this layer wrote ---
    bool readAt(std::uint64_t at, void* data, std::size_t n) {
        return fseeko(fp, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(data, 1, n, fp) == n;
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
        if (fseeko(fp, 0, SEEK_END) != 0) return AVIERR_FILEREAD;
        fileSize = static_cast<std::uint64_t>(ftello(fp));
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
        pos = lastData;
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
        f->fp = std::fopen(szFile, "w+b");
        if (!f->fp) return AVIERR_FILEOPEN;
        std::setvbuf(f->fp, nullptr, _IOFBF, 1 << 20);
        f->startFile();
        if (f->failed) return AVIERR_FILEWRITE;
    } else if ((uMode & 3) == OF_READWRITE) {
        f->fp = std::fopen(szFile, "r+b");
        if (!f->fp) return AVIERR_FILEOPEN;
        std::setvbuf(f->fp, nullptr, _IOFBF, 1 << 20);
        HRESULT hr = f->reopen();
        if (hr != AVIERR_OK) {
            // Leave a file we cannot read back untouched.
            std::fclose(f->fp);
            f->fp = nullptr;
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
