// A link server on a temporary project and socket, and raw requests to it.
#pragma once

#include <tarvel/aeside/LinkFraming.h>
#include <tarvel/aeside/LinkServer.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/TempProject.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace aeside::test {

using Tarvel::Testing::TempDir;

// How long a raw exchange waits for each piece of a reply: only a fault waits that long.
inline constexpr int kReceiveTimeoutSeconds =
    static_cast<int>(std::chrono::seconds(Tarvel::Testing::kFaultDeadline).count());

// Names in /dev/shm that begin with `prefix` (without its leading "/").
std::vector<std::string> shmNamesWithPrefix(const std::string& prefix);

class ServerTest : public ::testing::Test {
 protected:
  // Small comps keep every test fast: "Main" 64x36 at 24 fps for 2 s, "Other" 32x16 at 30 fps
  // for 1 s, both test patterns.
  static std::string smallProject();

  void SetUp() override;
  void TearDown() override;

  // Starts (or restarts) the server on `json` (smallProject() when empty) with `options`
  // filled in with the socket and project.
  void startServer(std::string_view json = {}, ServerOptions options = {});

  // One exchange with exact header and payload.
  framing::RawReply exchange(const LinkRequestHeader& header, std::string_view payload,
                             uint64_t maxPayload = uint64_t{1} << 31);
  // Request builders.
  framing::RawReply revision(std::string_view comp, std::string_view project = {});
  framing::RawReply frame(std::string_view comp, int64_t timeValue, int32_t timeScale,
                          std::string_view project = {});
  framing::RawReply compList();

  // The pixels of a frame reply, whether they came inline or through shared memory (whose
  // name is then removed, as the client does).
  std::optional<std::string> pixelsOf(const framing::RawReply& reply);

  std::unique_ptr<TempProject> project_;
  std::unique_ptr<TempDir> socketDir_;
  std::string socketPath_;
  std::unique_ptr<LinkServer> server_;
};

}  // namespace aeside::test
