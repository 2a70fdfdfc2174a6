// Named, typed, self-describing parameters of the library's blocks, with their binary form
// (length-prefixed fields, the definite length form of ASN.1 BER) and their text form.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::linehw {

// Kind codes.
enum : std::uint16_t {
    ptNone = 0,
    ptInt = 1,
    ptFloat = 2,
    ptString = 3,
    ptBool = 4,
    ptEnum = 5,
    ptInt64 = 6,
    ptBitSet = 7,
    ptInt2 = 8,
    ptHexBytes = 9,
    ptFloat2 = 10,  // 10 to 14: further float codes
    ptFloat6 = 14,
    ptText = 15,
};
bool IsIntKind(std::uint16_t k);
bool IsFloatKind(std::uint16_t k);

// The length-prefixed field: a length below 128 in one byte, else 0x80 | k followed by the
// length in k bytes (1 to 4), most significant first.
std::string PackField(std::string_view body);
// Reads one field at pos (0-based) and advances pos past it. Refuses (false, pos unchanged) a
// prefix with no or more than 4 length bytes and a field that runs past the end.
bool UnpackField(std::string_view text, std::size_t& pos, std::string& body);

class TParam {
public:
    TParam() = default;
    TParam(std::string_view name, std::uint16_t kind);

    const std::string& Name() const { return name_; }
    void SetName(std::string_view name);
    std::uint16_t DataType() const { return type_; }
    void SetDataType(std::uint16_t kind);
    void ClearValue();
    std::uint8_t MeasCode() const { return meas_; }
    void SetMeasCode(std::uint8_t v) { meas_ = v; }
    std::int32_t NativeType() const { return native_; }
    void SetNativeType(std::int32_t v) { native_ = v; }
    std::int32_t Size() const { return static_cast<std::int32_t>(value_.size()); }
    // Is this the parameter of that name (with or without a leading "!", case ignored)?
    bool HasName(std::string_view name) const;

    // Components: 0 Min, 1 Max, 2 Step, 3 Value.
    enum Component { cMin = 0, cMax = 1, cStep = 2, cValue = 3 };
    std::int32_t GetInt(Component c) const;
    void SetInt(Component c, std::int32_t v);
    float GetFloat(Component c) const;
    void SetFloat(Component c, float v);
    std::int64_t GetInt64(Component c) const;
    void SetInt64(Component c, std::int64_t v);
    std::uint8_t GetBool() const;
    void SetBool(std::uint8_t v);  // keeps the low 7 bits
    std::uint8_t GetEnumIndex() const;
    void SetEnumIndex(std::uint8_t v);
    std::uint32_t GetBits() const;
    void SetBits(std::uint32_t v);
    std::string GetVariants() const;  // enumerations and bit sets
    void SetVariants(std::string_view v);
    std::string GetString() const;  // kinds 3 and 15
    void SetString(std::string_view v);
    std::string GetHexBytes() const;  // kind 9, raw bytes
    void SetHexBytes(std::string_view bytes);

    std::string Encode() const;
    // Decodes the body of one encoded parameter; refuses malformed input (false, unchanged).
    bool Decode(std::string_view body);
    std::string ToString() const;
    // Reads the text form; refuses malformed text (false, unchanged).
    bool FromString(std::string_view text);
    std::string NameTypeValueStr() const;
    void Assign(const TParam* other);
    std::unique_ptr<TParam> Clone() const;

private:
    std::size_t HeadSize() const;  // bytes in front of the variants (1 or 4)
    std::string ValueText() const;

    std::string name_;
    std::uint16_t type_ = ptNone;
    std::uint8_t meas_ = 0;
    std::vector<std::uint8_t> value_;  // the value storage; Size is its length
    std::uint8_t bool_ = 0;            // kind 4 keeps its value here
    std::int32_t native_ = 0;
};

class TParams {
public:
    TParams() = default;
    TParams(const TParams&) = delete;
    TParams& operator=(const TParams&) = delete;

    void Clear() { items_.clear(); }
    void Add(std::unique_ptr<TParam> p) { if (p) items_.push_back(std::move(p)); }
    TParam* Find(std::string_view name) const;
    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
    TParam* At(std::int32_t i) const { return items_.at(static_cast<std::size_t>(i)).get(); }

    void AddInt(std::string_view name, std::uint8_t meas, std::int32_t min, std::int32_t max, std::int32_t step,
                std::int32_t value);
    void AddEnum(std::string_view name, std::uint8_t meas, std::uint8_t index, std::string_view variants);
    void AddBitSet(std::string_view name, std::uint8_t meas, std::uint32_t bits, std::string_view variants);
    void AddString(std::string_view name, std::uint8_t meas, std::string_view value);

    std::string EncodeAll() const;
    // Reads a whole coded list; refuses malformed text as a whole (false, list unchanged).
    bool DecodeAll(std::string_view text, bool clearFirst);
    void AssignFrom(const TParams& other, bool clearFirst);
    std::unique_ptr<TParams> Clone() const;
    // The library has no parameter store: both do nothing.
    void LoadFromStore(std::string_view) {}
    void SaveToStore(std::string_view) const {}

private:
    void Merge(std::unique_ptr<TParam> p, bool append);
    std::vector<std::unique_ptr<TParam>> items_;
};

// Parameter names the library defines.
inline constexpr const char* prmAccessCat = "prmAccessCat";
inline constexpr const char* prmAlias = "prmAlias";
inline constexpr const char* prmDebugMask = "prmDebugMask";
inline constexpr const char* prmDevHwID = "prmDevHwID";
inline constexpr const char* prmDevSerialLabel = "prmDevSerialLabel";
inline constexpr const char* prmDevVersionLabel = "prmDevVersionLabel";
inline constexpr const char* prmPoliceComCard = "prmPoliceComCard";
inline constexpr const char* prmAssignStation = "prmAssignStation";

}  // namespace qel::linehw
