#include "brindlecap/core/evaluator/long_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace brindlecap::evaluator {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Prefix values of one block of columns for the last W+1 rows: entry k holds
// the prefix over rows 0 .. k-1, so a window's sum is the difference of two
// entries W apart, bit for bit what the full prefix arrays would give.
struct PrefixRing {
    std::size_t slots = 0, width = 0;
    std::vector<long double> sum, sum_sq;
    std::vector<std::int64_t> invalid;

    PrefixRing(std::size_t w, std::size_t block, bool squares)
        : slots(w + 1),
          width(block),
          sum(slots * block, 0.0L),
          sum_sq(squares ? slots * block : 0, 0.0L),
          invalid(slots * block, 0) {}
};

// Columns handled together: a whole row where the ring allows, so that rows
// are read and written as contiguous runs (narrow blocks of a wide matrix
// stride through memory and cost several times more); fewer columns when the
// window makes the ring large, so its memory stays bounded.
std::size_t block_width(std::size_t window, std::size_t cols) {
    constexpr std::size_t kBlock = 4096;
    constexpr std::size_t kRingBudget = std::size_t{32} << 20;  // bytes
    const std::size_t per_column = (window + 1) * (2 * sizeof(long double) + 8);
    std::size_t b = per_column > 0 ? kRingBudget / per_column : kBlock;
    b = std::clamp<std::size_t>(b, 1, kBlock);
    return std::min(b, std::max<std::size_t>(cols, 1));
}

void block_rolling(const double* data, std::size_t rows, std::size_t cols, std::size_t c0,
                   std::size_t width, std::size_t W, LongRunStat stat, PrefixRing& ring,
                   double* out) {
    const bool squares = stat != LongRunStat::Mean;
    const long double w = static_cast<long double>(W);
    std::vector<long double> run(width, 0.0L), run_sq(width, 0.0L);
    std::vector<std::int64_t> bad(width, 0);
    std::fill(ring.sum.begin(), ring.sum.begin() + width, 0.0L);
    if (squares) std::fill(ring.sum_sq.begin(), ring.sum_sq.begin() + width, 0.0L);
    std::fill(ring.invalid.begin(), ring.invalid.begin() + width, 0);
    for (std::size_t t = 0; t < rows; ++t) {
        const double* x = data + t * cols + c0;
        double* o = out + t * cols + c0;
        const std::size_t now = ((t + 1) % ring.slots) * width;
        for (std::size_t j = 0; j < width; ++j) {
            const double v = x[j];
            const bool valid = !std::isnan(v);
            const long double safe = valid ? static_cast<long double>(v) : 0.0L;
            run[j] += safe;
            ring.sum[now + j] = run[j];
            if (squares) {
                run_sq[j] += safe * safe;
                ring.sum_sq[now + j] = run_sq[j];
            }
            bad[j] += valid ? 0 : 1;
            ring.invalid[now + j] = bad[j];
        }
        if (t + 1 < W) {
            for (std::size_t j = 0; j < width; ++j) o[j] = kNaN;
            continue;
        }
        const std::size_t then = ((t + 1 - W) % ring.slots) * width;
        for (std::size_t j = 0; j < width; ++j) {
            // The window holds row t itself, so a window free of NaN also
            // means the row's own value is present.
            if (ring.invalid[now + j] - ring.invalid[then + j] != 0) {
                o[j] = kNaN;
                continue;
            }
            const long double window_sum = ring.sum[now + j] - ring.sum[then + j];
            const long double mean = window_sum / w;
            if (stat == LongRunStat::Mean) {
                o[j] = static_cast<double>(mean);
                continue;
            }
            const long double window_sum_sq = ring.sum_sq[now + j] - ring.sum_sq[then + j];
            long double variance = window_sum_sq / w - mean * mean;
            if (variance < 0.0L) variance = 0.0L;  // a NaN difference stays NaN
            const long double sd = std::sqrt(variance);
            if (stat == LongRunStat::Std) {
                o[j] = static_cast<double>(sd);
                continue;
            }
            long double z = 0.0L;
            if (sd != 0.0L) z = (static_cast<long double>(x[j]) - mean) / sd;
            o[j] = static_cast<double>(z);
        }
    }
}

}  // namespace

void long_run_rolling(const double* data, std::size_t rows, std::size_t cols, std::size_t window,
                      LongRunStat stat, double* out) {
    if (window < 1 || rows < window) {
        std::fill(out, out + rows * cols, kNaN);
        return;
    }
    if (cols == 0) return;
    const std::size_t block = block_width(window, cols);
    PrefixRing ring(window, block, stat != LongRunStat::Mean);
    for (std::size_t c0 = 0; c0 < cols; c0 += block) {
        const std::size_t width = std::min(block, cols - c0);
        block_rolling(data, rows, cols, c0, width, window, stat, ring, out);
    }
}

}  // namespace brindlecap::evaluator
