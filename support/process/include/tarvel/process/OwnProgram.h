// Where this program lives, for the programs built beside it (the host finds its service,
// tarvel-host the After Effects stand-in, benchmarks tarvel-host). No state; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace Tarvel {

// The folder of this process's executable; empty when /proc cannot tell.
std::filesystem::path ownProgramFolder();

// `name` in that folder; `name` itself (found on PATH) when the folder is unknown.
std::string programBesideThisOne(const std::string& name);

}  // namespace Tarvel
