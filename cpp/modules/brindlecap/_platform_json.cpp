// The platform layer's JSON written and read by the toolkit's writer and
// reader: a search sends a body per submission and reads an answer per
// submission and status poll.
#include <string_view>

#include "brindlecap/py/json.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

nb::object plain_loads(nb::handle body) {
    if (!PyBytes_CheckExact(body.ptr())) return nb::none();
    const char* data = PyBytes_AS_STRING(body.ptr());
    const std::size_t size = std::size_t(PyBytes_GET_SIZE(body.ptr()));
    for (std::size_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80) return nb::none();
    nb::object value = bp::JsonReader(std::string_view(data, size)).document();
    if (!value.is_valid()) return nb::none();
    return nb::make_tuple(value);
}

}  // namespace

BRINDLECAP_MODULE(_platform_json, m) {
    m.doc() = "Request bodies written and answers read as JSON, for plain values and texts.";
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
    m.def("plain_loads", &plain_loads, nb::arg("body").none(),
          "(json.loads(body.decode('utf-8')),) for an ASCII bytes body that json.loads reads "
          "alike, or None when json.loads has to read it.");
}
