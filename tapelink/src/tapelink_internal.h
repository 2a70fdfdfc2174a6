// What the library's own tests reach beyond the exports.
#pragma once
#include <cstddef>
#include <functional>

namespace qel::tapelink {

// Every allocation of _PrepareRecBufs goes through this (zeroed memory, null when short);
// an empty function restores calloc.
void SetAllocatorForTests(std::function<void*(std::size_t count, std::size_t size)> alloc);
// The state the library has when loaded: recordings stopped, nothing listed, demo mode off.
void ResetForTests();

}  // namespace qel::tapelink
