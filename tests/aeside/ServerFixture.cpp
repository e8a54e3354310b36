/*
 * Runs a link server on a temporary socket and project, and sends it raw requests. The request
 * helpers build a header and a comp address and pass them through one exchange, which checks that
 * a reply came and that its magic matches. Pixels are then taken from the reply itself or from the
 * shared memory object it names. A test has to start the server before it sends a request.
 */
#include "ServerFixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace aeside::test {

std::vector<std::string> shmNamesWithPrefix(const std::string& prefix) {
  // Directory entries carry no slash, so "/tarvel." is searched as "tarvel.". The prefix must not
  // be empty, as its first character is read.
  const std::string bare = prefix.substr(prefix.front() == '/' ? 1 : 0);
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(bare, 0) == 0) found.push_back(name);
  }
  return found;
}

std::string ServerTest::smallProject() {
  return R"({"comps": [
    {"name": "Main", "width": 64, "height": 36, "frameRate": 24, "duration": 2},
    {"name": "Other", "width": 32, "height": 16, "frameRate": 30, "duration": 1}
  ]})";
}

void ServerTest::SetUp() {
  socketDir_ = std::make_unique<TempDir>("tarvel-aes");
  socketPath_ = socketDir_->file("ae.sock");
}

void ServerTest::TearDown() {
  // The server goes first, while its project file and socket directory still exist.
  server_.reset();
  project_.reset();
  socketDir_.reset();
}

void ServerTest::startServer(std::string_view json, ServerOptions options) {
  // The old server must be gone before a new one takes the same socket path.
  server_.reset();
  std::string error;
  // An existing project is kept on a restart, and `json` is then ignored.
  if (!project_) {
    project_ = TempProject::create(json.empty() ? smallProject() : std::string(json), &error);
    ASSERT_TRUE(project_) << error;
  }
  options.socketPath = socketPath_;
  if (options.projectPath.empty()) options.projectPath = project_->file().string();
  server_ = LinkServer::start(options, &error);
  ASSERT_TRUE(server_) << error;
}

framing::RawReply ServerTest::exchange(const LinkRequestHeader& header, std::string_view payload,
                                       uint64_t maxPayload) {
  std::string error;
  auto reply = framing::rawExchange(socketPath_, header, payload, maxPayload,
                                    kReceiveTimeoutSeconds, &error);
  EXPECT_TRUE(reply) << error;
  // The failure is already recorded, so the test goes on with an empty reply.
  if (!reply) return {};
  EXPECT_TRUE(linkMagicMatches(reply->header.magic));
  return *reply;
}

framing::RawReply ServerTest::revision(std::string_view comp, std::string_view project) {
  const std::string address = Tarvel::sourceAddress(comp, project);
  return exchange(
      framing::requestHeader(project.empty() ? LinkOp::Revision : LinkOp::RevisionInProject,
                             address.size()),
      address);
}

framing::RawReply ServerTest::frame(std::string_view comp, int64_t timeValue, int32_t timeScale,
                                    std::string_view project) {
  const std::string address = Tarvel::sourceAddress(comp, project);
  LinkRequestHeader header = framing::requestHeader(
      project.empty() ? LinkOp::Frame : LinkOp::FrameInProject, address.size());
  // The time is a fraction of a second: 3 and 24 ask for 3/24 s. The rate sent is 24/1 for every
  // comp, even for "Other" at 30 fps.
  header.timeValue = timeValue;
  header.timeScale = timeScale;
  header.rateNumerator = 24;
  header.rateDenominator = 1;
  return exchange(header, address);
}

framing::RawReply ServerTest::compList() {
  return exchange(framing::requestHeader(LinkOp::ListComps, 0), {});
}

std::optional<std::string> ServerTest::pixelsOf(const framing::RawReply& reply) {
  // Widening first keeps the product in size_t.
  const size_t bytes = size_t{reply.header.width} * reply.header.height * kLinkBytesPerPixel;
  if ((reply.header.flags & kLinkReplyFlagSharedMemory) == 0) {
    if (!reply.payloadComplete || reply.payload.size() != bytes) return std::nullopt;
    return reply.payload;
  }
  const std::string name = reply.payload;
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  // The open descriptor keeps the object alive once its name is removed. A second call with the
  // same reply finds no name and returns nothing.
  if (fd < 0) return std::nullopt;
  ::shm_unlink(name.c_str());
  struct stat status {};
  std::optional<std::string> pixels;
  // Reading mapped pages beyond the object's end would raise SIGBUS, so an object even one byte
  // short gives no pixels.
  if (::fstat(fd, &status) == 0 && static_cast<size_t>(status.st_size) >= bytes) {
    void* data = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (data != MAP_FAILED) {
      // Copied out, because the mapping ends on the next line.
      pixels.emplace(static_cast<const char*>(data), bytes);
      ::munmap(data, bytes);
    }
  }
  ::close(fd);
  return pixels;
}

}  // namespace aeside::test
