// A test ISDN plug-in: the three entries the library looks for. Built in three forms: complete,
// without FreeInstance, and with a description that tries to name another folder.
#include <cstdint>
#include <cstring>

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

#if defined(PLUGIN_HOSTILE)
static const char kDescription[] = "Evil\", \"x | /tmp/elsewhere";
#else
static const char kDescription[] = "Test ISDN plug-in";
#endif

PLUGIN_API void Description(std::uint8_t* buffer) {
    const std::size_t n = std::strlen(kDescription);
    buffer[0] = static_cast<std::uint8_t>(n);
    std::memcpy(buffer + 1, kDescription, n);
}

PLUGIN_API void* CreateInstance() { return nullptr; }

#if !defined(PLUGIN_WITHOUT_FREE)
PLUGIN_API void FreeInstance(void*) {}
#endif
