#pragma once
// What native code needs to read a caller's (or the platform's) containers
// and values safely: owning iteration, and checked conversions to C++ that
// raise errors naming the field.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

// Owning iteration over a caller's container. nanobind's dict and list
// iteration yields borrowed handles (and a list loop reads its items by index
// up to the length it had when it began), so a call back into Python made in
// the loop body (getattr, .get, str(), __eq__) that empties the container
// frees what the loop holds. These take a snapshot of owned references first:
// the loop sees the entries as they were when it began, whatever the body does.
//   for (auto [k, v] : owned_items(d))      d a dict (or subclass): its items
//   for (nb::handle x : owned_elements(s))  s a list or tuple (or subclass): its elements
// Both read the container's own storage: no method of a subclass is asked.
using OwnedPair = std::pair<nb::object, nb::object>;
BRINDLECAP_PY_API std::vector<OwnedPair> owned_items(nb::handle dict);
BRINDLECAP_PY_API nb::list owned_elements(nb::handle sequence);

// Checked conversions of caller or platform values to C++: an int that does
// not fit, a value of the wrong type, or a text holding a lone surrogate
// raises ValueError/TypeError naming `field`, never a bare C++ error.
//   int64_of: an int (bool and int subclasses included, as nb::cast takes
//   them) within 64 bits; TypeError "<field> must be an integer, got <type>",
//   ValueError "<field> is out of range: <repr>".
//   utf8_of: a str encodable as UTF-8; TypeError "<field> must be a string,
//   got <type>", ValueError "<field> is not valid text: <repr>".
BRINDLECAP_PY_API long long int64_of(nb::handle v, std::string_view field);
// An int as a 64-bit count that a value past 64 bits saturates at the nearest
// end of (LLONG_MIN + 1 to LLONG_MAX - 1, so that one step either way stays in
// range): for a reader that only compares or steps a count, for which such a
// value is simply past every limit it tests. TypeError as int64_of.
BRINDLECAP_PY_API long long int64_saturated(nb::handle v, std::string_view field);
BRINDLECAP_PY_API std::string utf8_of(nb::handle v, std::string_view field);
// The UTF-8 text of a str, or nothing when `v` is no str or holds a lone
// surrogate: for a reader that matches text against known words, for which
// such a value is simply none of them.
BRINDLECAP_PY_API std::optional<std::string> utf8_or_none(nb::handle v);
// The UTF-8 text of a str with what UTF-8 cannot hold (a lone surrogate)
// written as its backslash escape, as str.encode("utf-8", "backslashreplace")
// writes it: for a reader that searches, compares or shows a text it did not
// make (an exception's message, a name the host reports), which must not fail
// on such a text. TypeError as utf8_of.
BRINDLECAP_PY_API std::string utf8_escaped(nb::handle v, std::string_view field);

}  // namespace brindlecap::py
