// Benchmark registration and a console reporter that also prints a ratio
// table: every benchmark named "<case>/ours" is compared with each
// "<case>/<anchor>" of the same run, on the fastest repetition of each (the
// least disturbed one). A benchmark that could not run a step it relies on
// (SkipWithError: a stream that did not start, frames that never came) fails
// the whole program, so that no table of missing figures ever passes.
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
      const std::string &name = r.run_name.function_name;
      if (r.error_occurred) failures_.push_back(name + ": " + r.error_message);
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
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
      // A measurement of its own ("<case>/threads:4" without "<case>/ours")
      // is no pair; its failures are counted where it ran.
      const std::vector<std::string> &names = registered_names();
      if (std::find(names.begin(), names.end(), key + "/ours") == names.end()) continue;
      const auto ours = best_.find(key + "/ours"), anchor = best_.find(name);
      if (ours == best_.end() && anchor == best_.end()) continue;  // filtered out, or failed (said above)
      if (ours == best_.end() || anchor == best_.end()) {
        std::printf("%-34s %-28s %10s %10s %8s\n", key.c_str(), name.c_str() + slash + 1, "-", "-", "failed");
        failures_.push_back(key + ": not measured");
        continue;
      }
      std::printf("%-34s %-28s %10.3f %10.3f %8.2f\n", key.c_str(), name.c_str() + slash + 1, ours->second * 1e3,
                  anchor->second * 1e3, ours->second / anchor->second);
    }
    std::fflush(stdout);
  }

  // What failed, "name: why" each; empty when every benchmark ran.
  const std::vector<std::string> &failures() const { return failures_; }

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
  std::vector<std::string> failures_;
};

// Says what failed on standard error; the status a benchmark program exits with.
inline int failure_status(const std::vector<std::string> &failures) {
  for (const std::string &f : failures) std::fprintf(stderr, "benchmark failed: %s\n", f.c_str());
  return failures.empty() ? 0 : 1;
}

// main() of every benchmark program: registered benchmarks, ratio table.
inline int run_main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return failure_status(reporter.failures());
}

}  // namespace zelvo_bench
