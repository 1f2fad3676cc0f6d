/*
 * Reduces sets of measured values to single figures, with 0 as the result for an empty set in each
 * case.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace bench {

uint32_t quantile(std::vector<uint32_t> &samples, double q)
{
    if (samples.empty()) return 0;
    // With 10 samples, q = 0.95 gives ceil(9.5) = 10 and so index 9; q = 0 gives rank 0, which is
    // held at index 0.
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
    size_t index = rank == 0 ? 0 : rank - 1;
    if (index >= samples.size()) index = samples.size() - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index),
                     samples.end());
    return samples[index];
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the middle two: 1, 2, 4, 8 gives 3.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double min_of(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double max_of(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

} // namespace bench
