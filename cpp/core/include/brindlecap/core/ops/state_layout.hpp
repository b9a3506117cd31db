#pragma once
// The declared state of a streaming operator: its arrays (element type and
// shape in terms of the window W and the column capacity N) and its integer
// counters, each with the range a kernel relies on.
//
// Saving, restoring, growing and checkpointing are written once over this
// declaration. A restored state is checked against it before anything is
// written: the kernels index the rings with the counters and the counts, so
// no restored value may lead them outside an array.

#include <cstddef>
#include <cstdint>
#include <span>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::state {

enum class DType { f64, u8, i64, i8, i32 };

// One axis of a state array.
enum class Extent { window, columns };

// The largest row counter a restore accepts. A counter grows by one per row,
// so a restored one must leave room to grow: from here another 2^62 rows run
// before a signed 64-bit counter could overflow.
inline constexpr long long kMaxRowCounter = 1LL << 62;

// What values an integer entry may hold.
enum class Range {
    any,            // no constraint (float data, or integers never used as indices)
    flag,           // 0 or 1
    up_to_window,   // 0 ... W
    non_negative,   // 0 ... kMaxRowCounter (a counter that grows by one per row)
    sign,           // -1, 0 or 1
    positive,       // 1 ... 2^31 - 1 (an order or a count of at least one)
    one_to_window,  // 1 ... W
    // -kMaxRowCounter ... kMaxRowCounter: a row counter whose slot is its
    // non-negative remainder, for families that take a negative one back
    signed_counter,
};

struct ArrayDecl {
    const char* key;  // state key; the instance attribute is "_" + key
    DType dtype;
    int ndim;            // 1: (columns) or (window); 2: (window, columns)
    Extent axes[2];      // the extents, outermost first
    Range range;         // constraint on every element (integer arrays)
    double resize_fill;  // value of the columns a resize adds
};

struct ScalarDecl {
    const char* key;
    Range range;
};

// A state about to be restored, every entry already checked on its own
// (element type, shape, declared range): what a family's invariant reads to
// check that the entries agree with each other.
class Restored {
  public:
    long long window = 0;
    long long columns = 0;
    // The data of a declared array (C-contiguous, of its declared element
    // type and shape), or nullptr when the restore does not hold it.
    virtual const void* array(const char* key) const noexcept = 0;
    // A declared integer entry; `fallback` when the restore does not hold it.
    virtual long long scalar(const char* key, long long fallback) const noexcept = 0;

    template <class T>
    const T* data(const char* key) const noexcept {
        return static_cast<const T*>(array(key));
    }

  protected:
    ~Restored() = default;
};

// A family's check of the entries together (a deque that must describe its
// window, sorted runs that must be sorted): null when the state is sound,
// else the reason, written into `why`.
using Invariant = const char* (*)(const Restored& state, char* why, std::size_t size);

struct Layout {
    std::span<const ArrayDecl> arrays;
    std::span<const ScalarDecl> scalars;
    Invariant invariant = nullptr;
};

// The declaration of `key`, or nullptr.
BRINDLECAP_CORE_API const ArrayDecl* find_array(const Layout& layout, const char* key) noexcept;
BRINDLECAP_CORE_API const ScalarDecl* find_scalar(const Layout& layout, const char* key) noexcept;

// The extent of one axis for a given window and capacity.
inline long long extent(Extent e, long long window, long long columns) noexcept {
    return e == Extent::window ? window : columns;
}

// True when v lies in the range (for the given window).
BRINDLECAP_CORE_API bool in_range(Range r, long long v, long long window) noexcept;

// The index of the first element outside its range, or -1 when all are
// inside (a float64 array with a range holds counts: whole numbers in it).
BRINDLECAP_CORE_API long long first_out_of_range(const ArrayDecl& decl, const void* data,
                                                 std::size_t count, long long window) noexcept;

// Text of a range for messages ("0 or 1", "0 to 7", ...), written into buf.
BRINDLECAP_CORE_API const char* describe(Range r, long long window, char* buf,
                                         std::size_t size) noexcept;

}  // namespace brindlecap::ops::state
