#include <algorithm>

#include "uBlock.h"

namespace qel::linehw {

namespace {
// Keeps a block entered (busy) for the length of a delivery.
struct Entered {
    TBlock* b;
    ~Entered() { b->Leave(); }
};
std::int32_t Room(const std::int32_t* size) { return size ? std::max(*size, 0) : 0; }
void* Advance(void* data, std::int32_t by) { return data ? static_cast<std::uint8_t*>(data) + by : nullptr; }
}  // namespace

TClassifier::~TClassifier() = default;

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
        if (objects_.size() <= id.Cat) {
            objects_.resize(static_cast<std::size_t>(id.Cat) + 1);
            freeHints_.resize(objects_.size(), 0);
            fullReported_.resize(objects_.size(), false);
        }
        auto& row = objects_[id.Cat];
        if (id.InCat == kAllInCat)
            id.InCat = static_cast<std::uint16_t>(std::min<std::size_t>(FirstFree(id.Cat), kAllInCat));
        // The last index of a full row (0xFFFF) stays the broadcast address and is never given.
        if (id.InCat == kAllInCat) {
            id.Cat = 0xFFFF;
        } else {
            if (row.size() <= id.InCat) row.resize(static_cast<std::size_t>(id.InCat) + 1, nullptr);
            if (row[id.InCat]) {
                id.Cat = 0xFFFF;
                id.InCat = 0xFFFF;
            } else {
                row[id.InCat] = obj;
            }
        }
        if (id.Cat == 0xFFFF) id.InCat = 0xFFFF;
    }
    obj->SetObjId(id);
}

void TClassifier::URgObj(TBlock* obj) {
    if (!obj) return;
    TObjId id = obj->GetObjId();
    {
        std::lock_guard<std::recursive_mutex> lk(lock_);
        if (id.Cat < objects_.size() && id.InCat < objects_[id.Cat].size() && objects_[id.Cat][id.InCat] == obj) {
            objects_[id.Cat][id.InCat] = nullptr;
            freeHints_[id.Cat] = std::min<std::size_t>(freeHints_[id.Cat], id.InCat);
            fullReported_[id.Cat] = false;
            id.InCat = 0xFFFF;
        } else {
            return;
        }
    }
    obj->SetObjId(id);
}

std::int32_t TClassifier::Deliver(std::uint16_t cat, std::uint16_t inCat, std::int32_t extra, bool checkExtra,
                                  std::int32_t code, void* data, std::int32_t* size, std::int32_t& result) {
    if (inCat == kAllInCat) {
        const std::int32_t room = Room(size);
        std::int32_t consumed = 0;
        // The slots that exist when the broadcast begins: objects it makes are not reached by it.
        std::size_t slots;
        {
            std::lock_guard<std::recursive_mutex> lk(lock_);
            slots = cat < objects_.size() ? objects_[cat].size() : 0;
        }
        for (std::size_t i = 0; i < slots; ++i) {
            TBlock* obj = nullptr;
            {
                std::lock_guard<std::recursive_mutex> lk(lock_);
                if (cat >= objects_.size() || i >= objects_[cat].size()) break;
                obj = objects_[cat][i];
                if (!obj || !obj->TryEnter()) continue;
            }
            Entered pin{obj};
            std::int32_t left = room - consumed;
            obj->RunAct(code, Advance(data, consumed), &left);
            // What an object reports is clamped to the room it was given.
            consumed += std::clamp(left, 0, room - consumed);
        }
        if (size) *size = consumed;
        return 0;
    }
    TBlock* obj = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lk(lock_);
        if (cat >= objects_.size() || inCat >= objects_[cat].size()) return -1;
        obj = objects_[cat][inCat];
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
    std::size_t rows;
    {
        std::lock_guard<std::recursive_mutex> lk(lock_);
        rows = objects_.size();
    }
    if (addr.Cat == catAll) {
        const std::int32_t room = Room(size);
        std::int32_t consumed = 0;
        std::int32_t answer = -1;
        for (std::size_t c = 0; c < rows; ++c) {
            std::int32_t left = room - consumed;
            std::int32_t r = 0;
            if (Deliver(static_cast<std::uint16_t>(c), addr.InCat, addr.Extra, checkExtra, code,
                        Advance(data, consumed), &left, r) == 0) {
                answer = 0;
                if (addr.InCat != kAllInCat) result = r;
                consumed += std::clamp(left, 0, room - consumed);
            }
        }
        if (size) *size = consumed;
        return answer;
    }
    if (addr.Cat >= rows) return -1;
    return Deliver(addr.Cat, addr.InCat, addr.Extra, checkExtra, code, data, size, result);
}

void TClassifier::GetNext(TObjId& addr) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (addr.Cat >= objects_.size() || objects_[addr.Cat].empty()) return;
    const auto& row = objects_[addr.Cat];
    for (std::size_t i = static_cast<std::size_t>(addr.InCat) + 1; i < row.size(); ++i)
        if (row[i]) {
            addr.InCat = static_cast<std::uint16_t>(i);
            return;
        }
    addr.InCat = 0;
}

void TClassifier::AddCatClass(std::uint16_t cat, std::string_view className) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (classLists_.size() <= cat) classLists_.resize(static_cast<std::size_t>(cat) + 1);
    std::string& list = classLists_[cat];
    std::string item = UpperText(className);
    item.push_back(';');
    std::string needle(1, ';');
    needle.append(item);
    if (list.empty()) list.assign(1, ';');
    if (list.find(needle) != std::string::npos) return;
    if (list.size() + item.size() > 255) return;
    list += item;
}

std::string TClassifier::CatClasses(std::uint16_t cat) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    return cat < classLists_.size() ? classLists_[cat] : std::string();
}

TBlock* TClassifier::Find(std::uint16_t cat, std::uint16_t inCat) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (cat >= objects_.size() || inCat >= objects_[cat].size()) return nullptr;
    return objects_[cat][inCat];
}

std::size_t TClassifier::FirstFree(std::uint16_t cat) {
    const auto& row = objects_[cat];
    std::size_t& hint = freeHints_[cat];
    while (hint < row.size() && row[hint]) ++hint;
    return hint;
}

bool TClassifier::CategoryFull(std::uint16_t cat, bool* firstTime) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    const bool full = cat < objects_.size() && FirstFree(cat) >= kAllInCat;
    if (firstTime) {
        *firstTime = full && !fullReported_[cat];
        if (full) fullReported_[cat] = true;
    }
    return full;
}

void TClassifier::FreeAll() {
    for (;;) {
        TBlock* obj = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lk(lock_);
            for (auto& row : objects_) {
                for (std::size_t i = row.size(); i-- > 0;)
                    if (row[i]) {
                        obj = row[i];
                        break;
                    }
                if (obj) break;
            }
        }
        if (!obj) return;
        URgObj(obj);
        if (!obj->Parent()) TBlock::Release(obj);  // a child is freed by its parent
    }
}

std::int32_t TObjectCreator::RegisterClass(const TBlockClass& cls) {
    if (cls.name.empty() || !cls.make) return -1;
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (const auto& c : classes_)
        if (CompareTextNoCase(c.name, cls.name) == 0) return 0;
    classes_.push_back(cls);
    return 0;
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
    return make ? make(propText, links) : nullptr;
}

}  // namespace qel::linehw
