// What the library stores for itself (the channel total, the playback volume, the debug switch)
// is stored without holding up the host's call. A store is tried for a short moment; when another
// process holds the registry's write lock meanwhile, it is handed to a worker thread that tries
// again until it is stored (a later store of the same thing replaces one still waiting), and a
// line on stderr says so. A store that cannot be written at all (a damaged or read-only registry,
// a record no longer there, a full disk) is given up at once with a line that says why: the file
// and the reason of the call that failed. A later store is tried afresh.
#pragma once
#include <functional>
#include <string>

namespace qel::sound {

// How long a store waits for another process's write lock before the worker takes it over, and
// how long each of the worker's tries waits.
inline constexpr int kStoreTryMs = 100;
inline constexpr int kStoreRetryMs = 250;

// Stores by running write (true when it stored what it had to). what names the thing stored, for
// the log, and identifies it: a store of the same thing still waiting is replaced.
void StoreSoon(const std::string& what, std::function<bool()> write);

// Waits until nothing waits to be stored, at most timeoutMs; true when nothing waits.
bool StoreIdle(int timeoutMs);

}  // namespace qel::sound
