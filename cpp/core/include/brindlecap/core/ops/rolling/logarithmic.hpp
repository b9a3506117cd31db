#pragma once
// The logarithmic window: per slot the logarithm of the value's magnitude with
// validity, zero and sign records, per column counts of valid, zero and
// negative slots and a running sum of the logarithms. Products and geometric
// means are finished from the counts and the sum alone.

#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::rolling {

struct LogWindow {
    double* ring;         // ln|v| per slot (0.0 for a zero or an invalid value)
    std::uint8_t* valid;  // 1 for a finite value, a zero included
    std::uint8_t* zero;   // 1 for +0.0 or -0.0
    std::int8_t* sign;    // -1, 0 or +1
    double* zero_count;   // whole numbers held as float64
    double* neg_count;
    std::int64_t* nobs;
    double* sum_log;
    std::int64_t n, w, pos, count;
};

// Enters one row: eviction of slot pos on a full window, then insertion and
// accumulation. A column whose valid count reaches 0 has its log-sum set to
// exactly 0.0 (an empty window sums to nothing).
BRINDLECAP_CORE_API void log_update(const LogWindow& s, const double* x) noexcept;

enum class LogStat { product, geometric_mean };

// Outputs after the row has entered: NaN without a valid slot or for a
// current value that is not finite and positive; 0.0 with a zero in the
// window; else the sign of the negative count times exp(L) (or exp(L / n)).
BRINDLECAP_CORE_API void log_output(LogStat stat, const double* x, const double* zero_count,
                                    const double* neg_count, const std::int64_t* nobs,
                                    const double* sum_log, double* out, std::int64_t n) noexcept;

}  // namespace brindlecap::ops::rolling
