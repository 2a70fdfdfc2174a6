// The Bt878 board's texts, in Windows-1251 bytes.
#pragma once

namespace qel::sound::bt878_texts {

// "TBt878: размер чтения устройства <device>, <n> байт меньше шага отсчёта: <s> байт"
// TBt878: размер чтения устройства
inline constexpr char kReadSizeOf[] =
    "TBt878: \xF0\xE0\xE7\xEC\xE5\xF0 \xF7\xF2\xE5\xED\xE8\xFF \xF3\xF1\xF2\xF0\xEE\xE9\xF1\xF2\xE2\xE0 ";
//  меньше шага отсчёта:
inline constexpr char kBelowStep[] = " \xEC\xE5\xED\xFC\xF8\xE5 \xF8\xE0\xE3\xE0 \xEE\xF2\xF1\xF7\xB8\xF2\xE0: ";
//  байт
inline constexpr char kBytes[] = " \xE1\xE0\xE9\xF2";

}  // namespace qel::sound::bt878_texts
