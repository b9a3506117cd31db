// Format constants of the reduction checkpoint file.
#include "_reduction_common.hpp"

namespace nb = nanobind;
namespace rp = brindlecap::reductions::py;

BRINDLECAP_MODULE(_snapshotfixed, m) {
    m.doc() = "Format constants of the reduction checkpoint file.";
    // Passing sizeof takes the whole of kMagic, zero bytes included, where a plain C string would
    // stop at the first zero.
    m.attr("REDUCTION_CHECKPOINT_MAGIC") = nb::bytes(rp::kMagic, sizeof(rp::kMagic));
    m.attr("REDUCTION_CHECKPOINT_VERSION") = nb::int_(rp::kVersion);
}
