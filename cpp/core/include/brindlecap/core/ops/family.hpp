#pragma once
// Operators as small C++ types, and the one kernel adapter that turns any of
// them into the native kernel a row runs.
//
// An operator type states everything a row needs to know about it:
//
//   struct Negate {
//       static constexpr int arity = 1;          // data inputs per row
//       static constexpr bool reads_masks = true; // whether run reads io.masks
//       static constexpr bool elementwise = true; // column i from column i alone
//       using Params = ops::NoParams;             // its typed parameters
//       static void run(const Params&, const KernelIO& io) noexcept;
//   };
//
// A family is a template over an enum-typed rule (`Scale<scale::Op::add>`), so
// the rule is named by its enumerator wherever it is used. The parameters are a
// trivially copyable struct that the Python adapter binds once, when an
// instance is built or a parameter is assigned, into the instance's parameter
// block; the kernel reads that block as the struct. Nothing is looked up by
// name while a row runs.

#include <cstddef>
#include <type_traits>

#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops {

// The bytes every operator instance keeps for its bound parameters.
inline constexpr std::size_t kParamBytes = 128;
struct alignas(16) ParamBlock {
    unsigned char bytes[kParamBytes];
};

// Parameters of an operator that has none.
struct NoParams {};

// The fixed part of an element-wise operator type, as a base:
//   struct Gate : ops::Elementwise<2> { static void run(const Params&, const KernelIO&) noexcept;
//   };
// Element-wise means that output column i depends on column i of the inputs
// alone (and on the parameters), so a row may be run in blocks of columns.
template <int Arity, bool ReadsMasks = false, class P = NoParams>
struct Elementwise {
    static constexpr int arity = Arity;
    static constexpr bool reads_masks = ReadsMasks;
    static constexpr bool elementwise = true;
    using Params = P;
};

template <class Op>
concept Operator =
    requires(const typename Op::Params& p, const KernelIO& io) {
        { Op::arity } -> std::convertible_to<int>;
        { Op::reads_masks } -> std::convertible_to<bool>;
        { Op::elementwise } -> std::convertible_to<bool>;
        { Op::run(p, io) };
    } && std::is_trivially_copyable_v<typename Op::Params> &&
    sizeof(typename Op::Params) <= kParamBytes &&
    alignof(typename Op::Params) <= alignof(ParamBlock);

// Whether an operator type finishes its own row (KernelIO::finish): one that
// does declares `static constexpr bool finishes_row = true`.
template <class Op>
constexpr bool finishes_row() {
    if constexpr (requires { Op::finishes_row; }) {
        return Op::finishes_row;
    } else {
        return false;
    }
}

// A parameter struct inside a block.
template <class P>
const P& params_as(const void* block) noexcept {
    static_assert(std::is_trivially_copyable_v<P> && sizeof(P) <= kParamBytes &&
                  alignof(P) <= alignof(ParamBlock));
    return *static_cast<const P*>(block);
}
template <class P>
const P& params_as(const ParamBlock& block) noexcept {
    return params_as<P>(static_cast<const void*>(block.bytes));
}
template <class P>
P& params_as(ParamBlock& block) noexcept {
    static_assert(std::is_trivially_copyable_v<P> && sizeof(P) <= kParamBytes &&
                  alignof(P) <= alignof(ParamBlock));
    return *reinterpret_cast<P*>(block.bytes);
}

// The native kernel of any operator type: one row, status 0. A row operator
// that takes per-call scratch returns its own status (1 when the scratch
// cannot be had, nothing written).
template <Operator Op>
int kernel(const KernelIO& io, const void* params) noexcept {
    if constexpr (std::is_same_v<decltype(Op::run(params_as<typename Op::Params>(params), io)),
                                 int>) {
        return Op::run(params_as<typename Op::Params>(params), io);
    } else {
        Op::run(params_as<typename Op::Params>(params), io);
        return 0;
    }
}

// The fixed part of a row operator type (output column i may depend on the
// whole row), as a base.
template <int Arity, class P = NoParams>
struct RowOperator {
    static constexpr int arity = Arity;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = P;
};

// What a caller that drives kernels without Python needs of an operator.
struct KernelInfo {
    KernelFn run;
    int arity;
    bool reads_masks;
    bool elementwise;
    bool finishes_row = false;
};

template <Operator Op>
constexpr KernelInfo info_of() noexcept {
    return {&kernel<Op>, Op::arity, Op::reads_masks, Op::elementwise, ops::finishes_row<Op>()};
}

}  // namespace brindlecap::ops
