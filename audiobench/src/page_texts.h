// The texts of the parameter pages and their widgets, as Windows-1251 bytes.
#pragma once

namespace ab::text {

// the apply button: Применить
inline constexpr char kApply[] = "\xCF\xF0\xE8\xEC\xE5\xED\xE8\xF2\xFC";
// the cancel button: Отменить
inline constexpr char kCancel[] = "\xCE\xF2\xEC\xE5\xED\xE8\xF2\xFC";
// label over an on/off box: Вкл.
inline constexpr char kOn[] = "\xC2\xEA\xEB.";
// label over the channel name: Имя канала
inline constexpr char kChannelName[] = "\xC8\xEC\xFF \xEA\xE0\xED\xE0\xEB\xE0";
// frame of the software gain: Программное усиление
inline constexpr char kProgGain[] = "\xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xED\xEE\xE5 \xF3\xF1\xE8\xEB\xE5\xED\xE8\xE5";
// label over the gain factor: Коэффициент
inline constexpr char kFactor[] = "\xCA\xEE\xFD\xF4\xF4\xE8\xF6\xE8\xE5\xED\xF2";
// frame of the alarm: Тревога
inline constexpr char kAlarm[] = "\xD2\xF0\xE5\xE2\xEE\xE3\xE0";
// label over the alarm threshold: Порог (%)
inline constexpr char kThreshold[] = "\xCF\xEE\xF0\xEE\xE3 (%)";
// frame of a device page:  Параметры устройства 
inline constexpr char kDeviceFrame[] = " \xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xFB \xF3\xF1\xF2\xF0\xEE\xE9\xF1\xF2\xE2\xE0 ";
// label over the bit depth: Бит
inline constexpr char kBits[] = "\xC1\xE8\xF2";
// label over the sample rate: Частота
inline constexpr char kRate[] = "\xD7\xE0\xF1\xF2\xEE\xF2\xE0";
// label over the input level: Входной сигнал (%)
inline constexpr char kInputLevel[] = "\xC2\xF5\xEE\xE4\xED\xEE\xE9 \xF1\xE8\xE3\xED\xE0\xEB (%)";
// label over the compression: Формат сжатия данных
inline constexpr char kCompression[] = "\xD4\xEE\xF0\xEC\xE0\xF2 \xF1\xE6\xE0\xF2\xE8\xFF \xE4\xE0\xED\xED\xFB\xF5";
// label over the Bt878 extra input gain: Доп. усиление
inline constexpr char kExtraGain[] = "\xC4\xEE\xEF. \xF3\xF1\xE8\xEB\xE5\xED\xE8\xE5";
// label over the camera codec: Кодек
inline constexpr char kCodec[] = "\xCA\xEE\xE4\xE5\xEA";
// label over the camera bit rate: Кбит/сек)
inline constexpr char kBitRate[] = "\xCA\xE1\xE8\xF2/\xF1\xE5\xEA)";
// label over the camera sample rate: Частота (гц)
inline constexpr char kRateHz[] = "\xD7\xE0\xF1\xF2\xEE\xF2\xE0 (\xE3\xF6)";
// compression item: PCM: Без сжатия
inline constexpr char kNoCompression[] = "\xC1\xE5\xE7 \xF1\xE6\xE0\xF2\xE8\xFF";
// input item: microphone: Микрофон  
inline constexpr char kMicrophone[] = "\xCC\xE8\xEA\xF0\xEE\xF4\xEE\xED  ";
// input item: line input: Линейный вход  
inline constexpr char kLineIn[] = "\xCB\xE8\xED\xE5\xE9\xED\xFB\xE9 \xE2\xF5\xEE\xE4  ";
// label over the electronic gain: Эл. усиление
inline constexpr char kHwGain[] = "\xDD\xEB. \xF3\xF1\xE8\xEB\xE5\xED\xE8\xE5";
// frame of the phone-line gains: Усиление
inline constexpr char kGainGroup[] = "\xD3\xF1\xE8\xEB\xE5\xED\xE8\xE5";
// label over the automatic gain control box: АРУ
inline constexpr char kAgc[] = "\xC0\xD0\xD3";
// label over the gain without automatic control: Без АРУ
inline constexpr char kNoAgcGain[] = "\xC1\xE5\xE7 \xC0\xD0\xD3";
// label over the programmable gain: Прогр.
inline constexpr char kProgShort[] = "\xCF\xF0\xEE\xE3\xF0.";
// label over the hardware gain: Аппар.
inline constexpr char kHwShort[] = "\xC0\xEF\xEF\xE0\xF0.";
// label over the automatic gain time constant: Пост. вр. АРУ
inline constexpr char kAgcTime[] = "\xCF\xEE\xF1\xF2. \xE2\xF0. \xC0\xD0\xD3";
// label over the phantom power box: Фант. питание
inline constexpr char kPhantom[] = "\xD4\xE0\xED\xF2. \xEF\xE8\xF2\xE0\xED\xE8\xE5";

}  // namespace ab::text
