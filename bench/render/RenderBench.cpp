// The frame render's speed against the floor of the memory it must move, measured in one run.
//
// The case: a cached 3840x2160 frame rendered as four tiles (bands of 3840x540) on four threads
// at once into RGBA16Float destination tiles. What each tile must move, at least:
//   - its band of the cached frame read (33.2 MB), written into the tile buffer (33.2 MB);
//   - the upload of that buffer into the picture texture (33.2 MB);
//   - the destination tile written (16.6 MB of halves).
// The floor does exactly these copies with one memcpy each, on the same four threads at once as
// the render, each first taking a reference to the one cached frame under a shared lock (all a
// tile does under the instance lock when its key is cached). The split measures each step of the
// render alone, four threads at once.
#include <tarvel/aeside/LinkServer.h>
#include <tarvel/effect/MetalDeviceCache.h>
#include <tarvel/effect/TarvelColorConversion.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelTileResample.h>
#include <tarvel/framememory/FrameMemory.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/TempProject.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace TarvelHost;

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;
constexpr uint32_t kTiles = 4;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 16;
constexpr size_t kTileFloatBytes = kFrameBytes / kTiles;
constexpr size_t kTileHalfBytes = kTileFloatBytes / 2;
const CMTime kTime = CMTimeMake(12, 24);

struct FreeBlock {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<std::byte, FreeBlock>;

Block allocate(size_t bytes) {
  Block block(static_cast<std::byte*>(std::malloc(bytes)));
  if (!block) {
    std::fprintf(stderr, "bench: out of memory\n");
    std::exit(1);
  }
  std::memset(block.get(), 1, bytes);  // touched: warm, as the render's blocks are
  return block;
}

// Runs `work(tile)` for the four tiles on four threads at once.
void onFourThreads(const std::function<void(uint32_t)>& work) {
  std::vector<std::thread> threads;
  for (uint32_t t = 1; t < kTiles; ++t) threads.emplace_back(work, t);
  work(0);
  for (auto& thread : threads) thread.join();
}

// The stand-in serving a 3840x2160 comp, a host with the effect on a clip linked to it, the
// frame cached by one render, and prepared source and destination tiles.
struct Rig {
  std::unique_ptr<aeside::TempProject> project;
  std::unique_ptr<aeside::LinkServer> server;
  std::string socketDir;
  std::unique_ptr<HostModel> host;
  ClipID clip = 0;
  std::shared_ptr<TarvelFCPPlugIn> effect;
  FxPluginStateData state;
  std::shared_ptr<FxImageTile> source;
  std::vector<std::shared_ptr<HostSurfaceTile>> destinations;
  std::vector<FxRect> tiles;
  FxRect image{0, 0, kWidth, kHeight};
  uint64_t device = 0;

  Rig() {
    std::string error;
    project = aeside::TempProject::create(
        R"({"comps":[{"name":"UHD","width":3840,"height":2160,"frameRate":24,"duration":10}]})",
        &error);
    if (!project) fail(error);
    char dir[] = "/tmp/tarvel-bench-render-XXXXXX";
    socketDir = ::mkdtemp(dir);
    aeside::ServerOptions options;
    options.socketPath = socketDir + "/s.sock";
    options.projectPath = project->file().string();
    options.watchInterval = std::chrono::milliseconds(0);
    server = aeside::LinkServer::start(options, &error);
    if (!server) fail(error);
    ::setenv("TARVEL_SOCKET", options.socketPath.c_str(), 1);

    Log::setSyslogEnabled(false);
    host = std::make_unique<HostModel>(
        [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
          return TarvelFCPPlugIn::initWithAPIManager(api);
        });
    ClipSettings settings;
    settings.pictureWidth = kWidth;
    settings.pictureHeight = kHeight;
    settings.timing.fpsNumerator = 24;
    clip = host->addClip(settings);
    (void)host->userSetValue(clip, 3, std::string("UHD"));
    (void)host->userSetValue(clip, 4, server->projectPath());
    effect = std::dynamic_pointer_cast<TarvelFCPPlugIn>(host->effect(clip));

    // One frame through the host fills the cache (and makes the device cache's items).
    const RenderedFrame first = host->renderFrame(
        clip, kTime, {.tiles = kTiles, .threads = kTiles, .format = RenderFormat::RGBA16Float});
    if (!first.ok || !effect->frameKey()) fail("the first render failed: " + first.failure);

    state = host->requestRenderState(clip, kTime).state;
    device = defaultDeviceRegistryID();
    const HostPicture picture = makeTestPicture(kWidth, kHeight, 0);
    source = makeSourceTile(picture, device, kTime);
    tiles = tileRects(image, kTiles, TileLayout::Bands);
    for (const FxRect& tile : tiles) {
      destinations.push_back(
          makeDestinationTile(image, tile, RenderFormat::RGBA16Float, device, kTime));
    }
  }

