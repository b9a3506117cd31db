/*
 * Finds the declarations of saved state by key and checks stored values against the range each
 * declaration names. first_out_of_range walks an array by its element type and asks in_range about
 * each value, while describe words the same limits for a message. The limits are written out in
 * both in_range and describe, so a change to one must be made in the other.
 */
#include "brindlecap/core/ops/state_layout.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace brindlecap::ops::state {

// Scans in declaration order and returns the first match, or null if no key is equal. The pointer
// refers to the layout's own entry, so it must not outlive the layout's storage.
const ArrayDecl* find_array(const Layout& layout, const char* key) noexcept {
    for (const ArrayDecl& a : layout.arrays)
        if (std::strcmp(a.key, key) == 0) return &a;
    return nullptr;
}

// Scalars are searched apart from arrays, so a key declared as an array is not found here.
const ScalarDecl* find_scalar(const Layout& layout, const char* key) noexcept {
    for (const ScalarDecl& s : layout.scalars)
        if (std::strcmp(s.key, key) == 0) return &s;
    return nullptr;
}

// Both ends of a range are included. window matters to up_to_window and one_to_window; for window
// = 20 they accept 0 to 20 and 1 to 20.
bool in_range(Range r, long long v, long long window) noexcept {
    switch (r) {
        case Range::any:
            return true;
        case Range::flag:
            return v == 0 || v == 1;
        case Range::up_to_window:
            return v >= 0 && v <= window;
        case Range::non_negative:
            return v >= 0 && v <= kMaxRowCounter;
        case Range::sign:
            return v >= -1 && v <= 1;
        case Range::positive:
            return v >= 1 && v <= 2147483647LL;
        case Range::one_to_window:
            return v >= 1 && v <= window;
        case Range::signed_counter:
            return v >= -kMaxRowCounter && v <= kMaxRowCounter;
    }
    // A value of r that matches no case is refused.
    return false;
}

// Returns the index of the first bad value, or -1 if there is none, which is also the answer for a
// count of 0. data must hold count elements of the type that decl.dtype names, because it is cast
// without a check.
long long first_out_of_range(const ArrayDecl& decl, const void* data, std::size_t count,
                             long long window) noexcept {
    // Leaving here also spares float arrays the whole-number test, so fractions and NaN pass under
    // Range::any.
    if (decl.range == Range::any) return -1;
    switch (decl.dtype) {
        case DType::f64: {
            // Counts kept as float64: whole numbers inside the range.
            const auto* p = static_cast<const double*>(data);
            for (std::size_t i = 0; i < count; ++i) {
                const double v = p[i];
                // 2.5 and NaN fail the comparison with floor. Infinities pass it but fail the
                // bounds, which keep the value inside long long, where the cast on the next line
                // is defined.
                const bool whole = v == std::floor(v) && v >= -9.2e18 && v <= 9.2e18;
                if (!whole || !in_range(decl.range, (long long)v, window)) return (long long)i;
            }
            return -1;
        }
        case DType::u8: {
            const auto* p = static_cast<const std::uint8_t*>(data);
            for (std::size_t i = 0; i < count; ++i)
                if (!in_range(decl.range, p[i], window)) return (long long)i;
            return -1;
        }
        case DType::i64: {
            const auto* p = static_cast<const std::int64_t*>(data);
            for (std::size_t i = 0; i < count; ++i)
                if (!in_range(decl.range, p[i], window)) return (long long)i;
            return -1;
        }
        case DType::i8: {
            // Signed bytes widen with their sign, so a stored -1 reaches in_range as -1.
            const auto* p = static_cast<const std::int8_t*>(data);
            for (std::size_t i = 0; i < count; ++i)
                if (!in_range(decl.range, p[i], window)) return (long long)i;
            return -1;
        }
        case DType::i32: {
            const auto* p = static_cast<const std::int32_t*>(data);
            for (std::size_t i = 0; i < count; ++i)
                if (!in_range(decl.range, p[i], window)) return (long long)i;
            return -1;
        }
    }
    return -1;
}

// Writes into the caller's buffer, cut to size by snprintf, and returns that buffer so the call
// can stand inside a larger expression.
const char* describe(Range r, long long window, char* buf, std::size_t size) noexcept {
    switch (r) {
        case Range::any:
            std::snprintf(buf, size, "any value");
            break;
        case Range::flag:
            std::snprintf(buf, size, "0 or 1");
            break;
        case Range::up_to_window:
            std::snprintf(buf, size, "0 to %lld", window);
            break;
        case Range::non_negative:
            std::snprintf(buf, size, "0 to %lld", kMaxRowCounter);
            break;
        case Range::sign:
            std::snprintf(buf, size, "-1, 0 or 1");
            break;
        case Range::positive:
            std::snprintf(buf, size, "1 to 2147483647");
            break;
        case Range::one_to_window:
            std::snprintf(buf, size, "1 to %lld", window);
            break;
        case Range::signed_counter:
            std::snprintf(buf, size, "-%lld to %lld", kMaxRowCounter, kMaxRowCounter);
            break;
    }
    return buf;
}

}  // namespace brindlecap::ops::state
