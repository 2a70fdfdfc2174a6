// The lines the library writes for whoever runs its host: what it could not do and why, each a
// line "qelsound: ..." on stderr (the host's own calls only see results). Tests may take the
// lines instead. Safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace qel::sound {

void LogLine(const std::string& text);

// LogLine, once in the process: a line said before (the same device, the same reason) is not
// said again, however often a host opens the library. Gives whether it was said now.
bool LogOnce(const std::string& text);

// A 64-bit hash of a text (FNV-1a): how the library remembers lines and names it has said.
std::uint64_t TextHash(const std::string& text);

// The lines go to sink instead of stderr (without the "qelsound: " prefix); null gives stderr
// back.
void SetLogSinkForTest(std::function<void(const std::string&)> sink);

}  // namespace qel::sound
