// An effect instance that lives in another process, as the host sees it: when that process
// ends, the instance is lost, and the host can make it again (as when its document is
// reopened: the clip's parameters are the host's and stay as they were).
#pragma once

#include <string>

namespace TarvelHost {

class RecoverableEffect {
 public:
  virtual ~RecoverableEffect() = default;
  // The process the instance lived in has ended since it was made.
  virtual bool instanceLost() const = 0;
  // Makes the instance again in a running service (starting one when none runs and one may
  // start); false with the reason when it cannot be made now, and `noService` set when no
  // service runs (it did not start, or stays down), so that no instance can be made now.
  virtual bool recreateInstance(std::string* reason, bool* noService) = 0;
};

}  // namespace TarvelHost
