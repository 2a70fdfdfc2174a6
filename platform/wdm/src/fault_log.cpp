// The fault log (what the kernel finds wrong in a driver; tests assert it empty) and the drivers'
// debug output (the last thousand lines).
#include "kernel.h"

namespace wdm::kernel {

void FaultLog::fault(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    if (faults_.size() < 1000) faults_.push_back(text);
}

std::vector<std::string> FaultLog::faults() {
    std::lock_guard<std::mutex> lk(m_);
    return faults_;
}

void FaultLog::clear() {
    std::lock_guard<std::mutex> lk(m_);
    faults_.clear();
}

void FaultLog::debug(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    if (debug_.size() >= 1000) debug_.erase(debug_.begin());
    debug_.push_back(text);
}

std::vector<std::string> FaultLog::debugMessages() {
    std::lock_guard<std::mutex> lk(m_);
    return debug_;
}

}  // namespace wdm::kernel
