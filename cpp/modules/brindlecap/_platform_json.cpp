// The platform layer's request bodies written natively: a search sends one
// per submission, and the standard encoder spent most of its time making a
// string for every key, separator and float (the floats' repr above all).
#include "brindlecap/py/compact_json.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

BRINDLECAP_MODULE(_platform_json, m) {
    m.doc() = "Request bodies as compact JSON bytes, for the plain values a body holds.";
    m.def(
        "compact_body",
        [](nb::handle value) -> nb::object {
            nb::object body = bp::compact_json_bytes(value);
            return body.is_valid() ? body : nb::none();
        },
        nb::arg("value").none(),
        "json.dumps(value, allow_nan=False, separators=(',', ':')).encode(), or None when the "
        "value holds anything but exact dicts with text keys, lists, tuples, text, 64-bit ints, "
        "finite floats, booleans and None (nested at most 64 deep).");
}
