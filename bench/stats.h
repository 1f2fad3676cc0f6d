// Order statistics of latency samples and of repeated runs.
#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <cstdint>
#include <vector>

namespace bench {

// The q-quantile (0..1) by nearest rank; reorders samples.  0 when empty.
uint32_t quantile(std::vector<uint32_t> &samples, double q);
double median(std::vector<double> values);
double min_of(const std::vector<double> &values);
double max_of(const std::vector<double> &values);

} // namespace bench

#endif
