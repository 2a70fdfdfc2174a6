/*
 * Files objects at (category, index) addresses and delivers actions either to one object or as
 * broadcasts across a row or across all categories. The address table, limits, reservations and
 * class lists share one recursive lock. Delivery looks up and pins an object under that lock, then
 * runs the action outside it, so an action may itself register, unregister or deliver. Object and
 * card counts are checked in Admit against limits and against per-thread Reservations that set
 * aside room in advance. The class registry maps names, compared without case, to factories that
 * CreateByName calls outside the lock.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "uBlock.h"

namespace qel::linehw {

namespace {
// Keeps a block entered (busy) for the length of a delivery.
struct Entered {
    // Made only after a successful TryEnter, so each Leave matches one entry.
    TBlock* b;
    ~Entered() { b->Leave(); }
};
// A null or negative size gives no room.
std::int32_t Room(const std::int32_t* size) { return size ? std::max(*size, 0) : 0; }
// Null data stays null, so an offset is never applied to a missing buffer.
void* Advance(void* data, std::int32_t by) { return data ? static_cast<std::uint8_t*>(data) + by : nullptr; }
}  // namespace

TClassifier::~TClassifier() = default;

// Takes no lock; every caller already holds lock_.
TClassifier::Row* TClassifier::RowOf(std::uint16_t cat) {
    const auto it = rows_.find(cat);
    return it == rows_.end() ? nullptr : &it->second;
}

TBlock* TClassifier::FiledAt(std::uint16_t cat, std::uint16_t inCat) {
    const Row* row = RowOf(cat);
    if (!row) return nullptr;
    const auto it = row->slots.find(inCat);
    return it == row->slots.end() ? nullptr : it->second;
}

void TClassifier::RegObj(TBlock* obj) {
    if (!obj) return;
    TObjId id = obj->GetObjId();
    // The broadcast category holds no object: one that names it is unreachable, filed nowhere.
    if (id.Cat == catAll) {
        obj->SetObjId(MakeObjId(catAll, kAllInCat, id.Extra));
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lk(lock_);
        // The row is created even if filing fails below, and rowCount_ grows with it, so the
        // category then counts as existing for RunAct.
        Row& row = rows_[id.Cat];
        rowCount_ = std::max<std::uint32_t>(rowCount_, static_cast<std::uint32_t>(id.Cat) + 1);
        if (id.InCat == kAllInCat)
            id.InCat = static_cast<std::uint16_t>(std::min<std::size_t>(FirstFree(id.Cat), kAllInCat));
        // The last index of a full row (0xFFFF) stays the broadcast address and is never given.
        if (id.InCat == kAllInCat) {
            id.Cat = 0xFFFF;
        } else if (!row.slots.emplace(id.InCat, obj).second) {
            id.Cat = 0xFFFF;  // the address is taken
        } else {
            // length is one past the highest index ever filed; it never shrinks, even after
            // URgObj.
            row.length = std::max<std::uint32_t>(row.length, static_cast<std::uint32_t>(id.InCat) + 1);
        }
        // Any failure leaves the object at 0xFFFF:0xFFFF, which is never filed.
        if (id.Cat == 0xFFFF) id.InCat = 0xFFFF;
    }
    obj->SetObjId(id);
}

void TClassifier::URgObj(TBlock* obj) {
    if (!obj) return;
    TObjId id = obj->GetObjId();
    {
        std::lock_guard<std::recursive_mutex> lk(lock_);
        // Only removes the object that is actually filed at its own address; otherwise its id is
        // left as it is.
        if (FiledAt(id.Cat, id.InCat) != obj) return;
        Row* row = RowOf(id.Cat);
        row->slots.erase(id.InCat);
        // Moves the search hint down so FirstFree finds the freed index again, and allows a later
        // full row to be reported once more.
        row->freeHint = std::min<std::uint32_t>(row->freeHint, id.InCat);
        row->fullReported = false;
        id.InCat = 0xFFFF;
    }
    obj->SetObjId(id);
}

// Returns -1 when the addressed object is missing or its Extra does not match, and 0 once
// delivered; result is written only for a single object. In a broadcast each object writes at data
// + consumed within the room left. With room 100, one object reporting 30 and the next reporting
// 90, the second is clamped to 70 and size becomes 100.
std::int32_t TClassifier::Deliver(std::uint16_t cat, std::uint16_t inCat, std::int32_t extra, bool checkExtra,
                                  std::int32_t code, void* data, std::int32_t* size, std::int32_t& result) {
    if (inCat == kAllInCat) {
        const std::int32_t room = Room(size);
        std::int32_t consumed = 0;
        // The indexes the row spans when the broadcast begins: objects it makes past them are
        // not reached by it.
        std::uint32_t end;
        {
            std::lock_guard<std::recursive_mutex> lk(lock_);
            const Row* row = RowOf(cat);
            end = row ? row->length : 0;
        }
        for (std::uint32_t i = 0; i < end; ++i) {
            TBlock* obj = nullptr;
            {
                std::lock_guard<std::recursive_mutex> lk(lock_);
                const Row* row = RowOf(cat);
                if (!row) break;
                // The lock is dropped between objects; lower_bound skips gaps and any objects
                // removed meanwhile, and setting i to the found index makes the next search start
                // just after it.
                const auto it = row->slots.lower_bound(static_cast<std::uint16_t>(i));
                if (it == row->slots.end() || it->first >= end) break;
                i = it->first;
                obj = it->second;
                // An object that cannot be entered is skipped without consuming any room.
                if (!obj->TryEnter()) continue;
            }
            Entered pin{obj};
            std::int32_t left = room - consumed;
            obj->RunAct(code, Advance(data, consumed), &left);
            // What an object reports is clamped to the room it was given.
            consumed += std::clamp(left, 0, room - consumed);
        }
        if (size) *size = consumed;
        // A broadcast reports delivery even when no object in the row was reached.
        return 0;
    }
    TBlock* obj = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lk(lock_);
        obj = FiledAt(cat, inCat);
        if (!obj) return -1;
        if (checkExtra && obj->GetObjId().Extra != extra) return -1;
        if (!obj->TryEnter()) return 0;  // being destroyed: delivered, result 0
    }
    Entered pin{obj};
    result = obj->RunAct(code, data, size);
    return 0;
}

std::int32_t TClassifier::RunAct(TObjId addr, std::int32_t code, void* data, std::int32_t* size,
                                 std::int32_t& result, bool checkExtra) {
    result = 0;
    if (addr.Cat == catAll) {
        // Every category that holds or held an object, in order (the others would add nothing).
        std::vector<std::uint16_t> cats;
        {
            std::lock_guard<std::recursive_mutex> lk(lock_);
            cats.reserve(rows_.size());
            for (const auto& [cat, row] : rows_) cats.push_back(cat);
        }
        const std::int32_t room = Room(size);
        std::int32_t consumed = 0;
        std::int32_t answer = -1;
        for (std::uint16_t c : cats) {
            std::int32_t left = room - consumed;
            std::int32_t r = 0;
            // A category counts as answering whenever Deliver returns 0; for a single index the
            // result of the last category that answered is kept.
            if (Deliver(c, addr.InCat, addr.Extra, checkExtra, code, Advance(data, consumed), &left, r) == 0) {
                answer = 0;
                if (addr.InCat != kAllInCat) result = r;
                consumed += std::clamp(left, 0, room - consumed);
            }
        }
        if (size) *size = consumed;
        return answer;
    }
    {
        // A category exists up to the highest one ever filed, also where nothing was filed.
        std::lock_guard<std::recursive_mutex> lk(lock_);
        // For a category below rowCount_ with no row, a broadcast still returns 0 and a single
        // address returns -1 in Deliver.
        if (addr.Cat >= rowCount_) return -1;
    }
    return Deliver(addr.Cat, addr.InCat, addr.Extra, checkExtra, code, data, size, result);
}

void TClassifier::GetNext(TObjId& addr) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    const Row* row = RowOf(addr.Cat);
    if (!row || row->length == 0) return;
    // Gives the next filed index after addr.InCat, or 0 past the last one even if 0 is not filed.
    // With 0, 2 and 5 filed, 2 gives 5 and 5 gives 0.
    const auto it = row->slots.upper_bound(addr.InCat);
    addr.InCat = it == row->slots.end() ? 0 : it->first;
}

void TClassifier::AddCatClass(std::uint16_t cat, std::string_view className) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // Entries are upper-cased names, each closed by ';', after a leading ';': adding "Foo" and
    // then "bar" gives ";FOO;BAR;".
    if (classLists_.size() <= cat) classLists_.resize(static_cast<std::size_t>(cat) + 1);
    std::string& list = classLists_[cat];
    std::string item = UpperText(className);
    item.push_back(';');
    std::string needle(1, ';');
    needle.append(item);
    if (list.empty()) list.assign(1, ';');
    // Searching for ";NAME;" matches whole entries only, so a name already listed is not added
    // twice.
    if (list.find(needle) != std::string::npos) return;
    // A name that would take the list past 255 characters is dropped without error.
    if (list.size() + item.size() > 255) return;
    list += item;
}

std::string TClassifier::CatClasses(std::uint16_t cat) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // A category that never had a class gives an empty string.
    return cat < classLists_.size() ? classLists_[cat] : std::string();
}

TBlock* TClassifier::Find(std::uint16_t cat, std::uint16_t inCat) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    return FiledAt(cat, inCat);
}

// The caller holds lock_. The hint only walks upward over consecutive filed indexes and is kept
// for the next call: with hint 0 and 0, 1, 2, 4 filed it becomes 3. It can reach 0x10000 when
// every index is filed.
std::size_t TClassifier::FirstFree(std::uint16_t cat) {
    Row* row = RowOf(cat);
    if (!row) return 0;
    // The filed indexes from the hint upwards, in order: the first gap is the first free index.
    auto it = row->slots.lower_bound(static_cast<std::uint16_t>(std::min<std::uint32_t>(row->freeHint, 0xFFFF)));
    while (row->freeHint <= 0xFFFF && it != row->slots.end() && it->first == row->freeHint) {
        ++row->freeHint;
        ++it;
    }
    return row->freeHint;
}

bool TClassifier::CategoryFull(std::uint16_t cat, bool* firstTime) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    Row* row = RowOf(cat);
    const bool full = row && FirstFree(cat) >= kAllInCat;
    // firstTime is true only on the first check that finds the row full, until URgObj frees an
    // index; a missing row is never full.
    if (firstTime) {
        *firstTime = full && !row->fullReported;
        if (full) row->fullReported = true;
    }
    return full;
}

void TClassifier::FreeAll() {
    for (;;) {
        TBlock* obj = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lk(lock_);
            for (auto& [cat, row] : rows_)
                if (!row.slots.empty()) {
                    // Picks the highest-indexed object of the lowest category that still holds
                    // one; the lock is released before it is unregistered and freed.
                    obj = row.slots.rbegin()->second;
                    break;
                }
        }
        if (!obj) return;
        URgObj(obj);
        // The loop ends once the lookup finds no row holding an object.
        if (!obj->Parent()) TBlock::Release(obj);  // a child is freed by its parent
    }
}

// ---- limits ----

namespace {
// The reservation the calling thread makes its objects from (the innermost, when several).
thread_local TClassifier::Reservation* t_reservation = nullptr;
}  // namespace

void TClassifier::SetLimits(std::int64_t objects, std::int64_t cards) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // Requested limits are capped at kMaxObjects and kMaxCards; objects already held stay held
    // even above a lowered limit.
    maxObjects_ = std::min(objects, kMaxObjects);
    maxCards_ = std::min(cards, kMaxCards);
}

TClassifier::Reservation::Reservation(TClassifier& c, std::int64_t objects, std::int64_t cards)
    : c_(c), objects_(objects), cards_(cards) {
    std::lock_guard<std::recursive_mutex> lk(c_.lock_);
    // All or nothing: with a limit of 10, 7 held and 0 reserved, asking for 4 is refused, and a
    // refused reservation changes nothing and is not made current.
    if (c_.objects_ + c_.reservedObjects_ + objects > c_.maxObjects_ ||
        c_.cards_ + c_.reservedCards_ + cards > c_.maxCards_)
        return;
    c_.reservedObjects_ += objects;
    c_.reservedCards_ += cards;
    granted_ = true;
    // Reservations nest per thread; the newest becomes current and remembers the one it hides.
    outer_ = t_reservation;
    t_reservation = this;
}

TClassifier::Reservation::~Reservation() {
    if (!granted_) return;
    std::lock_guard<std::recursive_mutex> lk(c_.lock_);
    // Whatever was not used is handed back. The thread's current reservation is restored, which
    // needs reservations to end in the reverse order they began.
    c_.reservedObjects_ -= objects_;
    c_.reservedCards_ -= cards_;
    t_reservation = outer_;
}

bool TClassifier::Admit(bool card) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    Reservation* r = t_reservation;
    // Uses the thread's current reservation if it belongs to this classifier and still covers the
    // object (and the card). Otherwise room must be free outside all reservations: with a limit of
    // 10, 6 held and 4 reserved, this is refused.
    if (r && &r->c_ == this && r->objects_ > 0 && (!card || r->cards_ > 0)) {
        --r->objects_;
        --reservedObjects_;
        if (card) {
            --r->cards_;
            --reservedCards_;
        }
    } else if (objects_ + reservedObjects_ >= maxObjects_ || (card && cards_ + reservedCards_ >= maxCards_)) {
        return false;
    }
    ++objects_;
    if (card) ++cards_;
    return true;
}

void TClassifier::Discharge(bool card) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    --objects_;
    if (card) --cards_;
    // Freed room means the next refusal is reported again.
    refusalReported_ = false;
}

bool TClassifier::FirstRefusal() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // True only for the first refusal since the last Discharge.
    const bool first = !refusalReported_;
    refusalReported_ = true;
    return first;
}

std::string TClassifier::HeldText() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    return Int64Text(objects_) + " object(s), " + Int64Text(cards_) + " card(s) of at most " +
           Int64Text(maxObjects_) + " and " + Int64Text(maxCards_);
}

// ---- class registry ----

std::int32_t TObjectCreator::RegisterClass(const TBlockClass& cls) {
    // A class with no name or no factory gives -1. A name already known, ignoring case, gives 0
    // and keeps the first registration.
    if (cls.name.empty() || !cls.make) return -1;
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (const auto& c : classes_)
        if (CompareTextNoCase(c.name, cls.name) == 0) return 0;
    classes_.push_back(cls);
    return 0;
}

bool TObjectCreator::Knows(std::string_view name, bool* card) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (const auto& c : classes_)
        if (CompareTextNoCase(c.name, name) == 0) {
            // card is written only when the name is found.
            if (card) *card = c.card;
            return true;
        }
    return false;
}

TBlock* TObjectCreator::CreateByName(std::string_view name, const std::string& propText, const TBlockLinks& links) {
    TBlockFactory make = nullptr;
    {
        // The list is looked up under the lock; the object is made outside it, so that making
        // an object (which takes its own lock) and making its children (under that lock) never
        // take the two locks in opposite orders.
        std::lock_guard<std::recursive_mutex> lk(lock_);
        for (const auto& c : classes_)
            if (CompareTextNoCase(c.name, name) == 0) {
                make = c.make;
                break;
            }
    }
    // An unknown name gives null without calling any factory.
    return make ? make(propText, links) : nullptr;
}

}  // namespace qel::linehw
