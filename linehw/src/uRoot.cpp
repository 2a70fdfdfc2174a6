/*
 * Keeps the catalogue of classes a root registers, builds the object tree from a structure text,
 * and routes a recording channel's actions between its adapter and the host. The catalogue is the
 * built-in classes plus extras added at run time under one mutex, and TRoot::Init registers each
 * listed class with the creator and files it with the classifier. SetStructure reads the text
 * twice. The first pass counts the objects it would make so that room for all of them can be
 * reserved, and the second creates each one, either under the root or through the named parent's
 * actCreateChild. TVhwRecChannel forwards adapter queries and line settings to its parent and
 * hands events to the host's event procedure.
 */
#include "uRoot.h"

#include "uCardEmul.h"
#include "uRkUsbAnalog.h"
#include "uRkUsbIsdn.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qel::linehw {

namespace {
std::mutex g_catalogMutex;
// Being a function-local static, the list is built on first call, so it exists whenever any
// function here runs, whatever order static objects are made in.
std::vector<TLibraryClass>& Extras() {
    static std::vector<TLibraryClass> v;
    return v;
}
}  // namespace

std::vector<TLibraryClass> LibraryClasses() {
    const std::vector<TLibraryClass> builtIn = {
        {catRecCard, BlockClassOf<TRkUsbAnalog>()},
        {catRecCard, BlockClassOf<TRkUsbIsdn>()},
        {catRecCard, BlockClassOf<TCardEmul>()},
        {catRecChannel, BlockClassOf<TVhwRecChannel>()},
    };
    std::vector<TLibraryClass> list;
    {
        std::lock_guard<std::mutex> lk(g_catalogMutex);
        // The extras are copied under the lock so that the merge below runs without it.
        list = Extras();
    }
    // A built-in class is appended only when no extra has its name (compared without case), so an
    // extra of the same name takes its place, and the extras come first in the list.
    for (const auto& b : builtIn) {
        auto same = [&](const TLibraryClass& x) { return CompareTextNoCase(x.cls.name, b.cls.name) == 0; };
        if (std::none_of(list.begin(), list.end(), same)) list.push_back(b);
    }
    return list;
}

void AddLibraryClass(std::uint16_t category, const TBlockClass& cls) {
    // Removing first keeps one entry per name: adding a class named like an existing one replaces
    // it rather than listing both.
    RemoveLibraryClass(cls.name);
    std::lock_guard<std::mutex> lk(g_catalogMutex);
    Extras().push_back({category, cls});
}

void RemoveLibraryClass(std::string_view name) {
    std::lock_guard<std::mutex> lk(g_catalogMutex);
    auto& v = Extras();
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const TLibraryClass& x) { return CompareTextNoCase(x.cls.name, name) == 0; }),
            v.end());
}

// A data length divided by the rate gives seconds: 4000 bytes in format 1 (8000) are half a
// second. Unknown codes give 1, so such a division never meets zero.
std::uint32_t DataFormatRate(std::uint16_t format) {
    switch (format) {
        case 1: case 8: case 20: return 8000;
        case 2: return 2000;
        case 3: return 3000;
        case 4: case 18: return 4000;
        case 9: case 24: return 16000;
        case 19: return 6000;
        case 25: return 32000;
        case 26: return 2788;
        case 27: return 4182;
        case 28: return 5575;
        case 32: return 11150;
        case 33: return 22300;
        default: return 1;
    }
}

const char* CategoryName(std::uint16_t cat) {
    switch (cat) {
        case catRoot: return "Root";
        case catRecChannel: return "Rec. Channel";
        case catRecCard: return "Rec. Card";
        case catControlCard: return "Control Card";
        default: return "";
    }
}

bool IsValidHwId(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        const auto u = static_cast<unsigned char>(c);
        // The byte is compared unsigned, so bytes 128 and above pass while 0..31 and 127 are
        // refused.
        if (u < 32 || u == 127 || c == ';' || c == '\\' || c == '/' || c == '"') return false;
    }
    return true;
}

// ---- TRoot ----

void TRoot::Init(const std::string& propText, const TBlockLinks& links) {
    // The links are stored before the base Init and the parameter load, and the catalogue is
    // registered last. Either link may be absent, and then its half of the registration is
    // skipped.
    creator_ = links.creator;
    classifier_ = links.classifier;
    TBlock::Init(propText, links);
    LoadParams(false);
    ParamsChanged();
    for (const auto& c : LibraryClasses()) {
        if (creator_) creator_->RegisterClass(c.cls);
        if (classifier_) classifier_->AddCatClass(c.category, c.cls.name);
    }
}

