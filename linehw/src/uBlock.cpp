/*
 * Runs the object tree: a block is made through Construct (counted in by the classifier, then
 * lock, address, parameters, and Init, which files it last), takes actions through RunAct, which
 * pins it with TryEnter and a scoped Leave, and may run a worker thread whose loop ticks its
 * thread-less subtree. Removal goes through Release, RemoveChild and DestroyCommon, which stop the
 * worker, wait until no action is inside, free the children and unfile the block. A block the
 * calling thread still runs in is detached at once and its freeing put off in a thread-local list
 * until the thread leaves it. A process-wide generation counter lets idle workers sleep until the
 * tree changes.
 */
#include "uBlock.h"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "win/clock.h"

namespace qel::linehw {

namespace {
// What the calling thread is running in: the block whose worker it is, the blocks it has
// entered, and the blocks whose release it had to put off until it leaves them.
thread_local TBlock* t_worker = nullptr;
// TryEnter pushes and Leave pops, so a block entered by nested actions appears once per entry.
thread_local std::vector<TBlock*> t_entered;
thread_local std::vector<TBlock*> t_deferred;

// Every change that can end a worker loop or give it something to tick (a terminate flag, a
// block made or going away) counts up one generation and wakes the loops that had nothing to do.
struct TreeChanges {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t generation = 0;
};
// A function-local static, so the shared state is made on first use.
TreeChanges& Changes() {
    static TreeChanges c;
    return c;
}
std::uint64_t TreeGeneration() {
    std::lock_guard<std::mutex> lk(Changes().m);
    return Changes().generation;
}
void NoteTreeChange() {
    {
        std::lock_guard<std::mutex> lk(Changes().m);
        ++Changes().generation;
    }
    Changes().cv.notify_all();
}
// The predicate absorbs spurious wakeups; there is no timeout, so only NoteTreeChange ends the
// wait.
void WaitForTreeChange(std::uint64_t seen) {
    std::unique_lock<std::mutex> lk(Changes().m);
    Changes().cv.wait(lk, [&] { return Changes().generation != seen; });
}

// Pairs a successful TryEnter with Leave at scope exit, also when the action throws.
struct Entered {
    TBlock* b;
    ~Entered() { b->Leave(); }
};

std::int32_t SizeOf(const std::int32_t* size) { return size ? *size : 0; }

// True when the thread's worker block or any block it has entered is b itself or lies below b,
// judged with the given containment test.
bool HeldByThisThread(const TBlock* b, bool (*contained)(const TBlock*, const TBlock*)) {
    if (t_worker && contained(t_worker, b)) return true;
    for (TBlock* e : t_entered)
        if (contained(e, b)) return true;
    return false;
}

std::string CodeAddressText(const void* where) {
    Dl_info info{};
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(where);
    // dladdr yields the base of the module that holds the address; subtracting it gives an offset
    // independent of where the module was loaded. Without a match the raw address is kept, cut to
    // 32 bits.
    if (where && dladdr(where, &info) && info.dli_fbase) a -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return Hex8(static_cast<std::uint32_t>(a));  // offset in its module
}
}  // namespace

TBlock::TBlock(std::string className) : TBaseObject(std::move(className)) {}

TBlock::~TBlock() {
    // Counts the block out only when Construct counted it in, with the same card flag.
    if (counted_ != Counted::No && classifier_) classifier_->Discharge(counted_ == Counted::Card);
    pending_.reset();
    params_.reset();
    if (thread_.joinable()) {
        // A thread cannot join itself: when the block is destroyed on its own worker (through
        // WorkerLoop's last RunDeferred), the thread is detached.
        if (IsWorkerThread()) thread_.detach();  // freed by its own worker after its loop ended
        else thread_.join();
    }
}

void TBlock::Construct(const std::string& propText, const TBlockLinks& links, bool card) {
    if (links.classifier) {
        classifier_ = links.classifier;
        // Admit comes before anything else, so a refused block has nothing to undo; counted_ is
        // still No, so the destructor run by Make's catch discharges nothing.
        if (!classifier_->Admit(card)) throw TObjectLimitReached{};
        counted_ = card ? Counted::Card : Counted::Object;
    }
    // Only classes that ask for it get a lock; the others share their nearest ancestor's lock
    // through Guard.
    if (NeedsLock()) lock_ = std::make_unique<std::recursive_mutex>();
    ReadAddress(propText);
    params_ = std::make_unique<TParams>();
    Init(propText, links);
}

void TBlock::Unfile() {
    if (classifier_) classifier_->URgObj(this);
}

void TBlock::Init(const std::string& propText, const TBlockLinks& links) {
    parent_.store(links.parent, std::memory_order_release);
    inParent_ = links.inParent;
    // Construct already set the classifier when the links carried one; this only fills what is
    // still empty.
    if (!classifier_) classifier_ = links.classifier;
    if (!creator_) creator_ = links.creator;
    DefineParams(propText);
    // Filed last, so that nothing reaches a half-made block.
    if (classifier_) classifier_->RegObj(this);
}

void TBlock::DefineParams(const std::string& propText) {
    std::string text = propText;
    std::int32_t access = 0;
    std::string v;
    if (TakeKey(text, prmAccessCat, v)) {
        std::int64_t x = 0;
        // Only a plain number within the i32 range is taken; a text containing $, x or X is
        // rejected and the access stays 0.
        if (TryTextToInt64(v, x) && v.find_first_of("$xX") == std::string::npos && x >= INT32_MIN && x <= INT32_MAX)
            access = static_cast<std::int32_t>(x);
    }
    params_->AddInt(prmAccessCat, 0, 0, 255, 1, access);
    // text was handed to TakeKey, so the alias is read from a fresh copy of the property text.
    text = propText;
    params_->AddString(prmAlias, 0, ReadKey(text, prmAlias, ""));
}

// ---- locks, busy count, terminate ----

TBlock::Guard::Guard(TBlock* b) : m_(nullptr) {
    // Walks up from the block itself to the first block owning a lock; when no block on the path
    // has one, the guard locks nothing.
    for (TBlock* x = b; x; x = x->Parent())
        if (x->lock_) {
            m_ = x->lock_.get();
            break;
        }
    // The mutex is recursive, so a thread already holding it can take nested guards on the same
    // lock.
    if (m_) m_->lock();
}

TBlock::Guard::~Guard() {
    if (m_) m_->unlock();
}

TObjId TBlock::GetObjId() {
    std::lock_guard<std::mutex> lk(state_);
    return id_;
}

void TBlock::SetObjId(TObjId id) {
    std::lock_guard<std::mutex> lk(state_);
    id_ = id;
}

bool TBlock::TryEnter() {
    std::lock_guard<std::mutex> lk(state_);
    // Refused once this block or any ancestor is terminating or dying, so no new action starts in
    // a block being torn down.
    if (terminate_ || dying_) return false;
    if (TBlock* p = Parent(); p && p->IsTerminated()) return false;
    ++busy_;
    // Recorded per thread, so Release and RemoveChild can tell that this thread is inside the
    // block.
    t_entered.push_back(this);
    return true;
}

void TBlock::Leave() {
    {
        std::lock_guard<std::mutex> lk(state_);
        if (busy_ > 0) --busy_;
    }
    // Removes the last entry for this block, matching the latest TryEnter; entries from outer
    // nested actions stay.
    auto it = std::find(t_entered.rbegin(), t_entered.rend(), this);
    if (it != t_entered.rend()) t_entered.erase(std::next(it).base());
}

bool TBlock::IsBusy() {
    std::lock_guard<std::mutex> lk(state_);
    return busy_ > 0;
}

bool TBlock::IsTerminated() {
    {
        std::lock_guard<std::mutex> lk(state_);
        if (terminate_ || dying_) return true;
    }
    TBlock* p = Parent();
    // Termination is inherited: a block counts as terminated while any ancestor is.
    return p && p->IsTerminated();
}

void TBlock::SetTerminate(bool on) {
    {
        std::lock_guard<std::mutex> lk(state_);
        terminate_ = on;
    }
    // Both setting and clearing wake idle workers so they check their loop condition again.
    NoteTreeChange();
}

void TBlock::Pause(std::uint32_t ms) {
    // Sleeps in 5 ms steps: Pause(100) returns after about 100 ms, or within about 5 ms of a
    // terminate on this block or an ancestor.
    const std::uint32_t start = GetTickCount();
    while (!TickTimedOut(start, ms) && !IsTerminated()) Sleep(5);
}

bool TBlock::ContainedIn(const TBlock* ancestor) const {
    for (const TBlock* b = this; b; b = b->Parent())
        if (b == ancestor) return true;
    return false;
}

bool TBlock::IsWorkerThread() const { return workerId_.load() == std::this_thread::get_id(); }

// ---- destruction ----

static bool Contained(const TBlock* b, const TBlock* ancestor);

void TBlock::Release(TBlock* b) {
    if (!b) return;
    // When this thread's worker or an entered block lies in b's subtree, freeing b now would free
    // code still on this call stack; b is cut out of the tree and classifier instead and freed
    // later by RunDeferred.
    if (HeldByThisThread(b, Contained)) {
        b->Detach();
        t_deferred.push_back(b);
        return;
    }
    b->DestroyCommon();
    delete b;
}

void TBlock::RunDeferred(TBlock* onlyOutside) {
    for (std::size_t i = 0; i < t_deferred.size();) {
        TBlock* b = t_deferred[i];
        // Blocks that still contain onlyOutside stay listed, since the worker is still running
        // inside them.
        if (onlyOutside && onlyOutside->ContainedIn(b)) {
            ++i;
            continue;
        }
        t_deferred.erase(t_deferred.begin() + static_cast<std::ptrdiff_t>(i));
        b->DestroyCommon();
        delete b;
        i = 0;  // freeing may have put off more
    }
}

bool TBlock::ThreadIsOutside() { return t_worker == nullptr && t_entered.empty(); }

void TBlock::UnfileSubtree() {
    // Every block of the subtree is unfiled so no address lookup reaches it; the children stay
    // attached and are freed with it.
    if (classifier_) classifier_->URgObj(this);
    Guard g(this);
    for (TBlock* c : children_)
        if (c) c->UnfileSubtree();
}

void TBlock::Detach() {
    {
        std::lock_guard<std::mutex> lk(state_);
        // Set first, so TryEnter refuses new actions before the block leaves its parent's slot.
        dying_ = true;
    }
    NoteTreeChange();
    if (TBlock* p = Parent()) {
        Guard g(p);
        // The slot is cleared only if it still points at this block, and SlotFreed lowers the
        // parent's free-slot hint so CreateChild can reuse it.
        if (inParent_ >= 0 && static_cast<std::size_t>(inParent_) < p->children_.size() &&
            p->children_[static_cast<std::size_t>(inParent_)] == this) {
            p->children_[static_cast<std::size_t>(inParent_)] = nullptr;
            p->SlotFreed(static_cast<std::size_t>(inParent_));
        }
    }
    parent_.store(nullptr, std::memory_order_release);
    UnfileSubtree();
}

void TBlock::RemoveChild(std::int32_t index) {
    TBlock* c = nullptr;
    {
        Guard g(this);
        if (index < 0 || static_cast<std::size_t>(index) >= children_.size()) return;
        c = children_[static_cast<std::size_t>(index)];
    }
    if (!c) return;
    {
        std::lock_guard<std::mutex> lk(c->state_);
        // Marked dying before any wait, so TryEnter turns away new actions and the busy count can
        // only fall.
        c->dying_ = true;
    }
    if (HeldByThisThread(c, Contained)) {
        // This thread runs inside the child: cut it out now, free it when the thread leaves it.
        {
            Guard g(this);
            // Another thread may have removed the child between the two guards; then nothing is
            // left to do.
            if (children_[static_cast<std::size_t>(index)] != c) return;
        }
        c->Detach();
        t_deferred.push_back(c);
        return;
    }
    // Polls until no action is inside the child; the slot is cleared in the same guarded step that
    // saw it idle, so ChildAct, which looks the child up under that guard, cannot pick it up
    // afterwards.
    for (;;) {
        {
            Guard g(this);
            if (children_[static_cast<std::size_t>(index)] != c) return;  // another thread took it
            if (!c->IsBusy()) {
                children_[static_cast<std::size_t>(index)] = nullptr;
                SlotFreed(static_cast<std::size_t>(index));
                break;
            }
        }
        std::this_thread::yield();
    }
    // Freed outside the guard, since DestroyCommon waits and recurses into the child's own
    // children.
    c->DestroyCommon();
    delete c;
}

void TBlock::DestroyCommon() {
    // The worker is stopped first, so its loop no longer ticks children about to be removed.
    StopThread();
    {
        std::lock_guard<std::mutex> lk(state_);
        dying_ = true;
    }
    NoteTreeChange();
    while (IsBusy()) Sleep(1);
    // Each child goes through RemoveChild, which waits for it to be idle and frees its own subtree
    // before it.
    for (std::int32_t i = 0, n = ChildSlots(); i < n; ++i) RemoveChild(i);
    if (classifier_) classifier_->URgObj(this);
}

// ---- worker thread ----

void TBlock::StartThread() {
    if (!NeedsThread()) return;
    // On its own running worker (e.g. an actStart reached during a tick) there is nothing to
    // start.
    if (IsWorkerThread() && running_.load()) return;
    std::lock_guard<std::mutex> lk(threadMutex_);
    {
        std::lock_guard<std::mutex> st(state_);
        if (dying_) return;
    }
    // Checked again under threadMutex_, so two callers cannot start two workers.
    if (running_.load()) return;
    if (thread_.joinable()) {  // a loop that ended by itself
        if (IsWorkerThread()) thread_.detach();
        else thread_.join();
    }
    // Set before the thread exists, so a concurrent StartThread already sees it running.
    running_.store(true);
    thread_ = std::thread(&TBlock::WorkerLoop, this);
    // The worker stores its id itself at its start as well; either store makes IsWorkerThread true
    // on that thread.
    workerId_.store(thread_.get_id());
}

void TBlock::StopThread() {
    // The flag ends the loop at its next check and wakes it if it waits for a tree change.
    SetTerminate(true);
    if (IsWorkerThread()) return;  // the own loop ends when this tick returns, and clears the flag
    {
        std::lock_guard<std::mutex> lk(threadMutex_);
        if (thread_.joinable()) {
            thread_.join();
            workerId_.store(std::thread::id());
        }
    }
    // Cleared after the join so the block can be started again.
    SetTerminate(false);
}

void TBlock::WorkerLoop() {
    workerId_.store(std::this_thread::get_id());
    // Marks this thread as the block's worker for HeldByThisThread.
    t_worker = this;
    try {
        // An exception from WorkerStarted is dropped and the loop runs anyway.
        WorkerStarted();
    } catch (...) {
    }
    while (!IsTerminated()) {
        // Read before the tick, so a change made during the tick, by it or another thread, ends
        // the wait below at once.
        const std::uint64_t generation = TreeGeneration();
        const void* where = nullptr;
        bool failed = false;
        try {
            Tick();
        } catch (const TStrException& e) {
            failed = true;
            where = e.RaiseAddress();
        } catch (...) {
            failed = true;
        }
        // A failed tick is logged to a shared day file with the class name and the raiser's offset
        // in its module (0 when it was not a TStrException), and the loop goes on.
        if (failed) {
            AppendLineToFile(LogFolder() + "block_except_" + DateText() + ".log",
                             TimeText(true) + ": " + ClassName() + ": OnIdle at 0x" + CodeAddressText(where));
        }
        // Frees put-off blocks that do not contain this worker's block, so blocks removed from
        // inside a tick are freed between ticks.
        RunDeferred(this);
        // Nothing below does work on a tick: wait until the tree changes instead of ticking
        // every millisecond for nothing.
        if (!TickWorkHere()) WaitForTreeChange(generation);
        else if (!TickWaited()) Sleep(1);
    }
    // Cleared so a later StartThread can run a new loop.
    SetTerminate(false);
    t_worker = nullptr;
    running_.store(false);
    RunDeferred(nullptr);  // may free this very block: nothing of it is touched afterwards
}

void TBlock::Tick() {
    // Each child's RunAct ticks it only when it has no worker of its own (see actTick); empty
    // slots and dying children answer 0.
    for (std::int32_t i = 0, n = ChildSlots(); i < n; ++i) ChildAct(i, actTick, nullptr, nullptr);
}

bool TBlock::TickWorkHere() {
    if (HasTickWork()) return true;
    for (std::int32_t i = 0, n = ChildSlots(); i < n; ++i) {
        TBlock* c = nullptr;
        {
            Guard g(this);
            if (static_cast<std::size_t>(i) >= children_.size()) break;
            c = children_[static_cast<std::size_t>(i)];
            // The child is entered under the guard so it cannot be freed while its subtree is
            // checked; after the guard is released, the pin keeps it.
            if (!c || !c->TryEnter()) continue;
        }
        Entered pin{c};
        // A child with a worker of its own ticks itself and the blocks below it.
        if (!c->NeedsThread() && c->TickWorkHere()) return true;
    }
    return false;
}

// ---- children ----

void TBlock::SetChildSlots(std::int32_t n) {
    Guard g(this);
    // Only grows: asking for fewer slots than there are keeps them all.
    if (n > static_cast<std::int32_t>(children_.size())) children_.resize(static_cast<std::size_t>(n), nullptr);
}

std::int32_t TBlock::ChildSlots() {
    Guard g(this);
    return static_cast<std::int32_t>(children_.size());
}

TBlock* TBlock::Child(std::int32_t index) {
    Guard g(this);
    if (index < 0 || static_cast<std::size_t>(index) >= children_.size()) return nullptr;
    return children_[static_cast<std::size_t>(index)];
}

std::int32_t TBlock::CreateChild(std::int32_t index, std::string_view className, std::string_view propText,
                                 std::uint16_t inCat, std::uint16_t cat) {
    if (!creator_) return -1;
    bool firstRefusal = false;
    if (inCat == kAllInCat && classifier_ && classifier_->CategoryFull(cat, &firstRefusal)) {
        // Its object could get no address: it is not made at all. The first refusal since the
        // category filled up is logged.
        if (firstRefusal)
            Log(kLogAlways, "Category " + Hex4(cat) + " is full: " + std::string(className) + " and later objects refused");
        return -1;
    }
    // Counts this block and its ancestors: a root gives depth 1 for its child. A block at depth 31
    // gives 32 and is refused, so nothing is made deeper than 31.
    int depth = 1;
    for (TBlock* p = Parent(); p; p = p->Parent()) ++depth;
    if (depth >= kMaxDepth) return -1;
    Guard g(this);
    std::size_t slot;
    // An explicit index must name an existing slot; -1 asks for the first free one; any other
    // value fails.
    if (index >= 0 && static_cast<std::size_t>(index) < children_.size()) {
        slot = static_cast<std::size_t>(index);
    } else if (index == -1) {
        // No slot below the hint is free: a long structure text fills its parents in linear time.
        const std::size_t from = std::min(freeHint_, children_.size());
        auto it = std::find(children_.begin() + static_cast<std::ptrdiff_t>(from), children_.end(), nullptr);
        slot = static_cast<std::size_t>(it - children_.begin());
        // The hint moves to the slot found; every slot below it stays taken, and SlotFreed lowers
        // it when one empties.
        freeHint_ = slot;
        if (it == children_.end()) {
            if (!CanGrowChildren()) return -1;
            // The new slot stays null until the child is made, so a failed create leaves an empty
            // slot at the end.
            children_.push_back(nullptr);
        }
    } else {
        return -1;
    }
    // A taken slot is never overwritten; an explicit index naming a used slot fails.
    if (children_[slot]) return -1;
    // The address goes in front of the caller's text as hexadecimal CAT and INCAT keys, the keys
    // ReadAddress reads: cat 0x12 with inCat 3 gives "CAT=12; INCAT=3; " and then propText.
    const std::string text = FormatText("%s=%x; %s=%x; %s", {"CAT", cat, "INCAT", inCat, propText});
    TBlockLinks links{classifier_, creator_, this, static_cast<std::int32_t>(slot)};
    TBlock* child = nullptr;
    try {
        // Runs while this block's guard is held, so the new child's Init runs under the parent's
        // lock.
        child = creator_->CreateByName(className, text, links);
    } catch (const TObjectLimitReached&) {
        // The first refusal since there was room is logged.
        if (classifier_ && classifier_->FirstRefusal())
            Log(kLogAlways, "Object limit reached (" + classifier_->HeldText() + "): " + std::string(className) +
                                " and later objects refused");
    } catch (...) {
    }
    if (!child) return -1;
    // The slot is set only after the child is fully made and filed.
    children_[slot] = child;
    NoteTreeChange();
    // Answers the child's address word, Cat in the low half and InCat in the high; every failure
    // answers -1.
    return static_cast<std::int32_t>(AddressWord(child->GetObjId()));
}

std::int32_t TBlock::ChildAct(std::int32_t index, std::int32_t code, void* data, std::int32_t* size) {
    TBlock* c = nullptr;
    {
        Guard g(this);
        if (index < 0 || static_cast<std::size_t>(index) >= children_.size()) {
            Log(kLogError, "No such child: " + IntText(index) + " for actcode=0x" +
                               Hex4(static_cast<std::uint16_t>(code)));
            return 0;
        }
        c = children_[static_cast<std::size_t>(index)];
        // Entered under the guard, so RemoveChild, which checks the slot under the same guard,
        // cannot free the child between lookup and entry.
        if (!c || !c->TryEnter()) return 0;
    }
    Entered pin{c};
    // Runs outside the guard, so a long action does not hold the parent's lock.
    return c->RunAct(code, data, size);
}

// ---- actions ----

std::int32_t TBlock::RunAct(std::int32_t code, void* data, std::int32_t* size) {
    if (code == actFree) {
        TBlock* p = Parent();
        if (!p) return 0;  // the root and parentless blocks are freed by their owner only
        std::int32_t index = inParent_;
        // actFree becomes actRemoveChild on the parent with this block's slot as a 4-byte record;
        // a missing size is replaced by a local 4.
        std::int32_t four = 4;
        if (size) *size = 4;
        return p->RunAct(actRemoveChild, &index, size ? size : &four);
    }
    if (!TryEnter()) return 0;
    Entered pin{this};
    return DoAction(code, data, size);
}

std::int32_t TBlock::DoAction(std::int32_t code, void* data, std::int32_t* size) {
    // The bytes the caller offers: 0 when data is null, whatever *size holds.
    const std::int32_t have = data ? SizeOf(size) : 0;
    switch (code) {
        case actTick:
            // A block with a worker is ticked by that worker, not by its parent's tick.
            if (!NeedsThread()) Tick();
            return 0;
        case actStartThread:
            StartThread();
            return 1;
        case actStopThread:
            StopThread();
            return 1;
        case actStart:
            StartThread();
            for (std::int32_t i = 0, n = ChildSlots(); i < n; ++i) ChildAct(i, actStart, data, size);
            return 1;
        case actCreateChild: {
            if (have < static_cast<std::int32_t>(sizeof(TChildCreateRec))) return 0;
            TChildCreateRec rec;
            std::memcpy(&rec, data, sizeof rec);
            // Both texts are length-prefixed: the first byte gives the count of characters that
            // follow.
            std::string name(reinterpret_cast<const char*>(rec.ClassName + 1), rec.ClassName[0]);
            std::string prop(reinterpret_cast<const char*>(rec.PropText + 1), rec.PropText[0]);
            return CreateChild(rec.Index, name, prop, rec.InCat, rec.Cat);
        }
        case actRemoveChild: {
            if (have < 4) return 0;
            std::int32_t index;
            std::memcpy(&index, data, 4);
            RemoveChild(index);
            return 1;
        }
        case actChildCount: {
            Guard g(this);
            return static_cast<std::int32_t>(std::count_if(children_.begin(), children_.end(),
                                                           [](TBlock* c) { return c != nullptr; }));
        }
        case actGetParams:
            return GetParams(data, size, false);
        case actSetParams: {
            // The record carries a pointer to a parameter list, read with memcpy, which makes no
            // demand on data's alignment.
            if (have < static_cast<std::int32_t>(sizeof(TParams*))) return 0;
            TParams* list;
            std::memcpy(&list, data, sizeof list);
            return SetParams(list);
        }
        case actGetParamsText:
            return GetParams(data, size, true);
        case actSetPendingParams: {
            if (have < static_cast<std::int32_t>(sizeof(TParams*))) return 0;
            TParams* list;
            std::memcpy(&list, data, sizeof list);
            SetPending(list);
            return 1;
        }
        case actDropPendingParams:
            DropPending();
            return 1;
        case actApplyPendingParams:
            ApplyPending();
            return 1;
        case actStoreStructure:
            return 0;
        case actSetParamsText: {
            // data holds the address of a cell that holds the address of a counted text (a
            // 32-bit length in the 4 bytes in front of its first character); a null cell or
            // null characters are the empty text.
            if (have < static_cast<std::int32_t>(sizeof(void*))) return 0;
            const char* const* cell;
            std::memcpy(&cell, data, sizeof cell);
            const char* chars = cell ? *cell : nullptr;
            std::int32_t len = 0;
            if (chars) std::memcpy(&len, chars - 4, 4);
            if (len < 0) return 0;
            return SetParamsText(std::string_view(chars ? chars : "", static_cast<std::size_t>(len)));
        }
        case actGetInfoTree: {
            if (have < static_cast<std::int32_t>(sizeof(TInfoCursor))) return 0;
            TInfoCursor cur;
            std::memcpy(&cur, data, sizeof cur);
            // A record needs room left for a whole TBlockInfo and an output address; otherwise
            // nothing is written.
            if (cur.Left < sizeof(TBlockInfo) || !cur.Output) return 0;
            TBlockInfo info{};
            GetInfo(info);
            info.Depth = cur.Depth;
            // Writes this block's record, moves the cursor on, and raises the depth before the
            // children add theirs, so each record carries its depth: starting at 0, the block
            // writes 0 and its children 1.
            std::memcpy(cur.Output, &info, sizeof info);
            cur.Output += sizeof info;
            cur.Left -= static_cast<std::uint32_t>(sizeof info);
            ++cur.Depth;
            std::memcpy(data, &cur, sizeof cur);
            for (std::int32_t i = 0, n = ChildSlots(); i < n; ++i) {
                // Reread each time, since the previous child moved the cursor on.
                std::memcpy(&cur, data, sizeof cur);
                if (cur.Left < sizeof(TBlockInfo)) break;
                ChildAct(i, actGetInfoTree, data, size);
            }
            std::memcpy(&cur, data, sizeof cur);
            // The depth is restored for the caller's next sibling.
            --cur.Depth;
            std::memcpy(data, &cur, sizeof cur);
            return 0;
        }
        case actGetAlias: {
            if (have > 0) {
                std::string alias = GetAlias();
                // Copies at most the room offered, with no terminating zero, and writes the count
                // copied back to *size.
                const std::size_t n = std::min(alias.size(), static_cast<std::size_t>(have));
                std::memcpy(data, alias.data(), n);
                *size = static_cast<std::int32_t>(n);
            }
            return 1;
        }
        case actGetIndex:
            return inParent_;
        case actGetStructure: {
            std::int32_t local = 0;
            std::int32_t* sz = size ? size : &local;
            std::string line;
            const std::string debug = GetDebugText();
            // Only blocks with debug text produce a line; others add nothing of their own but
            // still pass the call to their children.
            if (!debug.empty()) {
                const TObjId id = GetObjId();
                std::string parentPart;
                if (TBlock* p = Parent()) {
                    const TObjId pid = p->GetObjId();
                    parentPart = FormatText("%s=%04x; %s=%04x; ", {"ParentCat", pid.Cat, "ParentInCat", pid.InCat});
                }
                line = FormatText("%s=%04x; %s=%04x; %s%s=%04x; %s=%s;  %s\r\n",
                                  {"CAT", id.Cat, "INCAT", id.InCat, parentPart, "InParent", inParent_, "ClassName",
                                   ClassName(), debug});
            }
            const std::int32_t n = static_cast<std::int32_t>(line.size());
            if (data && n > 0 && n <= *sz) std::memcpy(data, line.data(), line.size());
            // The room left goes below 0 once a line is left out; it stops at the lowest i32
            // (then nothing more is copied, which is all a smaller room could mean).
            *sz = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{*sz} - n, INT32_MIN));
            // Each child's part starts after the bytes this block and earlier children reported,
            // and total counts them whether or not they were copied.
            std::int64_t total = n;
            for (std::int32_t i = 0, c = ChildSlots(); i < c; ++i)
                total += ChildAct(i, actGetStructure, data ? static_cast<std::uint8_t*>(data) + total : nullptr, sz);
            // Clamped so a very large tree cannot overflow the i32 answer.
            return static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
        }
        default:
            return 0;
    }
}

