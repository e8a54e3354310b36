#include <tarvel/effect/TarvelProcessLock.h>
#include <tarvel/menu/TarvelMenuKey.h>
#include <tarvel/menu/TarvelMenuTable.h>

#include <mutex>
#include <random>
#include <set>

TarvelMenuMap* gTarvelMenus = nullptr;
int64_t gTarvelMenuNext = 0;

namespace {

// The keys whose entries have acted; guarded by the shared process lock with the table.
std::set<int64_t>& usedMenuKeys() {
  static auto* used = new std::set<int64_t>;  // never destroyed, as the table is not
  return *used;
}

// A key from 1001 to 91000: the first of the process, so that a document saved by an earlier
// run is unlikely to carry a key that this run files for other entries.
int64_t firstMenuKey() {
  std::random_device seed;
  std::mt19937_64 draw(seed());
  return std::uniform_int_distribution<int64_t>(0, 89999)(draw) + kTarvelFirstMenuKey;
}

}  // namespace

int64_t TarvelFileMenu(const std::vector<std::string>& entries) {
  // The copy is made before the lock is taken; only the key and the map change under it.
  auto filed = std::make_shared<const std::vector<std::string>>(entries);
  std::lock_guard lock(TarvelSharedProcessLock());
  int64_t key = gTarvelMenuNext;
  if (gTarvelMenus == nullptr) {
    key = firstMenuKey();
    gTarvelMenus = new TarvelMenuMap;
  }
  gTarvelMenuNext = key >= kTarvelLastMenuKey ? kTarvelFirstMenuKey : key + 1;
  (*gTarvelMenus)[key] = std::move(filed);
  usedMenuKeys().erase(key);
  return key;
}

TarvelMenuEntries TarvelFiledMenu(int64_t key) {
  std::lock_guard lock(TarvelSharedProcessLock());
  if (gTarvelMenus == nullptr) return nullptr;
  const auto it = gTarvelMenus->find(key);
  return it != gTarvelMenus->end() ? it->second : nullptr;
}

bool TarvelUseMenuKey(int64_t key) {
  std::lock_guard lock(TarvelSharedProcessLock());
  return usedMenuKeys().insert(key).second;
}

bool TarvelMenuKeyUsed(int64_t key) {
  std::lock_guard lock(TarvelSharedProcessLock());
  return usedMenuKeys().count(key) != 0;
}