void TRoot::DefineParams(const std::string& propText) {
    TBlock::DefineParams(propText);
    Params().AddBitSet(prmDebugMask, 0, GetDebugMask(), "\"dbgError\",\"dbgCreate\"");
}

std::int32_t TRoot::DoAction(std::int32_t code, void* data, std::int32_t* size) {
    // The base action always runs. Only actSetStructure with at least one byte of text replaces
    // its result, with 1 or 0 from SetStructure.
    const std::int32_t generic = TBlock::DoAction(code, data, size);
    if (code != actSetStructure) return generic;
    if (!data || !size || *size < 1) return generic;
    return SetStructure(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(*size))) ? 1 : 0;
}

namespace {
// A number of the structure text: hexadecimal without prefix; absent or invalid gives 0, and so
// does a number that needs more than 32 bits (leading zeros do not count).
std::int32_t StructHex(std::string& line, std::string_view key) {
    std::string v;
    if (!TakeKey(line, key, v) || v.empty()) return 0;
    if (v.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return 0;
    // Leading zeros are dropped before the length check: "000000001F" becomes "1F" and gives 31,
    // "0000" empties and gives 0, and nine significant digits give 0. Values above 7FFFFFFF come
    // back negative through the cast.
    v.erase(0, std::min(v.find_first_not_of('0'), v.size()));
    if (v.empty() || v.size() > 8) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::stoul(v, nullptr, 16)));
}

void PutCounted(std::uint8_t* field, std::string_view text) {
    // The field gets a length byte and then at most 255 bytes with no terminator, so it needs room
    // for 256 bytes.
    const std::size_t n = std::min<std::size_t>(text.size(), 255);
    field[0] = static_cast<std::uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

// One line of a structure text, read.
struct StructureLine {
    std::string className;
    std::string prop;  // what is left of the line: the new object's property text
    std::int32_t inParent = 0, cat = 0, inCat = 0, parentCat = 0, parentInCat = 0;
};

// Cuts the next line off the text: what precedes the first CR LF pair, or the whole text; both
// the line and the rest are trimmed. A lone CR or LF does not end a line.
std::string NextLine(std::string_view& text) {
    std::string line;
    const std::size_t crlf = text.find("\r\n");
    if (crlf != std::string_view::npos) {
        line = TrimText(text.substr(0, crlf));
        text = TrimView(text.substr(crlf + 2));
    } else {
        line = TrimText(text);
        text = {};
    }
    // Everything up to and including the '=' before CAT is dropped, so "X=CAT 5 ..." is read from
    // "CAT 5 ...".
    if (const std::size_t p = line.find("=CAT"); p != std::string::npos) line.erase(0, p + 1);
    return line;
}

StructureLine ReadLine(std::string line) {
    StructureLine l;
    TakeKey(line, "ClassName", l.className);
    // Both the class name and the property text are cut to 255 characters, so PutCounted stores
    // them whole.
    if (l.className.size() > 255) l.className.resize(255);
    l.inParent = StructHex(line, "InParent");
    l.cat = StructHex(line, "CAT");
    l.inCat = StructHex(line, "INCAT");
    l.parentCat = StructHex(line, "ParentCat");
    l.parentInCat = StructHex(line, "ParentInCat");
    l.prop = line.substr(0, 255);
    return l;
}

// A hardware id that could change what a path or a list means.
bool RefusedHwId(const std::string& prop) {
    std::string probe = prop, hwId;
    // The probe is a copy, so prop keeps its hardware id. A missing or empty id is not refused.
    return TakeKey(probe, prmDevHwID, hwId) && !hwId.empty() && !IsValidHwId(hwId);
}
}  // namespace

