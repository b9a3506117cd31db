// The tracking store's JSON texts of plain values, written natively: what
// json.JSONEncoder(sort_keys=True).encode gives them, for values whose floats
// are all finite (the store keeps strict JSON and converts the others on its
// own path).
#include "brindlecap/py/sorted_json.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

BRINDLECAP_MODULE(_sorted_json, m) {
    m.doc() = "Sorted-key JSON texts of plain values with finite floats.";
    m.def(
        "finite_text",
        [](nb::handle value) -> nb::object {
            nb::object text = bp::sorted_json_text(value, bp::JsonFloats::finite_only);
            return text.is_valid() ? text : nb::none();
        },
        nb::arg("value").none(),
        "The text, or None when the value holds anything but exact dicts with text keys, "
        "lists, tuples, text, 64-bit ints, finite floats, booleans and None.");
}
