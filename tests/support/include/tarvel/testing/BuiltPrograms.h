// Where a test finds the project's programs and its output folder: the build's bin folder,
// which ctest names in TARVEL_BIN_DIR and which is also where every test program is built, so a
// test program run by hand from anywhere finds them beside itself.
#pragma once

#include <filesystem>
#include <string>

namespace Tarvel::Testing {

// The bin folder: TARVEL_BIN_DIR when set, else the folder of this test program.
std::filesystem::path builtProgramsFolder();

// `program` in that folder.
std::string builtProgram(const std::string& program);

}  // namespace Tarvel::Testing
