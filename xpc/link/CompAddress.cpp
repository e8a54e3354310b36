// The comp address that frame and revision requests carry, and the project-path rule.
#include <tarvel/link/TarvelFrameClient.h>

namespace Tarvel {

std::string sourceAddress(std::string_view comp, std::string_view project) {
  std::string address(comp);
  if (!project.empty()) {
    address.push_back('\0');
    address.append(project);
  }
  return address;
}

bool validProjectPath(std::string_view project) {
  return project.empty() || (project.front() == '/' && project.size() <= kLinkMaxProjectPath &&
                             project.find('\0') == std::string_view::npos);
}

}  // namespace Tarvel
