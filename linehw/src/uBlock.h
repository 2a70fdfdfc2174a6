// The object tree: the classifier that files every object under its address and delivers
// actions to it, the class registry that creates objects by class name, and the tree node
// TBlock with its children, lock, busy count, terminate flag, optional worker thread,
// parameters and generic actions.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "linehw/vostrelhw.h"
#include "uBaseObject.h"
#include "uParams.h"

namespace qel::linehw {

class TBlock;
class TClassifier;
class TObjectCreator;

// What a creator hands a new block directly (references never travel as text).
struct TBlockLinks {
    std::shared_ptr<TClassifier> classifier;
    std::shared_ptr<TObjectCreator> creator;
    TBlock* parent = nullptr;
    std::int32_t inParent = 0;
};

// Thrown by a block's construction when the library holds as many objects as it can.
struct TObjectLimitReached {};

// A creatable class: its name, its construction from a property text and links, and whether its
// objects count as cards.
using TBlockFactory = TBlock* (*)(const std::string& propText, const TBlockLinks& links);
struct TBlockClass {
    std::string name;
    TBlockFactory make = nullptr;
    bool card = false;
};

// A class whose objects each run a worker thread with device buffers and a pool of voice blocks
// says so with `static constexpr bool kCard = true;`: the library holds fewer of them.
template <class T>
constexpr bool CountsAsCard() {
    if constexpr (requires { T::kCard; }) return T::kCard;
    else return false;
}

class TClassifier : public TBaseObject {
public:
    TClassifier() : TBaseObject("TClassifier", "") {}
    ~TClassifier() override;

    void RegObj(TBlock* obj);
    void URgObj(TBlock* obj);
    // Delivers an action; answers 0 when delivered (a broadcast: when the category exists), else -1.
    std::int32_t RunAct(TObjId addr, std::int32_t code, void* data, std::int32_t* size, std::int32_t& result,
                        bool checkExtra);
    using TBaseObject::RunAct;
    void GetNext(TObjId& addr);
    void AddCatClass(std::uint16_t cat, std::string_view className);
    std::string CatClasses(std::uint16_t cat);
    TBlock* Find(std::uint16_t cat, std::uint16_t inCat);  // for tests and diagnostics
    // Every index of the category below the broadcast address (0xFFFF) holds an object. When
    // firstTime is given, it tells whether this is the first such answer since the category
    // last had room (so a long text of refused objects is reported once).
    bool CategoryFull(std::uint16_t cat, bool* firstTime = nullptr);
    // Frees every object still filed (each row from its highest index down).
    void FreeAll();

    // What one library session holds at most: objects of every class (two full categories),
    // and among them cards (far more than a host has lines for).
    static constexpr std::int64_t kMaxObjects = 131072;
    static constexpr std::int64_t kMaxCards = 32;
    void SetLimits(std::int64_t objects, std::int64_t cards);  // lower limits, for tests
    // Room for a number of objects (cards among them) beside those held and reserved. When
    // granted it is kept for the calling thread, whose next objects take it first, until the
    // reservation ends: a structure text is made whole or not at all.
    class Reservation {
    public:
        Reservation(TClassifier& c, std::int64_t objects, std::int64_t cards);
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        bool Granted() const { return granted_; }

    private:
        friend class TClassifier;
        TClassifier& c_;
        std::int64_t objects_;
        std::int64_t cards_;
        bool granted_ = false;
        Reservation* outer_ = nullptr;
    };
    // Counts a new object in (false: no room for it) and out again.
    bool Admit(bool card);
    void Discharge(bool card);
    // Whether a refusal for want of room is the first since there was room (logged once).
    bool FirstRefusal();
    std::string HeldText();  // "n object(s), m card(s) of at most ..."

private:
    std::int32_t Deliver(std::uint16_t cat, std::uint16_t inCat, std::int32_t extra, bool checkExtra,
                         std::int32_t code, void* data, std::int32_t* size, std::int32_t& result);
    // The first index of the row whose slot is null (the row's length when none is); moves the
    // row's hint up to it. Called under the lock.
    std::size_t FirstFree(std::uint16_t cat);