void TBlock::GetInfo(TBlockInfo& info) {
    // Zeroed first, so reserved and unused alias bytes go out as 0.
    std::memset(&info, 0, sizeof info);
    const TObjId id = GetObjId();
    info.Cat = id.Cat;
    info.InCat = id.InCat;
    info.Extra = static_cast<std::uint32_t>(id.Extra);
    info.State = 1;
    // Cut to 53 characters so the length byte and the text fit the 54-byte field.
    const std::string alias = GetAlias().substr(0, 53);
    info.Alias[0] = static_cast<std::uint8_t>(alias.size());
    std::memcpy(info.Alias + 1, alias.data(), alias.size());
}

// ---- parameters ----

void TBlock::ParamsChanged() {
    std::uint32_t bits = 0;
    {
        Guard g(this);
        TParam* p = params_ ? params_->Find(prmDebugMask) : nullptr;
        if (!p) return;
        // Read under the lock and applied after it; the debug mask is atomic and needs no lock.
        bits = p->GetBits();
    }
    SetDebugMask(bits);
}

void TBlock::RefreshParams() {
    Guard g(this);
    // Copies the live debug mask into its parameter, so a mask set through SetDebugMask shows in
    // the parameters.
    if (TParam* p = params_ ? params_->Find(prmDebugMask) : nullptr) p->SetBits(GetDebugMask());
}

