#pragma once
// json.JSONEncoder(sort_keys=True).encode(value) for the plain values that
// records and markers hold nearly always, written straight into one text.

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

// What a float that is not finite makes of the text: the standard encoder's
// NaN, Infinity and -Infinity, or no text at all (a caller that stores strict
// JSON converts such values itself, on its own path).
enum class JsonFloats { any, finite_only };

// The text the interpreter's standard encoder gives `value` with sorted keys
// and its other settings at their defaults (", " and ": ", every non-ASCII
// character escaped), when `value` is made only of dicts with text keys,
// lists, tuples, text, ints that fit 64 bits, floats, True, False and None,
// each of exactly that type, nested at most 64 deep. An invalid object for
// anything else (a subclass, another key, a longer int, deeper nesting, which
// a cycle reaches too, or a float `floats` refuses): the caller then uses the
// standard encoder. No Python code runs while it reads `value`.
BRINDLECAP_PY_API nb::object sorted_json_text(nb::handle value, JsonFloats floats);

}  // namespace brindlecap::py