    // One category: the objects filed in it by index. Only filed indexes take room, so a row
    // costs what its objects cost, whatever indexes they name.
    struct Row {
        std::map<std::uint16_t, TBlock*> slots;
        // One past the highest index ever filed: the indexes the row spans.
        std::uint32_t length = 0;
        // Every index below it is taken, so the search for a free one starts there and filing
        // n objects costs time linear in n.
        std::uint32_t freeHint = 0;
        bool fullReported = false;  // a refusal was reported since it last had room
    };
    // The row of a category, null when none was ever filed there; the object filed at an
    // address, or null. Called under the lock.
    Row* RowOf(std::uint16_t cat);
    TBlock* FiledAt(std::uint16_t cat, std::uint16_t inCat);

    std::recursive_mutex lock_;
    std::int64_t maxObjects_ = kMaxObjects;
    std::int64_t maxCards_ = kMaxCards;
    std::int64_t objects_ = 0, cards_ = 0;                  // held
    std::int64_t reservedObjects_ = 0, reservedCards_ = 0;  // granted and not yet made
    bool refusalReported_ = false;
    std::map<std::uint16_t, Row> rows_;
    // One past the highest category ever filed: the categories that exist for a broadcast.
    std::uint32_t rowCount_ = 0;
    std::vector<std::string> classLists_;
};

class TObjectCreator {
public:
    virtual ~TObjectCreator() = default;
    std::int32_t RegisterClass(const TBlockClass& cls);
    // Whether a class of that name is registered, and whether its objects count as cards.
    bool Knows(std::string_view name, bool* card = nullptr);
    TBlock* CreateByName(std::string_view name, const std::string& propText, const TBlockLinks& links);

private:
    std::recursive_mutex lock_;
    std::vector<TBlockClass> classes_;
};

// Information record of action 17 and TBlock::GetInfo.
#pragma pack(push, 1)
struct TBlockInfo {
    std::uint16_t Cat;
    std::uint16_t InCat;
    std::uint32_t Extra;
    std::uint8_t Depth;
    std::uint8_t State;
    std::uint8_t Alias[54];  // length-prefixed, at most 53 characters
    std::uint8_t Reserved[32];
};
// The cursor of action 17: the output address is a full pointer.
struct TInfoCursor {
    std::uint8_t Depth;
    std::uint8_t* Output;
    std::uint32_t Left;
};
#pragma pack(pop)
static_assert(sizeof(TBlockInfo) == 96);
static_assert(offsetof(TBlockInfo, Depth) == 8);
static_assert(offsetof(TBlockInfo, Alias) == 10);
static_assert(offsetof(TBlockInfo, Reserved) == 64);
static_assert(sizeof(TInfoCursor) == 1 + sizeof(void*) + 4);

class TBlock : public TBaseObject {
public:
    // Blocks are made at most kMaxDepth - 1 levels below a block without a parent (the root's
    // adapters are at depth 1, their channels at 2), so outside text cannot exhaust the stack.
    static constexpr int kMaxDepth = 32;

    explicit TBlock(std::string className);
    ~TBlock() override;

    // Makes a block of class T: lock, address, parameters, Init (which files it).
    template <class T>
    static TBlock* Make(const std::string& propText, const TBlockLinks& links) {
        T* b = new T();
        try {
            b->Construct(propText, links, CountsAsCard<T>());
        } catch (...) {
            b->Unfile();
            delete b;
            throw;
        }
        return b;
    }
    // Destroys a block: DestroyCommon (stops its thread, waits until idle, frees its subtree,
    // leaves the classifier), then frees it. A block that the calling thread is itself running
    // in (its worker, or an action that entered it) is cut out of the tree at once and freed
    // when the thread leaves it.
    static void Release(TBlock* b);
    // Frees blocks whose release this thread had to put off; all of them when onlyOutside is
    // null, else those that do not contain onlyOutside.
    static void RunDeferred(TBlock* onlyOutside);
    static bool ThreadIsOutside();  // this thread is in no block (no action, no worker)

    TObjId GetObjId() override;
    void SetObjId(TObjId id) override;
    std::int32_t RunAct(std::int32_t code, void* data, std::int32_t* size) override;

