// The date, time and text overlay stamped into frames before they are encoded. Until the
// overlay is built it shows no block, so frames are encoded without stamping.
#pragma once
#include <cstdint>

namespace qel::avi {

class ClassVideoText {
public:
    ClassVideoText();
    // Bit 0: date or time shown; bit 1: text block shown.
    int GetActiveBlocks() const { return activeBlocks_; }
    // Stamps the shown blocks into a packed YCrCb 4:2:2 frame (bottom row first).
    void StampFrame(std::uint8_t* frame, int width, int height, double time, const char* text);
    // Restores the frame under the blocks stamped last.
    void CopyCachedBlocks(std::uint8_t* frame);

private:
    void LoadSettings();
    int activeBlocks_ = 0;
};

}  // namespace qel::avi