std::int32_t TBlock::GetParams(void* data, std::int32_t* size, bool asText) {
    const std::int32_t have = data ? SizeOf(size) : 0;
    // Not refreshed while a pending list is shown, since that list is answered as it was set.
    if (!pending_) RefreshParams();
    Guard g(this);
    const TParams* source = pending_ ? pending_.get() : params_.get();
    if (!asText) {
        if (have < static_cast<std::int32_t>(sizeof(TParams*))) return 0;
        // The block keeps the copy (a host cannot free it): the one handed out before goes now.
        handedOut_ = source ? source->Clone() : nullptr;
        TParams* copy = handedOut_.get();
        std::memcpy(data, &copy, sizeof copy);
        *size = static_cast<std::int32_t>(sizeof copy);
        return 1;
    }
    if (!source) {
        if (size) *size = 0;
        return 1;
    }
    const TObjId id = GetObjId();
    // The text answer packs three fields, the address word, Extra and all parameters encoded, and
    // packs them once more as a whole.
    const std::string t = PackField(PackField(Hex8(AddressWord(id))) +
                                    PackField(Hex8(static_cast<std::uint32_t>(id.Extra))) +
                                    PackField(source->EncodeAll()));
    // When the text does not fit the room offered, answers 0, copies nothing and leaves *size
    // alone.
    if (static_cast<std::int64_t>(t.size()) > have) return 0;
    std::memcpy(data, t.data(), t.size());
    *size = static_cast<std::int32_t>(t.size());
    return 1;
}