    virtual void StartThread();
    // Runs first on a new worker thread (an adapter raises its thread's priority here).
    virtual void WorkerStarted() {}
    virtual void StopThread();
    virtual bool NeedsLock() { return false; }
    virtual bool NeedsThread() { return false; }
    virtual bool CanGrowChildren() { return true; }
    virtual void Init(const std::string& propText, const TBlockLinks& links);
    virtual void DestroyCommon();
    virtual void DefineParams(const std::string& propText);
    virtual void RemoveChild(std::int32_t index);
    virtual std::string GetDebugText() { return {}; }
    virtual void GetInfo(TBlockInfo& info);
    virtual void Tick();
    // Whether this block's Tick does work of its own beyond ticking the thread-less blocks below
    // it. A worker whose block and thread-less subtree have none waits for the tree to change
    // (a block made or removed, a terminate) instead of ticking every millisecond.
    virtual bool HasTickWork() { return true; }
    // Whether the tick just run waited for its device (a read that returns when data comes):
    // then the worker goes on at once instead of sleeping a millisecond more.
    virtual bool TickWaited() { return false; }
    virtual std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size);
    virtual void ParamsChanged();
    virtual void RefreshParams();
    virtual bool AcceptParams(const TParams& list) { (void)list; return true; }

    // The block's lock: its own, else its nearest ancestor's; none when no block above has one.
    class Guard {
    public:
        explicit Guard(TBlock* b);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        std::recursive_mutex* m_;
    };
    bool TryEnter();
    void Leave();
    bool IsBusy();
    bool IsTerminated();
    void SetTerminate(bool on);
    void Pause(std::uint32_t ms);
    std::int32_t CreateChild(std::int32_t index, std::string_view className, std::string_view propText,
                             std::uint16_t inCat, std::uint16_t cat);
    std::int32_t ChildAct(std::int32_t index, std::int32_t code, void* data, std::int32_t* size);
    TBlock* Child(std::int32_t index);
    std::int32_t ChildSlots();
    TBlock* Parent() const { return parent_.load(std::memory_order_acquire); }
    std::int32_t InParent() const { return inParent_; }
    bool ThreadRunning() const { return running_.load(); }

    std::int32_t GetParams(void* data, std::int32_t* size, bool asText);
    std::int32_t SetParams(const TParams* list);
    std::int32_t SetParamsText(std::string_view text);
    void SetPending(const TParams* list);
    void DropPending();
    void ApplyPending();
    std::string GetAlias();
    void LoadParams(bool flag);
    void SaveParams();
    TParams& Params() { return *params_; }

protected:
    // Gives the block a fixed number of child slots (an adapter's lines); existing children stay.
    void SetChildSlots(std::int32_t n);
    // The calling thread is this block's worker.
    bool IsWorkerThread() const;

    std::shared_ptr<TClassifier> classifier_;
    std::shared_ptr<TObjectCreator> creator_;

private:
    // Counts the block in with the classifier (thrown TObjectLimitReached when there is no room),
    // then the lock, address, parameters and Init.
    void Construct(const std::string& propText, const TBlockLinks& links, bool card);
    void Unfile();
    void WorkerLoop();
    bool TickWorkHere();  // this block or a thread-less block below it has tick work
    void Detach();  // cut out of the tree and the classifier, to be freed later
    void UnfileSubtree();
    bool ContainedIn(const TBlock* ancestor) const;

    std::unique_ptr<std::recursive_mutex> lock_;
    enum class Counted : std::uint8_t { No, Object, Card };
    Counted counted_ = Counted::No;  // how the classifier counts this block
    std::mutex state_;  // guards the address, busy count and flags below
    std::int32_t busy_ = 0;
    bool terminate_ = false;
    bool dying_ = false;  // set for good once the block is being destroyed

    std::mutex threadMutex_;  // serialises starting and joining the worker
    std::thread thread_;
    std::atomic<std::thread::id> workerId_{};
    std::atomic<bool> running_{false};

    std::atomic<TBlock*> parent_{nullptr};
    std::int32_t inParent_ = 0;
    std::vector<TBlock*> children_;
    std::size_t freeHint_ = 0;  // every child slot below it is taken (guarded by the lock)
    void SlotFreed(std::size_t slot) { freeHint_ = std::min(freeHint_, slot); }
    std::unique_ptr<TParams> params_;
    std::unique_ptr<TParams> pending_;
    // The copy of the parameters last handed out by actGetParams: the block owns it, and it
    // stays valid until the next actGetParams to this block or the block's end.
    std::unique_ptr<TParams> handedOut_;
};

}  // namespace qel::linehw