bool TRoot::SetStructure(std::string_view input) {
    const bool logCreate = (GetDebugMask() & dbgCreate) != 0;
    if (logCreate) Log(dbgCreate, "SetStructure");
    // Without a classifier there is nowhere to file objects, so the text is ignored and reported
    // as accepted.
    if (!classifier_) return true;
    // The rest of the text is a view that moves forward line by line: the reader's cost grows
    // with the text, not with the square of its line count. A first reading counts the objects
    // the text makes, so that it is made whole or not at all.
    std::int64_t objects = 0, cards = 0;
    for (std::string_view text = TrimView(input); !text.empty();) {
        const StructureLine l = ReadLine(NextLine(text));
        bool card = false;
        // Only lines that the second pass could make are counted. A line with no class name, a
        // refused hardware id or a class the creator does not know adds nothing to the
        // reservation.
        if (l.className.empty() || RefusedHwId(l.prop) || !creator_ || !creator_->Knows(l.className, &card)) continue;
        ++objects;
        if (card) ++cards;
    }
    // Room is asked for all objects and cards at once, so a text that would overfill the library
    // is refused before any line is created.
    TClassifier::Reservation room(*classifier_, objects, cards);
    if (!room.Granted()) {
        Log(kLogAlways, "Structure refused: it makes " + Int64Text(objects) + " object(s), " + Int64Text(cards) +
                            " card(s) among them; the library holds " + classifier_->HeldText());
        return false;
    }
    for (std::string_view text = TrimView(input); !text.empty();) {
        const std::string line = NextLine(text);
        if (logCreate) Log(dbgCreate, "\"" + line + "\"");
        const StructureLine l = ReadLine(line);
        if (l.className.empty()) continue;
        if (RefusedHwId(l.prop)) {
            Log(kLogError, "Refused hardware id in structure line");
            continue;
        }
        // The record starts zeroed, so both counted strings are padded with zeros past their
        // length.
        TChildCreateRec rec{};
        rec.Index = l.inParent;
        PutCounted(rec.ClassName, l.className);
        rec.Cat = static_cast<std::uint16_t>(l.cat);
        rec.InCat = static_cast<std::uint16_t>(l.inCat);
        PutCounted(rec.PropText, l.prop);
        // Parent category 0 or 1 puts the object under the root itself. Any other parent is
        // reached through the classifier by its category and index, and it receives the record as
        // actCreateChild.
        if (l.parentCat == 0 || l.parentCat == 1) {
            CreateChild(-1, l.className, l.prop, rec.InCat, rec.Cat);
        } else {
            std::int32_t size = static_cast<std::int32_t>(sizeof rec);
            std::int32_t result = 0;
            classifier_->RunAct(
                MakeObjId(static_cast<std::uint16_t>(l.parentCat), static_cast<std::uint16_t>(l.parentInCat), 0),
                actCreateChild, &rec, &size, result, false);
        }
    }
    if (logCreate) Log(dbgCreate, "LoadStructure done");
    return true;
}

// ---- TVhwRecChannel ----

std::int32_t TVhwRecChannel::DoAction(std::int32_t code, void* data, std::int32_t* size) {
    // The base action runs first, and its result is returned whenever the channel cannot forward.
    const std::int32_t generic = TBlock::DoAction(code, data, size);
    TBlock* parent = Parent();
    switch (code) {
        // Adapter queries go to the parent unchanged, since they concern the adapter and not this
        // line.
        case actAdapterState:
        case actAdapterInfo:
        case actDevQuery:
        case actDevQueryArgs:
        case actDevGetParam:
        case actDevSetParam:
            return parent ? parent->RunAct(code, data, size) : generic;
        case actChanFormat:
        case actChanEnable:
        case actChanOptions:
        case actControlDial:
        case actChanGain:
        case actChanLineMode:
        case actChanPhantomPower: {
            // The first four bytes of the data are overwritten with the channel's index in its
            // parent, which tells the adapter which line the setting is for. Data shorter than
            // four bytes is not forwarded.
            if (!parent || !data || !size || *size < 4) return generic;
            const std::int32_t line = InParent();
            std::memcpy(data, &line, 4);
            return parent->RunAct(code, data, size);
        }
        case evVoiceBlock: {
            // The size is taken before the host runs: what the host does to it cannot make the
            // library write outside the block.
            const std::int32_t blockSize = size ? *size : 0;
            std::int32_t result = generic;
            if (THwEventProc proc = CurrentEventProc()) {
                const TObjId id = GetObjId();
                // A host exception is swallowed and the base result is kept, so it never crosses
                // into the library.
                try {
                    result = proc(id.Cat, id.InCat, code, data, size);
                } catch (...) {
                }
            }
            // The first byte is cleared after the host returns, whatever the host did, and only
            // when the size taken before the call covers a header.
            if (data && blockSize >= static_cast<std::int32_t>(sizeof(VoiceBlockHeader)))
                static_cast<std::uint8_t*>(data)[0] = 0;
            return result;
        }
        default:
            break;
    }
    // These event codes (432 is not among them) go to the host under the channel's own category
    // and index. A host exception answers 0.
    if ((code >= 417 && code <= 431) || (code >= 433 && code <= 436)) {
        THwEventProc proc = CurrentEventProc();
        if (!proc) return generic;
        const TObjId id = GetObjId();
        try {
            return proc(id.Cat, id.InCat, code, data, size);
        } catch (...) {
            return 0;
        }
    }
    return generic;
}

}  // namespace qel::linehw
