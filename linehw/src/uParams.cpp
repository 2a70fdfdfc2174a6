/*
 * Holds typed, named parameters and their byte encoding. A TParam keeps an upper-cased name, a
 * 16-bit kind, a measure code, a native type and a value buffer whose layout depends on the kind.
 * Int and float kinds hold four 4-byte components and ptInt64 four 8-byte ones; ptEnum holds an
 * index and ptBitSet a 4-byte bit set, each followed by the variant text and a 0; string kinds
 * hold characters plus a 0, ptHexBytes raw bytes, and ptBool a separate byte. Encode nests four
 * length-prefixed fields inside one, Decode reverses it, and Assign and Clone copy through that
 * pair. TParams owns a list of parameters found by name regardless of a leading "!", and merges
 * decoded or copied lists either by name or by appending.
 */
#include "uParams.h"

#include <cstring>

#include "uHelpers.h"

namespace qel::linehw {

bool IsIntKind(std::uint16_t k) { return k == ptInt || k == ptInt2; }
bool IsFloatKind(std::uint16_t k) { return k == ptFloat || (k >= ptFloat2 && k <= ptFloat6); }

// A length under 128 takes one byte; a longer one takes 0x80 plus the byte count, then the length
// big-endian. Example: 300 gives 0x82 0x01 0x2C.
std::string PackField(std::string_view body) {
    std::string r;
    const std::size_t n = body.size();
    if (n < 128) {
        r += static_cast<char>(n);
    } else {
        int k = 0;
        for (std::size_t v = n; v; v >>= 8) ++k;
        r += static_cast<char>(0x80 | k);
        for (int i = k - 1; i >= 0; --i) r += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    r.append(body);
    return r;
}

bool UnpackField(std::string_view text, std::size_t& pos, std::string& body) {
    std::size_t p = pos;
    if (p >= text.size()) return false;
    std::uint8_t b = static_cast<std::uint8_t>(text[p++]);
    std::uint64_t len = b;
    if (b & 0x80) {
        const int k = b & 0x7F;
        // Only 1 to 4 length bytes are accepted, so a length fits in 32 bits; a refused field
        // leaves pos unchanged.
        if (k == 0 || k > 4) return false;
        if (text.size() - p < static_cast<std::size_t>(k)) return false;
        len = 0;
        for (int i = 0; i < k; ++i) len = (len << 8) | static_cast<std::uint8_t>(text[p++]);
    }
    // The length is compared with the remaining size, so a huge declared length cannot wrap a sum.
    if (len > text.size() - p) return false;
    body.assign(text.substr(p, static_cast<std::size_t>(len)));
    pos = p + static_cast<std::size_t>(len);
    return true;
}

// ---- TParam ----

TParam::TParam(std::string_view name, std::uint16_t kind) {
    SetName(name);
    SetDataType(kind);
}

void TParam::SetName(std::string_view name) {
    std::string up = UpperText(name);
    // A name already stored as "!" plus the new upper-cased name is kept, so a "!"-marked
    // parameter stays marked when set to its bare name.
    if (name_ == "!" + up) return;
    name_ = std::move(up);
}

static std::string_view Bare(std::string_view n) { return (!n.empty() && n[0] == '!') ? n.substr(1) : n; }

bool TParam::HasName(std::string_view name) const {
    const std::string up = UpperText(name);
    // Both sides lose one leading "!", so a stored "!ABC" matches the argument "abc" once it has
    // gone through UpperText.
    return Bare(name_) == Bare(up);
}

void TParam::ClearValue() {
    value_.clear();
    value_.shrink_to_fit();
    bool_ = 0;
    type_ = ptNone;
}

void TParam::SetDataType(std::uint16_t kind) {
    // An unchanged kind keeps its value; any other kind starts over from zeros.
    if (kind == type_) return;
    ClearValue();
    // 16 bytes are four 4-byte components and 32 bytes four 8-byte ones; ptEnum's 2 and ptBitSet's
    // 5 are the head plus the terminating 0 of empty variants. Every other kind starts empty.
    if (IsIntKind(kind) || IsFloatKind(kind)) value_.assign(16, 0);
    else if (kind == ptEnum) value_.assign(2, 0);
    else if (kind == ptInt64) value_.assign(32, 0);
    else if (kind == ptBitSet) value_.assign(5, 0);
    type_ = kind;
}

template <class T>
static T LoadLE(const std::vector<std::uint8_t>& v, std::size_t off) {
    T x{};
    // A read out of range gives 0 and a write out of range is ignored; bytes are copied in the
    // host's order.
    if (off + sizeof(T) <= v.size()) std::memcpy(&x, v.data() + off, sizeof(T));
    return x;
}
template <class T>
static void StoreLE(std::vector<std::uint8_t>& v, std::size_t off, T x) {
    if (off + sizeof(T) <= v.size()) std::memcpy(v.data() + off, &x, sizeof(T));
}

// Component c picks the slot at 4 * c (8 * c for ptInt64); with a mismatched kind, reads give 0
// and writes are ignored.
std::int32_t TParam::GetInt(Component c) const { return IsIntKind(type_) ? LoadLE<std::int32_t>(value_, 4 * c) : 0; }
void TParam::SetInt(Component c, std::int32_t v) { if (IsIntKind(type_)) StoreLE(value_, 4 * c, v); }
float TParam::GetFloat(Component c) const { return IsFloatKind(type_) ? LoadLE<float>(value_, 4 * c) : 0.0f; }
void TParam::SetFloat(Component c, float v) { if (IsFloatKind(type_)) StoreLE(value_, 4 * c, v); }
std::int64_t TParam::GetInt64(Component c) const { return type_ == ptInt64 ? LoadLE<std::int64_t>(value_, 8 * c) : 0; }
void TParam::SetInt64(Component c, std::int64_t v) { if (type_ == ptInt64) StoreLE(value_, 8 * c, v); }
std::uint8_t TParam::GetBool() const { return type_ == ptBool ? bool_ : 0; }
// The top bit is dropped, so a stored bool lies in 0..127.
void TParam::SetBool(std::uint8_t v) { if (type_ == ptBool) bool_ = v & 0x7F; }
std::uint8_t TParam::GetEnumIndex() const { return type_ == ptEnum && !value_.empty() ? value_[0] : 0; }
void TParam::SetEnumIndex(std::uint8_t v) { if (type_ == ptEnum && !value_.empty()) value_[0] = v; }
std::uint32_t TParam::GetBits() const { return type_ == ptBitSet ? LoadLE<std::uint32_t>(value_, 0) : 0; }
void TParam::SetBits(std::uint32_t v) { if (type_ == ptBitSet) StoreLE(value_, 0, v); }

// ptEnum's head is its 1-byte index; ptBitSet's head is its 4-byte bit set.
std::size_t TParam::HeadSize() const { return type_ == ptEnum ? 1 : 4; }

std::string TParam::GetVariants() const {
    if (type_ != ptEnum && type_ != ptBitSet) return {};
    const std::size_t h = HeadSize();
    // The buffer needs the head and the terminator; the variants lie between them.
    if (value_.size() < h + 1) return {};
    return std::string(value_.begin() + static_cast<std::ptrdiff_t>(h), value_.end() - 1);
}

void TParam::SetVariants(std::string_view v) {
    if (type_ != ptEnum && type_ != ptBitSet) return;
    const std::size_t h = HeadSize();
    // Rebuilds head, variants and a terminating 0, copying the old head so the index or bits
    // survive.
    std::vector<std::uint8_t> nv(h + v.size() + 1, 0);
    std::memcpy(nv.data(), value_.data(), std::min(h, value_.size()));
    std::memcpy(nv.data() + h, v.data(), v.size());
    value_ = std::move(nv);
}

std::string TParam::GetString() const {
    if ((type_ != ptString && type_ != ptText) || value_.empty()) return {};
    return std::string(value_.begin(), value_.end() - 1);
}

void TParam::SetString(std::string_view v) {
    if (type_ != ptString && type_ != ptText) return;
    value_.clear();
    // An empty string leaves the buffer empty with no terminator, and GetString reads that back as
    // empty.
    if (!v.empty()) {
        value_.assign(v.begin(), v.end());
        value_.push_back(0);
    }
    value_.shrink_to_fit();
}

std::string TParam::GetHexBytes() const {
    if (type_ != ptHexBytes) return {};
    return std::string(value_.begin(), value_.end());
}

void TParam::SetHexBytes(std::string_view bytes) {
    if (type_ != ptHexBytes) return;
    value_.assign(bytes.begin(), bytes.end());
    value_.shrink_to_fit();
}

std::string TParam::Encode() const {
    std::string value;
    // Numeric kinds and ptHexBytes encode their whole buffer; ptEnum and ptBitSet encode head and
    // variants without the terminator, and string kinds the characters without it.
    if (IsIntKind(type_) || IsFloatKind(type_) || type_ == ptInt64 || type_ == ptHexBytes)
        value.assign(value_.begin(), value_.end());
    else if (type_ == ptString || type_ == ptText) value = GetString();
    else if (type_ == ptBool) value = std::string(1, static_cast<char>(bool_));
    else if ((type_ == ptEnum || type_ == ptBitSet) && !value_.empty())
        value.assign(value_.begin(), value_.end() - 1);
    // The type field is the kind's low byte, its high byte, then the measure code.
    std::string type{static_cast<char>(type_ & 0xFF), static_cast<char>(type_ >> 8), static_cast<char>(meas_)};
    // Example: name "A", native 0 and an int kind give the inner fields 01 'A', 01 '0', 03 plus
    // three type bytes, and 10 plus 16 value bytes; that is 25 bytes, so the outer prefix is 0x19.
    return PackField(PackField(name_) + PackField(std::to_string(native_)) + PackField(type) + PackField(value));
}

bool TParam::Decode(std::string_view body) {
    std::size_t pos = 0;
    std::string name, native, type, value;
    // The four fields must use up the body exactly; any extra byte refuses it.
    if (!UnpackField(body, pos, name) || !UnpackField(body, pos, native) || !UnpackField(body, pos, type) ||
        !UnpackField(body, pos, value) || pos != body.size())
        return false;
    std::int64_t nt = 0;
    // The native type must be decimal text within 32 bits; text holding '$', 'x' or 'X' is
    // refused.
    if (!TryTextToInt64(native, nt) || native.find_first_of("$xX") != std::string::npos || nt < INT32_MIN ||
        nt > INT32_MAX)
        return false;
    if (type.size() < 3) return false;
    // Decoding goes into a temporary, so a refused body leaves this parameter unchanged.
    TParam p;
    p.name_ = name_;  // keeps the "!" rule against this parameter's own name
    p.SetName(name);
    p.native_ = static_cast<std::int32_t>(nt);
    // The kind is read from the type field's first two bytes, low byte first.
    const std::uint16_t kind =
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(type[0]) | (static_cast<std::uint8_t>(type[1]) << 8));
    p.SetDataType(kind);
    p.meas_ = static_cast<std::uint8_t>(type[2]);
    if (IsIntKind(kind) || IsFloatKind(kind)) {
        // Numeric buffers must have their exact size, so every component slot can be read.
        if (value.size() != 16) return false;
        p.value_.assign(value.begin(), value.end());
    } else if (kind == ptInt64) {
        if (value.size() != 32) return false;
        p.value_.assign(value.begin(), value.end());
    } else if (kind == ptString || kind == ptText) {
        p.SetString(value);
    } else if (kind == ptBool) {
        if (value.size() != 1) return false;
        p.bool_ = static_cast<std::uint8_t>(value[0]) & 0x7F;
    } else if (kind == ptEnum) {
        if (value.empty()) return false;
        // The index is set before the variants, so SetVariants copies it as the head.
        p.SetEnumIndex(static_cast<std::uint8_t>(value[0]));
        p.SetVariants(std::string_view(value).substr(1));
    } else if (kind == ptBitSet) {
        if (value.size() < 4) return false;
        std::uint32_t bits;
        std::memcpy(&bits, value.data(), 4);
        p.SetBits(bits);
        p.SetVariants(std::string_view(value).substr(4));
    } else if (kind == ptHexBytes) {
        p.SetHexBytes(value);
    }  // unknown kinds are kept with an empty value
    *this = std::move(p);
    return true;
}

std::string TParam::ValueText() const {
    // Only the Value component is shown for numeric kinds.
    if (IsIntKind(type_)) return std::to_string(GetInt(cValue));
    if (IsFloatKind(type_)) return FloatText(GetFloat(cValue));
    if (type_ == ptString || type_ == ptText) return GetString();
    if (type_ == ptBool) return std::to_string(bool_);
    if (type_ == ptEnum) return std::to_string(GetEnumIndex());
    if (type_ == ptInt64) return std::to_string(GetInt64(cValue));
    if (type_ == ptBitSet) return Hex8(GetBits());
    return {};
}

std::string TParam::ToString() const {
    std::string r = "Name=" + name_ + "; DataType=" + std::to_string(type_) + "; MeasCode=" + std::to_string(meas_) +
                    "; NativeType=" + std::to_string(native_) + "; ";
    static const char* const kComp[] = {"Min", "Max", "Step", "Value"};
    if (IsIntKind(type_) || IsFloatKind(type_) || type_ == ptInt64) {
        for (int c = 0; c < 4; ++c) {
            const auto comp = static_cast<Component>(c);
            std::string v = IsIntKind(type_)     ? std::to_string(GetInt(comp))
                            : IsFloatKind(type_) ? FloatText(GetFloat(comp))
                                                 : std::to_string(GetInt64(comp));
            // Example for an int kind: "Min=0; Max=10; Step=1; Value=5", with no separator after
            // the last item.
            r += std::string(kComp[c]) + "=" + v + (c < 3 ? "; " : "");
        }
    } else if (type_ == ptString || type_ == ptText || type_ == ptBool) {
        r += "Value=" + ValueText();
    } else if (type_ == ptEnum || type_ == ptBitSet) {
        r += "Value=" + ValueText() + "; Variants=" + GetVariants();
    } else if (type_ == ptHexBytes) {
        r += "Value=" + BytesToHex(value_.data(), value_.size());
    }
    return r;
}

namespace {
// One numeric item of the text form: absent gives 0; present but not a number refuses.
bool TakeNumber(std::string& text, std::string_view key, std::int64_t min, std::int64_t max, std::int64_t& out,
                bool hex = false) {
    std::string v;
    out = 0;
    // A missing key and an empty value both give 0 and success.
    if (!TakeKey(text, key, v)) return true;
    if (v.empty()) return true;
    std::int64_t x = 0;
    if (hex) {
        // Hex items allow at most 8 digits, so they fit in 32 bits before the range check.
        if (v.size() > 8 || v.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return false;
        x = static_cast<std::int64_t>(std::stoull(v, nullptr, 16));
    } else if (!TryTextToInt64(v, x) || v.find_first_of("$xX") != std::string::npos) {
        return false;
    }
    if (x < min || x > max) return false;
    out = x;
    return true;
}

bool TakeFloat(std::string& text, std::string_view key, float& out) {
    std::string v;
    out = 0;
    if (!TakeKey(text, key, v) || v.empty()) return true;
    double d = 0;
    // A value beyond the largest finite float is refused instead of turning into infinity.
    if (!TryTextToFloat(v, d) || d > 3.4028234663852886e38 || d < -3.4028234663852886e38) return false;
    out = static_cast<float>(d);
    return true;
}
}  // namespace

bool TParam::FromString(std::string_view text) {
    std::string t(text);
    std::string name;
    if (!TakeKey(t, "Name", name) || name.empty()) return false;
    std::int64_t kind, meas, native;
    std::string dt;
    if (!TakeKey(t, "DataType", dt)) return false;
    // DataType is first taken as raw text and then parsed from a rebuilt item, so an empty
    // DataType, which TakeNumber alone would accept as 0, can be refused.
    std::string dtItem = "DataType=" + dt;
    if (!TakeNumber(dtItem, "DataType", 0, 0xFFFF, kind) || dt.empty()) return false;
    if (!TakeNumber(t, "MeasCode", 0, 255, meas) || !TakeNumber(t, "NativeType", INT32_MIN, INT32_MAX, native))
        return false;
    TParam p;
    // Same "!" rule as Decode: the new name is compared with this parameter's own name.
    p.name_ = name_;
    p.SetName(name);
    p.SetDataType(static_cast<std::uint16_t>(kind));
    p.meas_ = static_cast<std::uint8_t>(meas);
    p.native_ = static_cast<std::int32_t>(native);
    static const char* const kComp[] = {"Min", "Max", "Step", "Value"};
    const std::uint16_t k = p.type_;
    if (IsIntKind(k) || k == ptInt64) {
        for (int c = 0; c < 4; ++c) {
            std::int64_t v;
            // Min, Max, Step and Value are each optional and default to 0; one that is present but
            // non-numeric or out of range refuses the whole text.
            if (IsIntKind(k) ? !TakeNumber(t, kComp[c], INT32_MIN, INT32_MAX, v)
                             : !TakeNumber(t, kComp[c], INT64_MIN, INT64_MAX, v))
                return false;
            if (IsIntKind(k)) p.SetInt(static_cast<Component>(c), static_cast<std::int32_t>(v));
            else p.SetInt64(static_cast<Component>(c), v);
        }
    } else if (IsFloatKind(k)) {
        for (int c = 0; c < 4; ++c) {
            float v;
            if (!TakeFloat(t, kComp[c], v)) return false;
            p.SetFloat(static_cast<Component>(c), v);
        }
    } else if (k == ptString) {
        p.SetString(ReadKey(t, "Value", ""));
    } else if (k == ptText) {
        p.SetString(ReadTail(t, "Value", ""));
    } else if (k == ptBool) {
        std::int64_t v;
        if (!TakeNumber(t, "Value", INT32_MIN, INT32_MAX, v)) return false;
        // Any nonzero number becomes 1.
        p.bool_ = v != 0 ? 1 : 0;
    } else if (k == ptEnum || k == ptBitSet) {
        std::int64_t v;
        // An enum value is decimal in 0..255; a bit set is up to 8 hexadecimal digits.
        if (k == ptEnum ? !TakeNumber(t, "Value", 0, 255, v) : !TakeNumber(t, "Value", 0, UINT32_MAX, v, true))
            return false;
        if (k == ptEnum) p.SetEnumIndex(static_cast<std::uint8_t>(v));
        else p.SetBits(static_cast<std::uint32_t>(v));
        p.SetVariants(ReadKey(t, "Variants", ""));
    } else if (k == ptHexBytes) {
        std::string v = ReadKey(t, "Value", "");
        // Only even-length upper-case hexadecimal is accepted. Example: "0AFF" gives the bytes
        // 0x0A and 0xFF.
        if (v.size() % 2 != 0 || v.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
        std::string bytes(v.size() / 2, '\0');
        HexToBytes(v, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
        p.SetHexBytes(bytes);
    }
    *this = std::move(p);
    return true;
}

std::string TParam::NameTypeValueStr() const {
    // ptHexBytes puts its stored bytes here; every other kind uses ValueText.
    std::string v = type_ == ptHexBytes ? GetHexBytes() : ValueText();
    return "Name=" + name_ + ";DataType=" + std::to_string(type_) + ";NativeType=" + std::to_string(native_) +
           ";Value=" + v;
}

void TParam::Assign(const TParam* other) {
    // A null source clears the value and keeps the name.
    if (!other) {
        ClearValue();
        return;
    }
    if (other == this) return;
    // Copying goes through Encode and the inner body's Decode, so kind, value, measure code and
    // native type follow the source, and the "!" rule applies to the name.
    std::string enc = other->Encode();
    std::size_t pos = 0;
    std::string body;
    if (UnpackField(enc, pos, body)) Decode(body);
}

std::unique_ptr<TParam> TParam::Clone() const {
    auto p = std::make_unique<TParam>();
    // Assigns into a fresh parameter whose name is empty.
    p->Assign(this);
    return p;
}

// ---- TParams ----

TParam* TParams::Find(std::string_view name) const {
    // Returns the first parameter whose name matches, with a leading "!" ignored on either side;
    // of several same-named ones, only the first is ever found.
    for (const auto& p : items_)
        if (p->HasName(name)) return p.get();
    return nullptr;
}

void TParams::AddInt(std::string_view name, std::uint8_t meas, std::int32_t min, std::int32_t max, std::int32_t step,
                     std::int32_t value) {
    // If the name already exists, the call does nothing.
    if (Find(name)) return;
    auto p = std::make_unique<TParam>(name, ptInt);
    p->SetMeasCode(meas);
    p->SetInt(TParam::cMin, min);
    p->SetInt(TParam::cMax, max);
    p->SetInt(TParam::cStep, step);
    p->SetInt(TParam::cValue, value);
    Add(std::move(p));
}

void TParams::AddEnum(std::string_view name, std::uint8_t meas, std::uint8_t index, std::string_view variants) {
    if (Find(name)) return;
    auto p = std::make_unique<TParam>(name, ptEnum);
    p->SetMeasCode(meas);
    p->SetEnumIndex(index);
    p->SetVariants(variants);
    Add(std::move(p));
}

void TParams::AddBitSet(std::string_view name, std::uint8_t meas, std::uint32_t bits, std::string_view variants) {
    if (Find(name)) return;
    auto p = std::make_unique<TParam>(name, ptBitSet);
    p->SetMeasCode(meas);
    p->SetBits(bits);
    p->SetVariants(variants);
    Add(std::move(p));
}

void TParams::AddString(std::string_view name, std::uint8_t meas, std::string_view value) {
    if (Find(name)) return;
    auto p = std::make_unique<TParam>(name, ptString);
    p->SetMeasCode(meas);
    p->SetString(value);
    Add(std::move(p));
}

std::string TParams::EncodeAll() const {
    std::string r;
    for (const auto& p : items_) r += p->Encode();
    return r;
}

void TParams::Merge(std::unique_ptr<TParam> p, bool append) {
    if (!append) {
        // Without append, a same-named parameter takes the new one's kind and value through
        // Assign; with append, the new one is added even if the name repeats.
        if (TParam* existing = Find(p->Name())) {
            existing->Assign(p.get());
            return;
        }
    }
    Add(std::move(p));
}

bool TParams::DecodeAll(std::string_view text, bool clearFirst) {
    std::vector<std::unique_ptr<TParam>> decoded;
    std::size_t pos = 0;
    // Every field is decoded before the list is touched, so a refused text leaves the list
    // unchanged.
    while (text.size() - pos >= 2) {
        std::string body;
        if (!UnpackField(text, pos, body)) return false;
        auto p = std::make_unique<TParam>();
        if (!p->Decode(body)) return false;
        decoded.push_back(std::move(p));
    }
    if (pos != text.size()) return false;  // one stray byte
    // With clearFirst, the decoded parameters are appended to the emptied list; without it, each
    // one replaces the value of a same-named parameter or is added.
    if (clearFirst) Clear();
    for (auto& p : decoded) Merge(std::move(p), clearFirst);
    return true;
}

void TParams::AssignFrom(const TParams& other, bool clearFirst) {
    if (&other == this) return;
    std::vector<std::unique_ptr<TParam>> clones;
    // Clones are taken before clearing, so the source's parameters are copied even while the list
    // is being rebuilt.
    for (const auto& p : other.items_) clones.push_back(p->Clone());
    if (clearFirst) Clear();
    for (auto& p : clones) Merge(std::move(p), clearFirst);
}

std::unique_ptr<TParams> TParams::Clone() const {
    auto r = std::make_unique<TParams>();
    // Each parameter is cloned, so the copy shares no TParam with this list.
    for (const auto& p : items_) r->Add(p->Clone());
    return r;
}

}  // namespace qel::linehw
