// The console report, with each benchmark's throughput and time per
// iteration kept for a comparison that a subclass prints in Finalize: one
// figure per benchmark and argument, the median when runs are repeated.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
      times_[run.run_name.function_name][run.run_name.args] = run.GetAdjustedRealTime();
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      rates_[name] = rate->second.value;
    }
  }

 protected:
  // Bytes per second by "Function" or "Function/arguments".
  const std::map<std::string, double>& rates() const { return rates_; }
  // Real time per iteration, in the benchmark's unit, by function and then
  // by arguments ("" for none).
  const std::map<std::string, std::map<std::string, double>>& times() const {
    return times_;
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, std::map<std::string, double>> times_;
};
