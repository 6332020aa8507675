// Two contenders timed in turn inside one benchmark: a round of one, then a
// round of the other, the order swapped every iteration, so that a change of
// the machine's speed (a shared machine's load moves within seconds) weighs
// on both alike. The counter "ratio" is the first one's total time over the
// second's; bench/compare.sh takes its median over the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

template <class Mine, class Floor>
void Paired(benchmark::State& state, Mine mine, Floor floor) {
  using Clock = std::chrono::steady_clock;
  Clock::duration mineTime{}, floorTime{};
  bool mineFirst = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (mineFirst) {
      mine();
    } else {
      floor();
    }
    const auto t1 = Clock::now();
    if (mineFirst) {
      floor();
    } else {
      mine();
    }
    const auto t2 = Clock::now();
    mineTime += mineFirst ? t1 - t0 : t2 - t1;
    floorTime += mineFirst ? t2 - t1 : t1 - t0;
    mineFirst = !mineFirst;
  }
  state.counters["ratio"] = floorTime.count() > 0
                                ? double(mineTime.count()) / double(floorTime.count())
                                : 0.0;
}

}  // namespace bench
