#pragma once
// json.JSONEncoder(allow_nan=False, separators=(",", ":")).encode(value),
// encoded as UTF-8, for the plain values of request bodies, written straight
// into one buffer.

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

// The bytes of that text for `value` made only of dicts with text keys (in
// the dict's order), lists, tuples, text, ints that fit 64 bits, finite
// floats, True, False and None, each of exactly that type, nested at most 64
// deep; every non-ASCII character is escaped, so the text is ASCII. An
// invalid object for anything else (a subclass, another key, a longer int, a
// float that is not finite, deeper nesting, which a cycle reaches too): the
// caller then uses the standard encoder, which gives that value's text or its
// error. No Python code runs while it reads `value`.
BRINDLECAP_PY_API nb::object compact_json_bytes(nb::handle value);

}  // namespace brindlecap::py
