// The centre's export step: what one channel captured during the run goes into AVI files through
// libQelAviWriteDll.so, loaded by name as the centre application loads it, with pictures the
// centre generates (it has no camera) carrying the date, time and text overlay.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::centre {

class AviExport {
public:
    // Exports channel `idx` (1-based) into `dir`; the overlay text is the channel's name as its
    // blocks carry it (the stored name, Windows-1251).
    AviExport(int idx, std::filesystem::path dir) : idx_(idx), dir_(std::move(dir)) {}

    int channel() const { return idx_; }
    // Keeps a copy of one block the channel gave (as _QelSound_GetData handed it out).
    void addBlock(const std::uint8_t* block, std::size_t size);
    // Writes the kept sound and frames at `fps` over its span; prints what it wrote. Gives 0 on
    // success, 1 with the reason on stderr when the channel gave no sound (nothing is written
    // then), the writer refused the sound or the pictures, or a file lacks them.
    int write(const std::string& library, std::FILE* out, int fps = 10);

    // The overlay the demo machine's export shows (registry of the machine root): date and time at
    // the bottom right, the frame's text (the channel name) at the top left, white letters
    // outlined in black; and the answers of the codec dialog for a centre without a display.
    static void describeOverlay();

private:
    int idx_;
    std::string name_;
    std::filesystem::path dir_;
    std::vector<std::vector<std::uint8_t>> blocks_;
};

}  // namespace qel::centre
