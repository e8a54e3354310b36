// The render state is made for every frame the host renders. Its floor is the serialisation of
// the same nine keys with libplist alone; pluginState adds the host's parameter, timing and
// colour calls, the comparison of the watch fields and two formatted log lines (syslog off, as
// in a quiet run, so the figure is the effect's own work and not the log daemon's).
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/fxplug/FxPlug.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

void BM_NineKeysWithLibplist(benchmark::State& state) {
  const std::string comp = "Main";
  const std::string project = "/Users/editor/Shots/film.aep";
  int64_t frame = 0;
  for (auto _ : state) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "b", plist_new_real(1.0));
    plist_dict_set_item(dict, "g", plist_new_uint(708271));
    plist_dict_set_item(dict, "p", plist_new_uint(0));
    plist_dict_set_item(dict, "comp", plist_new_string(comp.c_str()));
    plist_dict_set_item(dict, "project", plist_new_string(project.c_str()));
    plist_dict_set_item(dict, "tn", plist_new_uint(static_cast<uint64_t>(frame++)));
    plist_dict_set_item(dict, "td", plist_new_uint(30));
    plist_dict_set_item(dict, "fn", plist_new_uint(30));
    plist_dict_set_item(dict, "fd", plist_new_uint(1));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    benchmark::DoNotOptimize(bytes);
    plist_to_bin_free(bytes);
    plist_free(dict);
  }
}
BENCHMARK(BM_NineKeysWithLibplist);

void BM_PluginState(benchmark::State& state) {
  Log::setSyslogEnabled(false);
  TarvelHost::HostModel host([](std::shared_ptr<PROAPIAccessing> api) {
    return std::shared_ptr<FxTileableEffect>(TarvelFCPPlugIn::initWithAPIManager(api));
  });
  TarvelHost::ClipSettings settings;
  settings.timing.timelineStart = CMTimeMake(10, 30);
  settings.timing.fpsNumerator = 30;
  const TarvelHost::ClipID clip = host.addClip(settings);
  host.userSetValue(clip, kTarvelParamGeneration, int32_t{708271});
  host.userSetValue(clip, kTarvelParamAEComp, std::string("Main"));
  host.userSetValue(clip, kTarvelParamAEProject, std::string("/Users/editor/Shots/film.aep"));
  host.waitUntilIdle();
  const auto effect = host.effect(clip);
  int64_t frame = 10;
  for (auto _ : state) {
    FxPluginStateData out;
    FxError error;
    const bool ok = effect->pluginState(&out, CMTimeMake(frame++, 30), kFxQuality_HIGH, &error);
    if (!ok) state.SkipWithError("pluginState failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PluginState);

// Prints the ratio of pluginState to its floor once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The median of the repetitions when there are some, else the one run.
      if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto floor = times_.find("BM_NineKeysWithLibplist");
    const auto state = times_.find("BM_PluginState");
    if (floor != times_.end() && state != times_.end() && floor->second > 0) {
      std::printf("ratio to floor: %.2f (pluginState %.2f us, nine keys with libplist %.2f us)\n",
                  state->second / floor->second, state->second / 1000.0, floor->second / 1000.0);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repeated and interleaved by default, so that a busy machine weighs on floor and state alike.
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) {
    chosen = chosen || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  }
  std::vector<char*> args;
  args.push_back(argv[0]);
  if (!chosen) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
  }
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