  ~Rig() {
    host.reset();
    server.reset();
    project.reset();
    std::filesystem::remove_all(socketDir);
  }

  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
  }
};

Rig& rig() {
  static Rig made;
  return made;
}

// Seconds per iteration of the finished benchmarks, by name.
std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

template <class Body>
void timeIterations(benchmark::State& state, const char* name, Body body) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  results()[name] = total / double(state.iterations());
}

void BM_Floor(benchmark::State& state) {
  const auto cached = std::make_shared<const Block>(allocate(kFrameBytes));
  std::mutex lock;
  std::vector<Block> tileBuffers, textures, destinations;
  for (uint32_t t = 0; t < kTiles; ++t) {
    tileBuffers.push_back(allocate(kTileFloatBytes));
    textures.push_back(allocate(kTileFloatBytes));
    destinations.push_back(allocate(kTileHalfBytes));
  }
  timeIterations(state, "floor", [&] {
    onFourThreads([&](uint32_t t) {
      std::shared_ptr<const Block> frame;
      {
        std::lock_guard guard(lock);
        frame = cached;
      }
      std::memcpy(tileBuffers[t].get(), frame->get() + t * kTileFloatBytes, kTileFloatBytes);
      std::memcpy(textures[t].get(), tileBuffers[t].get(), kTileFloatBytes);
      std::memcpy(destinations[t].get(), tileBuffers[t].get(), kTileHalfBytes);
    });
  });
  benchmark::DoNotOptimize(destinations.front().get());
}

void BM_Render(benchmark::State& state) {
  Rig& r = rig();
  bool ok = true;
  timeIterations(state, "render", [&] {
    onFourThreads([&](uint32_t t) {
      if (!r.effect->renderDestinationImage(r.destinations[t], {r.source}, r.state, kTime,
                                            nullptr)) {
        ok = false;
      }
    });
  });
  if (!ok) state.SkipWithError("a tile render failed");
  const auto floor = results().find("floor");
  if (floor != results().end()) {
    state.counters["floor_ms"] = floor->second * 1e3;
    state.counters["ratio_to_floor"] = results()["render"] / floor->second;
  }
}

void BM_SplitResampleConvert(benchmark::State& state) {
  Rig& r = rig();
  const Tarvel::ColorConversion conversion = Tarvel::ColorConversion::make(false);
  const TarvelFrameRef frame = r.effect->framePixels();
  std::vector<Block> buffers;
  for (uint32_t t = 0; t < kTiles; ++t) buffers.push_back(allocate(kTileFloatBytes));
  timeIterations(state, "resample+convert", [&] {
    onFourThreads([&](uint32_t t) {
      (void)TarvelResampleTile(frame->pixels(), kWidth, kHeight, r.image, r.tiles[t], conversion,
                               reinterpret_cast<float*>(buffers[t].get()));
    });
  });
}

