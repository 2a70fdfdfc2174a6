// The component's own texts, in Windows-1251.
#pragma once

namespace qelconfig_texts {

// " Канал " (before a channel's number in its caption)
inline constexpr char kChannelCaption[] = " \xCA\xE0\xED\xE0\xEB ";

struct CodecName {
    int code;
    const char* name;
};
// Names of the camera library's codec codes. The G723 texts carry a Latin "k", the G726 texts a
// Cyrillic one; "бит/сек" is "\xE1\xE8\xF2/\xF1\xE5\xEA".
inline constexpr CodecName kCodecNames[] = {
    {1, "PCM"},
    {5, "ADPCM"},
    {10, "a-law"},
    {11, "u-law"},
    {20, "G711 a-law"},
    {21, "G711 u-law"},
    {30, "G721"},
    {40, "G723"},
    {41, "G723 24 k\xE1\xE8\xF2/\xF1\xE5\xEA"},
    {42, "G723 40 k\xE1\xE8\xF2/\xF1\xE5\xEA"},
    {44, "G723.1 5.6 k\xE1\xE8\xF2/\xF1\xE5\xEA"},
    {46, "G723.1 6.3 k\xE1\xE8\xF2/\xF1\xE5\xEA"},
    {50, "G726"},
    {51, "G726 16 \xEA\xE1\xE8\xF2/\xF1\xE5\xEA"},
    {52, "G726 24 \xEA\xE1\xE8\xF2/\xF1\xE5\xEA"},
    {53, "G726 32 \xEA\xE1\xE8\xF2/\xF1\xE5\xEA"},
    {54, "G726 40 \xEA\xE1\xE8\xF2/\xF1\xE5\xEA"},
    {60, "G729"},
    {70, "AAC"},
};

}  // namespace qelconfig_texts
