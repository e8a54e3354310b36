// What the request handlers work on: the open project and its comps, the cached frames, the
// shared-memory names, and the create-comp operations seen. One per server, shared by its
// workers.
// Threads: the catalog, the cache, the frame source and the names guard themselves; the two
// groups below are guarded by their own locks; the rest is fixed at construction or atomic.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/aeside/ShmOwner.h>
#include "CompCatalog.h"
#include "FrameCache.h"
#include "FrameSource.h"
#include "SharedFrames.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace aeside {

struct ServerState {
  explicit ServerState(ServerOptions given);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  void log(const std::string& line) const;

  const ServerOptions options;
  const std::string projectPath;  // absolute; empty when no project is open
  const uint64_t session;         // new at every start
  std::atomic<ShmPolicy> policy;

  const ShmOwner owner;
  const uint64_t serial;  // this server's number within its process
  SharedNames names;
  FrameCache cache;
  FrameSource source;
  CompCatalog catalog;
  std::atomic<uint64_t> renders{0};

  std::mutex paddedMutex;  // guards padded, paddedSource
  std::shared_ptr<const std::string> padded;
  std::string paddedSource;

  std::mutex createMutex;                         // one create-comp at a time; guards operations
  std::map<std::string, std::string> operations;  // operation ID -> the record it came with
};

}  // namespace aeside
