#include <cmath>
#include <cstdint>

#include "test_engine.h"

// Four runs of 4000 samples: the step (440 Hz at 8000 Hz to begin with) rises through runs 1 and
// 3 and falls back through runs 2 and 4. Single-precision, as the sound was first made.
void MakeTestSound(std::uint8_t* out) {
    if (!out) return;
    float phase = 0.0f;
    float step = 0.34557518f;
    constexpr float kDelta = 0.0001727876f;
    for (int run = 0; run < 4; ++run) {
        for (int i = 0; i < 4000; ++i) {
            *out++ = static_cast<std::uint8_t>(static_cast<int>(64.0f * std::sin(phase)) + 127);
            phase = phase + step;
            step = run % 2 == 0 ? step + kDelta : step - kDelta;
        }
    }
}
