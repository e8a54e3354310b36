/*
 * Builds the popup's entries in a fixed order, with the linked comp or the choose prompt first,
 * because parameterChanged treats index 0 as no command.
 */
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/menu/TarvelMenuEntries.h>

std::vector<std::string> TarvelMenuEntriesFor(const std::optional<std::string>& current,
                                              const std::optional<std::vector<std::string>>& comps,
                                              const std::optional<std::string>& sendStatus) {
  std::vector<std::string> entries;
  entries.push_back(current && !current->empty() ? *current : kTarvelChooseCompEntry);
  if (comps) {
    for (const std::string& name : *comps) {
      // An absent current comp equals no name, not even the empty one.
      if (!current || name != *current) entries.push_back(name);
    }
  }
  if (sendStatus && !sendStatus->empty()) {
    entries.push_back(std::string(kTarvelSendFailedPrefix) + *sendStatus);
  }
  // Always last: current "A" with comps "A", "B" and no status gives "A", "B", then this entry.
  entries.emplace_back(kTarvelSendEntry);
  return entries;
}