void BM_SplitUpload(benchmark::State& state) {
  Rig& r = rig();
  const auto device = MetalDeviceCache::deviceCache().deviceWithRegistryID(r.device);
  std::vector<Block> buffers;
  for (uint32_t t = 0; t < kTiles; ++t) buffers.push_back(allocate(kTileFloatBytes));
  timeIterations(state, "upload", [&] {
    onFourThreads([&](uint32_t t) {
      MTLTextureDescriptor d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
          MTLPixelFormatRGBA32Float, kWidth, kHeight / kTiles, false);
      const auto texture = device->newTextureWithDescriptor(d);
      (void)texture->replaceRegion(MTLRegionMake2D(0, 0, kWidth, kHeight / kTiles), 0,
                                   buffers[t].get(), size_t(kWidth) * 16);
    });
  });
}

void BM_SplitDraw(benchmark::State& state) {
  Rig& r = rig();
  MetalDeviceCache& cache = MetalDeviceCache::deviceCache();
  const auto device = cache.deviceWithRegistryID(r.device);
  const auto pipeline = cache.pipelineStateWithRegistryID(r.device, MTLPixelFormatRGBA16Float);
  std::vector<std::shared_ptr<MTLTexture>> pictures, targets;
  std::vector<std::shared_ptr<MTLCommandQueue>> queues;
  const uint32_t tileHeight = kHeight / kTiles;
  for (uint32_t t = 0; t < kTiles; ++t) {
    MTLTextureDescriptor d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
        MTLPixelFormatRGBA32Float, kWidth, tileHeight, false);
    pictures.push_back(device->newTextureWithDescriptor(d));
    targets.push_back(r.destinations[t]->metalTextureForDevice(device));
    queues.push_back(device->newCommandQueue());
  }
  timeIterations(state, "draw", [&] {
    onFourThreads([&](uint32_t t) {
      const float w = float(kWidth), h = float(tileHeight);
      const float quad[16] = {w / 2, -h / 2, 1, 1, -w / 2, -h / 2, 0, 1,
                              w / 2, h / 2,  1, 0, -w / 2, h / 2,  0, 0};
      const uint32_t size[2] = {uint32_t(kWidth), tileHeight};
      const float brightness = 1.0f;
      MTLRenderPassDescriptor pass;
      pass.colorAttachments[0].texture = targets[t];
      pass.colorAttachments[0].loadAction = MTLLoadActionClear;
      pass.colorAttachments[0].clearColor = MTLClearColorMake(1, 0.5, 0, 1);
      const auto buffer = queues[t]->commandBuffer();
      const auto encoder = buffer->renderCommandEncoderWithDescriptor(pass);
      encoder->setViewport({0, 0, w, h, -1, 1});
      encoder->setRenderPipelineState(pipeline);
      encoder->setVertexBytes(quad, sizeof quad, 0);
      encoder->setVertexBytes(size, sizeof size, 1);
      encoder->setFragmentTexture(pictures[t], 0);
      encoder->setFragmentBytes(&brightness, sizeof brightness, 0);
      encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
      encoder->endEncoding();
      buffer->commit();
      buffer->waitUntilCompleted();
    });
  });
}

// Floor first: the render's counters compare against it.
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_SplitResampleConvert)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_SplitUpload)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_SplitDraw)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: frame-sized blocks stay warm on the heap, as in the service.
  (void)Tarvel::Sys::retainFrameMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& r = results();
  const auto floor = r.find("floor");
  const auto render = r.find("render");
  if (floor != r.end() && render != r.end()) {
    std::printf("render %.1f ms, floor %.1f ms\n", render->second * 1e3, floor->second * 1e3);
    std::printf("ratio to floor: %.2f\n", render->second / floor->second);
  }
  for (const char* step : {"resample+convert", "upload", "draw"}) {
    const auto found = r.find(step);
    if (found != r.end()) std::printf("split %-17s %.1f ms\n", step, found->second * 1e3);
  }
  return 0;
}
