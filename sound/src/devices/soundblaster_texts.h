// The sound card's texts, in Windows-1251 bytes.
#pragma once

namespace qel::sound::texts {

// TSoundBlaster: Ошибка при открытии устройства
inline constexpr char kOpenFailed[] = "TSoundBlaster: \xCE\xF8\xE8\xE1\xEA\xE0 \xEF\xF0\xE8 \xEE\xF2\xEA\xF0\xFB\xF2\xE8\xE8 \xF3\xF1\xF2\xF0\xEE\xE9\xF1\xF2\xE2\xE0";
// TSoundBlaster: Ошибка waveInStop
inline constexpr char kStopFailed[] = "TSoundBlaster: \xCE\xF8\xE8\xE1\xEA\xE0 waveInStop";
// TSoundBlaster: Ошибка waveInReset
inline constexpr char kResetFailed[] = "TSoundBlaster: \xCE\xF8\xE8\xE1\xEA\xE0 waveInReset";
// TSoundBlaster: Ошибка waveInClose
inline constexpr char kCloseFailed[] = "TSoundBlaster: \xCE\xF8\xE8\xE1\xEA\xE0 waveInClose";

}  // namespace qel::sound::texts
