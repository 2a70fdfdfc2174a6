// The phone-line library's hot paths: a long structure text read into the tree (its cost grows
// with the line count, not its square); an action delivered through the classifier to a
// recording channel and forwarded to its adapter; a log call excluded by the debug mask (it must
// return before building any text or touching a file); a parameter list coded and decoded.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "uRoot.h"

using namespace qel::linehw;

namespace {
class TBenchCard : public TBlock {
public:
    static constexpr const char* kClassName = "TBenchCard";
    TBenchCard() : TBlock(kClassName) {}
    bool NeedsLock() override { return true; }
    bool CanGrowChildren() override { return false; }
    void Init(const std::string& propText, const TBlockLinks& links) override {
        TBlock::Init(propText, links);
        SetChildSlots(8);
    }
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override {
        const std::int32_t generic = TBlock::DoAction(code, data, size);
        return code == actChanFormat ? 1 : generic;
    }
};

std::int32_t NoEvents(std::uint32_t, std::uint32_t, std::int32_t, void*, std::int32_t*) { return 0; }

void BM_ActionToChannel(benchmark::State& state) {
    AddLibraryClass(catRecCard, BlockClassOf<TBenchCard>());
    THwInitRec rec{&NoEvents};
    InitVostrelHw(&rec);
    std::string text = "CAT=13; INCAT=0; ClassName=TBenchCard; ParentCat=0;\r\n"
                       "CAT=04; INCAT=3; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=0; InParent=3;\r\n";
    std::int32_t n = static_cast<std::int32_t>(text.size());
    CommandToHw(catRoot, 0, actSetStructure, text.data(), &n);
    std::uint8_t settings[6] = {0, 0, 0, 0, 1, 0};
    for (auto _ : state) {
        std::int32_t size = sizeof settings;
        benchmark::DoNotOptimize(CommandToHw(catRecChannel, 3, actChanFormat, settings, &size));
    }
    DoneVostrelHw();
    RemoveLibraryClass(TBenchCard::kClassName);
}
BENCHMARK(BM_ActionToChannel);

// A card whose children grow as the structure text names them.
class TBenchWideCard : public TBlock {
public:
    static constexpr const char* kClassName = "TBenchWideCard";
    TBenchWideCard() : TBlock(kClassName) {}
    bool NeedsLock() override { return true; }
};

// A structure text of n lines: one wide card and n channels under it, each put into the card's
// first free slot. Channels past the category's last index are refused by the classifier; the
// text is read all the same. The time per line stays flat as n grows.
std::string WideStructure(std::int64_t n, const char* channelClass) {
    std::string text = "CAT=13; INCAT=0; ClassName=TBenchWideCard; ParentCat=0; ParentInCat=0; InParent=0;\r\n";
    char line[160];
    for (std::int64_t i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line,
                      "CAT=04; INCAT=%x; ClassName=%s; ParentCat=13; ParentInCat=0; InParent=FFFFFFFF;\r\n",
                      static_cast<unsigned>(i % 0xFFFF), channelClass);
        text += line;
    }
    return text;
}

// The same, with every channel asking for the first free index of its category (INCAT=FFFF):
// the first 65,535 are filed at 0, 1, 2 ..., the rest are refused once the category is full.
std::string FirstFreeStructure(std::int64_t n, const char* channelClass) {
    std::string text = "CAT=13; INCAT=0; ClassName=TBenchWideCard; ParentCat=0; ParentInCat=0; InParent=0;\r\n";
    char line[160];
    for (std::int64_t i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line,
                      "CAT=04; INCAT=FFFF; ClassName=%s; ParentCat=13; ParentInCat=0; InParent=FFFFFFFF;\r\n",
                      channelClass);
        text += line;
    }
    return text;
}

void StructureText(benchmark::State& state, const char* channelClass,
                   std::string (*make)(std::int64_t, const char*) = &WideStructure) {
    AddLibraryClass(catRecCard, BlockClassOf<TBenchWideCard>());
    const std::string text = make(state.range(0), channelClass);
    for (auto _ : state) {
        state.PauseTiming();
        THwInitRec rec{&NoEvents};
        InitVostrelHw(&rec);
        std::string copy = text;
        std::int32_t n = static_cast<std::int32_t>(copy.size());
        state.ResumeTiming();
        benchmark::DoNotOptimize(CommandToHw(catRoot, 0, actSetStructure, copy.data(), &n));
        state.PauseTiming();
        DoneVostrelHw();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    RemoveLibraryClass(TBenchWideCard::kClassName);
}

// Lines that make channels.
void BM_StructureTextChannels(benchmark::State& state) { StructureText(state, "TVhwRecChannel"); }
BENCHMARK(BM_StructureTextChannels)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
// Channels at the first free index: the time per line stays flat up to 130,000 lines (the
// library holds at most 131,072 objects; a longer text of them is refused whole).
void BM_StructureTextFirstFree(benchmark::State& state) {
    StructureText(state, "TVhwRecChannel", &FirstFreeStructure);
}
BENCHMARK(BM_StructureTextFirstFree)->Arg(50000)->Arg(100000)->Arg(130000)->Unit(benchmark::kMillisecond);
// Lines of a class that does not exist: the reader alone.
void BM_StructureTextReader(benchmark::State& state) { StructureText(state, "TNoSuchClass"); }
BENCHMARK(BM_StructureTextReader)->Arg(10000)->Arg(40000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_FilteredLog(benchmark::State& state) {
    SetHostFolder((std::filesystem::temp_directory_path() / "linehw-bench").string());
    TBaseObject obj("TBenchCard", "CAT=13; INCAT=0");
    obj.SetDebugMask(1);
    const std::string text(200, 'x');
    for (auto _ : state) {
        obj.Log(2, text);
        obj.LogFmt(4, "%s %d", {text, 5});
    }
    SetHostFolder("");
}
BENCHMARK(BM_FilteredLog);

void BM_ParamsCodeAndRead(benchmark::State& state) {
    TParams list;
    list.AddInt(prmAccessCat, 0, 0, 255, 1, 3);
    list.AddString(prmAlias, 0, "Line 3");
    list.AddBitSet(prmDebugMask, 0, 0x1F, "locsError,locsUsbDataFlow,locsState,locsSameCmd,locsUsbBulkFlow");
    list.AddEnum(prmDevHwID, 0, 1, "\"VH-0001\",\"VH-0002\"");
    for (auto _ : state) {
        const std::string coded = list.EncodeAll();
        TParams back;
        benchmark::DoNotOptimize(back.DecodeAll(coded, true));
    }
}
BENCHMARK(BM_ParamsCodeAndRead);
}  // namespace

BENCHMARK_MAIN();
