#include "brindlecap/core/ops/rolling/moments.hpp"

#include <cmath>

#include "brindlecap/core/ops/rolling/accumulators.hpp"
#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops::rolling {

namespace {

inline double finite_or_nan(double v) noexcept { return std::isfinite(v) ? v : kNaN; }

// A second moment from running sums or a scan that lies within rounding of
// zero relative to the values' mean square is zero (a constant window).
inline bool no_spread(double m2, double mean_square) noexcept {
    return !(m2 > kCancellationTolerance * mean_square);
}

double skewness(double s1, double s2, double s3, std::int64_t count, bool standardised) noexcept {
    const double n = (double)count;
    const double mu = s1 / n;
    const double m2 = s2 / n - mu * mu;
    if (m2 < 0.0 || m2 == 0.0 || (m2 > 0.0 && no_spread(m2, s2 / n))) return kNaN;
    const double m3 = (s3 / n - (s2 * (mu * 3.0)) / n) + ((mu + mu) * mu) * mu;
    double skew = finite_or_nan(m3 / (std::sqrt(m2) * m2));
    if (standardised && std::isfinite(skew)) skew = finite_or_nan(skew / std::sqrt(6.0 / n));
    return skew;
}

}  // namespace

void skewness_row(bool standardised, const Window<3>& s, const double* x, double* out) noexcept {
    const double* s1 = s.acc[0];
    const double* s2 = s.acc[1];
    const double* s3 = s.acc[2];
    update_row<Powers<3>>(s, x, out, [&](std::int64_t i, double, bool absent, std::int64_t n) {
        if (absent || n < 3) return kNaN;
        return skewness(s1[i], s2[i], s3[i], n, standardised);
    });
}

void kurtosis_row(bool standardised, const Window<4>& s, const double* x, double* out) noexcept {
    const double* s1 = s.acc[0];
    update_row<Powers<4>>(s, x, out, [&](std::int64_t i, double, bool absent, std::int64_t count) {
        if (absent || count < 4) return kNaN;
        const double n = (double)count;
        const double mu = s1[i] / n;
        double a2 = 0.0, a4 = 0.0, sq = 0.0;
        for (std::int64_t j = 0; j < s.w; ++j) {
            const std::int64_t cell = j * s.n + i;
            if (!s.valid[cell]) continue;
            const double v = s.ring[cell];
            const double d = v - mu;
            a2 = a2 + d * d;
            a4 = a4 + ((d * d) * d) * d;
            sq += v * v;
        }
        const double m2 = a2 / n;
        const double m4 = a4 / n;
        if (m2 == 0.0 || no_spread(m2, sq / n)) return kNaN;
        double kurt = finite_or_nan(m4 / (m2 * m2) - 3.0);
        if (standardised && std::isfinite(kurt)) kurt = finite_or_nan(kurt / std::sqrt(24.0 / n));
        return kurt;
    });
}

void moment_row(int k, const Window<2>& s, const double* x, double* out) noexcept {
    const double order = (double)k;
    const std::int64_t floor = (std::int64_t)k + 1 > 2 ? (std::int64_t)k + 1 : 2;
    const bool full = s.count == s.w;
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    double* s1 = s.acc[0];
    double* sk = s.acc[1];
    for (std::int64_t i = 0; i < s.n; ++i) {
        if (full && valid[i]) {
            const double o = ring[i];
            s1[i] = s1[i] - o;
            sk[i] = sk[i] - std::pow(o, order);
            s.nobs[i] -= 1;
            if (s.nobs[i] == 0) s1[i] = sk[i] = 0.0;
        }
        const double v = x[i];
        const bool absent = missing(v);
        if (absent) {
            ring[i] = 0.0;
            valid[i] = 0;
        } else {
            ring[i] = v;
            valid[i] = 1;
            s1[i] = v + s1[i];
            sk[i] = std::pow(v, order) + sk[i];
            s.nobs[i] += 1;
        }
        const std::int64_t count = s.nobs[i];
        if (absent || count < floor) {
            out[i] = kNaN;
            continue;
        }
        const double n = (double)count;
        const double mean = s1[i] / n;
        double m;
        if (k == 2) {
            m = sk[i] / n - mean * mean;
            if (m < 0.0 || no_spread(m, sk[i] / n)) m = 0.0;
        } else {
            double acc = 0.0;
            for (std::int64_t j = 0; j < s.w; ++j) {
                const std::int64_t cell = j * s.n + i;
                if (s.valid[cell]) acc += std::pow(s.ring[cell] - mean, order);
            }
            m = acc / n;
        }
        out[i] = finite_or_nan(m);
    }
}

}  // namespace brindlecap::ops::rolling
