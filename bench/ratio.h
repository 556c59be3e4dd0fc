// Benchmark registration and a console reporter that also prints a ratio
// table: every benchmark named "<case>/ours" is compared with each
// "<case>/<anchor>" of the same run, on the fastest repetition of each (the
// least disturbed one).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelvo_bench {

// Names in the order they were registered, which is the table's order
// (random interleaving changes the order in which they run).
inline std::vector<std::string> &registered_names() {
  static std::vector<std::string> names;
  return names;
}

inline benchmark::internal::Benchmark *add(const std::string &name,
                                           std::function<void(benchmark::State &)> body) {
  registered_names().push_back(name);
  return benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State &state) { body(state); });
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const std::string &name = r.run_name.function_name;
      const double seconds = r.GetAdjustedRealTime() * multiplier(r.time_unit);
      auto it = best_.find(name);
      if (it == best_.end() || seconds < it->second) best_[name] = seconds;
    }
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    std::printf("\n== ratios (ours / anchor: below 1 is faster than the anchor)\n");
    std::printf("%-34s %-28s %10s %10s %8s\n", "case", "anchor", "ours ms", "anchor ms", "ratio");
    for (const std::string &name : registered_names()) {
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos || name.compare(slash + 1, std::string::npos, "ours") == 0) continue;
      const std::string key = name.substr(0, slash);
      const auto ours = best_.find(key + "/ours"), anchor = best_.find(name);
      if (ours == best_.end() || anchor == best_.end()) continue;
      std::printf("%-34s %-28s %10.3f %10.3f %8.2f\n", key.c_str(), name.c_str() + slash + 1, ours->second * 1e3,
                  anchor->second * 1e3, ours->second / anchor->second);
    }
    std::fflush(stdout);
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-9;
      case benchmark::kMicrosecond:
        return 1e-6;
      case benchmark::kMillisecond:
        return 1e-3;
      default:
        return 1.0;
    }
  }
  std::map<std::string, double> best_;  // fastest repetition, seconds
};

// main() of every benchmark program: registered benchmarks, ratio table.
inline int run_main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zelvo_bench
