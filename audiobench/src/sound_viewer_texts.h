// The oscilloscope's texts, as Windows-1251 bytes.
#pragma once

namespace ab::text {

// right of the waveform's top: "  100%"
inline constexpr char kViewerFull[] = "  100%";
// right of the waveform's middle: "  0"
inline constexpr char kViewerZero[] = "  0";
// the ticks between them: "-"
inline constexpr char kViewerTick[] = "-";
// above the alarm strip: Тревога
inline constexpr char kViewerAlarm[] = "\xD2\xF0\xE5\xE2\xEE\xE3\xE0";
// before the monitored channel's number: "Канал "
inline constexpr char kViewerChannel[] = "\xCA\xE0\xED\xE0\xEB ";

}  // namespace ab::text
