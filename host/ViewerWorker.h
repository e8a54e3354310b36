// The viewer's thread (HostViewer.h): clips to look at come in from any thread; the thread
// asks each for its render state at the playhead and renders the frame when it changed.
//
// Threads: look and lookAtAll from any thread (they take mutex_ briefly); everything else on
// the viewer's own thread. mutex_ guards pending_, all_, busy_ and stopping_; shown_ is the
// thread's own. Destruction lets a render in progress finish (and be reported), then joins.
#pragma once

#include <tarvel/host/HostModel.h>
#include <tarvel/host/HostViewer.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace TarvelHost {

class ViewerWorker {
 public:
  ViewerWorker(HostModel& host, HostModel::Core& core, ViewerOptions options);
  ~ViewerWorker();
  ViewerWorker(const ViewerWorker&) = delete;
  ViewerWorker& operator=(const ViewerWorker&) = delete;

  void look(ClipID clip);
  void lookAtAll();
  // Waits until nothing is left to look at and no render runs.
  void waitUntilIdle();

 private:
  struct Shown {
    CMTime time = kCMTimeInvalid;
    std::vector<std::uint8_t> state;
  };

  void run();
  void show(ClipID clip);
  bool stopping();

  HostModel& host_;
  HostModel::Core& core_;
  const ViewerOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool busy_ = false;
  std::set<ClipID> pending_;
  bool all_ = false;
  bool stopping_ = false;
  std::map<ClipID, Shown> shown_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace TarvelHost