std::int32_t TBlock::SetParams(const TParams* list) {
    // AcceptParams lets a class refuse a list before anything changes.
    if (!list || !AcceptParams(*list)) return 0;
    {
        Guard g(this);
        // An existing list is assigned in place under the lock; ParamsChanged then runs outside
        // it.
        if (!params_) params_ = list->Clone();
        else params_->AssignFrom(*list, false);
    }
    ParamsChanged();
    return 1;
}

std::int32_t TBlock::SetParamsText(std::string_view text) {
    TParams list;
    if (!list.DecodeAll(text, true)) return 0;  // a malformed text changes nothing
    return SetParams(&list);
}

void TBlock::SetPending(const TParams* list) {
    DropPending();
    if (!list) return;
    Guard g(this);
    pending_ = list->Clone();
}

void TBlock::DropPending() {
    Guard g(this);
    pending_.reset();
}

void TBlock::ApplyPending() {
    std::unique_ptr<TParams> p;
    {
        Guard g(this);
        // Cloned under the lock and applied outside it, since SetParams takes the guard itself and
        // then runs ParamsChanged.
        if (pending_) p = pending_->Clone();
    }
    if (p) SetParams(p.get());
    // Dropped even when nothing was pending or SetParams refused the list.
    DropPending();
}

std::string TBlock::GetAlias() {
    Guard g(this);
    TParam* p = params_ ? params_->Find(prmAlias) : nullptr;
    return p ? p->GetString() : std::string();
}

void TBlock::LoadParams(bool flag) {
    (void)flag;
    // Parameters are stored under the address word in hex, so a block at the same Cat and InCat
    // finds them again.
    params_->LoadFromStore(Hex8(AddressWord(GetObjId())));
}

void TBlock::SaveParams() {
    // Refreshed first so the saved debug mask is the live one.
    RefreshParams();
    params_->SaveToStore(Hex8(AddressWord(GetObjId())));
}

// True when b is ancestor itself or lies below it, walking parents up from b.
static bool Contained(const TBlock* b, const TBlock* ancestor) {
    for (const TBlock* x = b; x; x = x->Parent())
        if (x == ancestor) return true;
    return false;
}

}  // namespace qel::linehw
