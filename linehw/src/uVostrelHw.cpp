// The library's exported functions and its process-wide state: the host's event procedure, the
// class registry, the classifier and the root.
#include <atomic>
#include <cstring>
#include <mutex>

#include "uRkUsb.h"
#include "uRoot.h"
#include "uWinPnP.h"

namespace qel::linehw {

namespace {
struct LibState {
    std::mutex mutex;
    std::atomic<THwEventProc> proc{nullptr};
    std::shared_ptr<TObjectCreator> creator;
    std::shared_ptr<TClassifier> classifier;
    TRoot* root = nullptr;
    THwIdEnumerator enumerator;
};

LibState& State() {
    static LibState* s = new LibState();  // lives until the process ends
    return *s;
}
}  // namespace

THwEventProc CurrentEventProc() { return State().proc.load(std::memory_order_acquire); }

std::shared_ptr<TClassifier> CurrentClassifier() {
    std::lock_guard<std::mutex> lk(State().mutex);
    return State().classifier;
}

TRoot* CurrentRoot() {
    std::lock_guard<std::mutex> lk(State().mutex);
    return State().root;
}

void SetHwIdEnumerator(THwIdEnumerator e) {
    std::lock_guard<std::mutex> lk(State().mutex);
    State().enumerator = std::move(e);
}

}  // namespace qel::linehw

using namespace qel::linehw;

extern "C" {

std::int32_t InitVostrelHw(const THwInitRec* Init) {
    LibState& s = State();
    std::lock_guard<std::mutex> lk(s.mutex);
    if (!Init || s.proc.load()) return -1;
    s.proc.store(Init->EventProc, std::memory_order_release);
    try {
        if (!s.creator) s.creator = std::make_shared<TObjectCreator>();
        if (!s.classifier) s.classifier = std::make_shared<TClassifier>();
        if (!s.root) {
            TBlockLinks links{s.classifier, s.creator, nullptr, 0};
            s.root = static_cast<TRoot*>(TBlock::Make<TRoot>(FormatText("%s=%x; %s=%x", {"CAT", 0, "INCAT", 65535}), links));
        }
    } catch (...) {
    }
    return (s.creator && s.classifier && s.root) ? 0 : -3;
}

std::int32_t CommandToHw(std::uint16_t Cat, std::uint16_t InCat, std::int32_t Code, void* Data, std::int32_t* Size) {
    std::shared_ptr<TClassifier> classifier = CurrentClassifier();
    if (!classifier) return 0;
    // No action takes a size below 0 (a room, a count or a record length): such a size is
    // refused as a too small one is, before any action reads it or counts with it.
    if (Size && *Size < 0) return 0;
    std::int32_t none = 0;
    std::int32_t result = 0;
    try {
        classifier->RunAct(MakeObjId(Cat, InCat, 0), Code, Data, Size ? Size : &none, result, false);
    } catch (...) {
        // A failure inside the library never reaches the host.
    }
    if (TBlock::ThreadIsOutside()) TBlock::RunDeferred(nullptr);
    return result;
}

void DoneVostrelHw() {
    LibState& s = State();
    TRoot* root;
    std::shared_ptr<TClassifier> classifier;
    std::shared_ptr<TObjectCreator> creator;
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        s.proc.store(nullptr, std::memory_order_release);
        root = s.root;
        s.root = nullptr;
        classifier = std::move(s.classifier);
        creator = std::move(s.creator);
    }
    try {
        TBlock::Release(root);
        if (classifier) classifier->FreeAll();
    } catch (...) {
    }
    if (TBlock::ThreadIsOutside()) TBlock::RunDeferred(nullptr);
}

std::int32_t GetHwIdList(char* Buffer, std::int32_t* Size) {
    THwIdEnumerator e;
    {
        std::lock_guard<std::mutex> lk(State().mutex);
        e = State().enumerator;
    }
    if (!e) e = [] { return SplitIdList(EnumDeviceIds(UsbPathPrefix(), kAdapterInterfaceGuid)); };
    std::string list;
    try {
        if (e)
            for (const std::string& id : e()) {
                if (!IsValidHwId(id)) continue;  // an id that would break the list is left out
                if (!list.empty()) list += ",";
                list += "\"" + id + "\"";
            }
    } catch (...) {
        list.clear();
    }
    if (!Size) return 0;
    const std::int64_t n = static_cast<std::int64_t>(list.size());
    if (Buffer && n < *Size) {
        std::memcpy(Buffer, list.data(), list.size());
        Buffer[n] = 0;
        *Size = static_cast<std::int32_t>(n + 1);
        return 1;
    }
    *Size = static_cast<std::int32_t>(n + 1);
    return 0;
}

}  // extern "C"
