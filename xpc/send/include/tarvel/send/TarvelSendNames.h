// Where a Send puts its movie and what it calls it: the folder "Tarvel Media" beside the After
// Effects project file, and "FCP Send " followed by the local date and time of the setup, which
// is also the name of the comp After Effects builds from it.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

// The folder of `project` (its last path component removed) with "Tarvel Media" appended, as
// path components join: "/a/b/film.aep" gives "/a/b/Tarvel Media", "/film.aep" gives
// "/Tarvel Media", a bare "film.aep" gives "Tarvel Media". Trailing slashes do not count as a
// component.
std::string TarvelSendFolderForProject(const std::string& project);

// "FCP Send yyyyMMdd-HHmmss" for `when` in the system's current time zone (the TZ variable is
// read afresh each time), with ASCII digits whatever the locale: four-digit year, hour 00 to 23.
std::string TarvelSendNameAt(std::time_t when);

// `folder` joined with `name` plus the extension "mov".
std::string TarvelSendPathFor(const std::string& folder, const std::string& name);

// The name a Send takes: `base` (a TarvelSendNameAt name), or when that is taken "base 2",
// "base 3", ... A name is taken when its movie is in `folder` already, when `comps` (the comps
// After Effects lists) holds it, or when a Send of this process claimed it before, so that two
// Sends in one second (one clip twice, two clips) get a movie and a comp each. Claimed for this
// process on return. Any thread.
std::string TarvelClaimSendName(const std::string& folder, const std::string& base,
                                const std::vector<std::string>& comps);

// `name` without the " 2", " 3", ... that TarvelClaimSendName adds.
std::string TarvelSendBaseName(const std::string& name);

// The failure of a Send whose instance stopped during its pass (its service ended, and the host
// made another instance in its place).
inline constexpr const char* kTarvelEffectStoppedText = "the effect stopped during the Send";

// The wall clock the setup names its movie by: the system's, unless a test has set a time.
std::time_t TarvelSendClockNow() noexcept;
// From now on TarvelSendClockNow answers `when`; absent: the system's clock again. For tests.
void TarvelSetSendClockForTesting(std::optional<std::time_t> when) noexcept;
