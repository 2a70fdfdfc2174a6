// A stand-in for the oscilloscope while its code is not built: it takes the buffers it is fed
// and draws nothing.
#include <memory>

#include "sound_viewer.h"

SoundViewer* Viewer = nullptr;

namespace {
std::unique_ptr<std::uint8_t[]>& areas(const SoundViewer* v) {
    static std::unique_ptr<std::uint8_t[]> a[1];
    (void)v;
    return a[0];
}
}  // namespace

SoundViewer::SoundViewer(TWinControl*, int, int, int, int) {
    areas(this).reset(new std::uint8_t[3 * kAreaBytes]());
}
SoundViewer::~SoundViewer() { areas(this).reset(); }
void SoundViewer::Feed(int, int, int, const std::uint8_t*, std::uint32_t, int, const PlayMark*) {}
bool SoundViewer::Shown() const { return true; }
void SoundViewer::SetShown(bool) {}
void SoundViewer::OnTimer() {}
void SoundViewer::Clear() {}
void SoundViewer::Pause() {}
void SoundViewer::Continue() {}
void SoundViewer::OnReadingState(int) {}
std::uint8_t* SoundViewer::SampleAreas() { return areas(this).get(); }
