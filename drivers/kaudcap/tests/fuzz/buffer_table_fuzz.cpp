// Any bytes as the audio driver's buffer table, as the capture library's reader plans its turn
// from it: it takes only allocated, filled buffers with an address, each once, oldest first in
// ring order, never more than a capture buffer of each.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "devices/tw6816.h"
#include "kaudcap/kaudcap_ioctl.h"

namespace {
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "buffer table plan: %s\n", what);
    __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kaudcap;
    AudBufferInfo table[kBufferCount] = {};
    std::memcpy(table, data, std::min(size, sizeof table));
    const qel::sound::TwTakePlan plan = qel::sound::PlanTwTake(table);
    if (plan.count < 0 || plan.count > kBufferCount) Fail("count");
    int filling = -1;
    for (int i = 0; i < kBufferCount; ++i)
        if (table[i].allocated && table[i].state == kBufferFilling) filling = i;
    bool seen[kBufferCount] = {};
    int wanted = 0;
    for (const auto& e : table) wanted += e.allocated && e.state == kBufferFilled && e.userAddress != 0;
    if (plan.count != wanted) Fail("a filled buffer left out");
    for (int k = 0; k < plan.count; ++k) {
        const int i = plan.index[k];
        if (i < 0 || i >= kBufferCount || seen[i]) Fail("index");
        seen[i] = true;
        const auto& e = table[i];
        if (!e.allocated || e.state != kBufferFilled || e.userAddress == 0) Fail("took a buffer that is not filled");
        if (plan.size[k] > kBufferSize || plan.size[k] > e.size) Fail("size");
        // Ring order from the buffer after the one being filled.
        if (k > 0) {
            const int from = filling + 1;
            auto rank = [&](int j) { return (j - from + 2 * kBufferCount) % kBufferCount; };
            if (rank(plan.index[k - 1]) >= rank(i)) Fail("not oldest first");
        }
    }
    return 0;
}
