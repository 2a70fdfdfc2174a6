#include "video_text.h"

namespace qel::avi {

ClassVideoText::ClassVideoText() { LoadSettings(); }

void ClassVideoText::LoadSettings() { activeBlocks_ = 0; }

void ClassVideoText::StampFrame(std::uint8_t*, int, int, double, const char*) {}

void ClassVideoText::CopyCachedBlocks(std::uint8_t*) {}

}  // namespace qel::avi
