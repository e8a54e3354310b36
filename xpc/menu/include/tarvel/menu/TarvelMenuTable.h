// The process's table of comp-menu entry lists, shared by every instance: each list of popup
// entries an instance hands to the host is filed under a fresh menu key, which the clip carries
// in parameter 1, so a pick can be resolved against the entries the clip was showing, whichever
// instance built them. Entries are never removed; once the keys have wrapped around, a new list
// replaces the one filed under the same key. The table lives until the process ends.
//
// Threads: any. Both variables are guarded by the shared process lock (TarvelProcessLock.h);
// the two functions below take it for exactly their own read or write, never across anything
// else.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

using TarvelMenuEntries = std::shared_ptr<const std::vector<std::string>>;
using TarvelMenuMap = std::map<int64_t, TarvelMenuEntries>;

// Null until the first list is filed; made then and never freed (instances of any thread may
// resolve picks against it up to the process's end).
extern TarvelMenuMap* gTarvelMenus;
// The key the next filing uses; read only once the table exists.
extern int64_t gTarvelMenuNext;

// Files an immutable copy of `entries` under a new key and returns the key. The first key of a
// process is drawn uniformly from 1001 to 91000; each later one is the previous plus 1, and
// 1001 follows 99999. Key and filing happen in one hold of the lock, so two instances filing at
// once get different keys.
int64_t TarvelFileMenu(const std::vector<std::string>& entries);

// The list filed under `key`; null when the table does not exist or holds no such key.
TarvelMenuEntries TarvelFiledMenu(int64_t key);

// Marks the list filed under `key` as used: one of its entries has acted (a comp was chosen, a
// Send started, a failure dismissed). True for the first use of a filing, false once it was
// used. The clip then gets a new key; the used one comes back only when a host restores the
// parameters as they were before the pick (an undo), and a pick resolved against it would carry
// the command out a second time, so it is refused. A refiling under the key (after the keys
// wrapped around) is a new list, unused.
bool TarvelUseMenuKey(int64_t key);
// Whether an entry of the list filed under `key` has acted.
bool TarvelMenuKeyUsed(int64_t key);
