#pragma once
// The package's one JSON writer and one JSON reader, for the texts a search
// makes and reads per candidate: the tracking record's texts, the attempt
// marker, a submission's request body, the platform's answers and the pool
// member of a queued payload. The standard library's `json` stays the
// authority: each call here answers only where it is sure to give exactly
// what `json` gives, and otherwise tells the caller to use `json`, which then
// gives the value or its error.
//
// Why not `json` itself: it builds a str for every key, value and separator,
// a sorted item list for every dict, and spends most of its time on floats
// (their repr, and reading them back). Measured per call on the search's own
// data (perf_counter, same core, interleaved): a record's texts 77 -> 25 us,
// a submission body of 108 floats 85 -> 21 us, a status answer of 108 floats
// 49 -> 18 us, a queued payload's pool 22.3 -> 2.6 us; one submission on the
// loopback platform 491 -> 379 us of thread CPU, most of it under the
// interpreter lock the search's workers share.

#include <cstddef>
#include <string>
#include <string_view>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

// ---- writing ----------------------------------------------------------------

// What a float that is not finite makes of the text: the standard encoder's
// NaN, Infinity and -Infinity, or no text at all (a caller that stores strict
// JSON converts such values itself, on its own path).
enum class JsonFloats { any, finite_only };

// json.JSONEncoder(sort_keys=True).encode(value): the text the standard
// encoder gives `value` with sorted keys and its other settings at their
// defaults (", " and ": ", every non-ASCII character escaped), when `value`
// is made only of dicts with text keys, lists, tuples, text, ints that fit 64
// bits, floats, True, False and None, each of exactly that type, nested at
// most 64 deep. An invalid object for anything else (a subclass, another key,
// a longer int, deeper nesting, which a cycle reaches too, or a float
// `floats` refuses): the caller then uses the standard encoder. No Python
// code runs while it reads `value`.
BRINDLECAP_PY_API nb::object sorted_json_text(nb::handle value, JsonFloats floats);

// json.JSONEncoder(allow_nan=False, separators=(",", ":")).encode(value),
// encoded as UTF-8: the same values (dicts in their own order, finite floats
// only); every non-ASCII character is escaped, so the text is ASCII.
BRINDLECAP_PY_API nb::object compact_json_bytes(nb::handle value);

// ---- reading ----------------------------------------------------------------

// A reader over the UTF-8 of a JSON text that is stricter than json.loads:
// whatever it accepts json.loads accepts and makes the same objects of (the
// same dict, list, str, int, float, True, False and None; a repeated key
// keeps its first place and its last value). A call that meets anything else
// answers false or an invalid object, and the caller leaves the text to
// json.loads: NaN and the infinities, numbers whose float the standard
// reading would round to an infinity or to zero, ints of more than 18 digits
// (and, when only checked, numbers of more than 64 characters), \u escapes of
// surrogates in a value it builds, nesting deeper than 64, and every text
// json.loads refuses.
class BRINDLECAP_PY_API JsonReader {
  public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The value of the whole text, or an invalid object.
    nb::object document();

    // Steps for a caller that walks a text's top level itself.
    void skip_blanks();
    bool at_end() const { return at_ >= text_.size(); }
    // Consumes `c` when it is next.
    bool take(char c);
    // A string (the reader on its opening quote): its raw content between the
    // quotes and whether it holds an escape; false, the reader where it was,
    // when it is not one or fails to read.
    bool raw_text(std::string_view& content, bool& escaped);
    // One value: built (an invalid object when it cannot be), or only checked.
    nb::object value() { return read(0); }
    bool skip_value() { return skip(0); }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::string scratch_;

    bool more() const { return at_ < text_.size(); }
    char peek() const { return text_[at_]; }
    bool take_word(std::string_view word);
    bool scan_text(std::string_view& content, bool& escaped);
    bool digit_here() const;
    // The extent of a number at the reader, and whether it is a float.
    bool scan_number(std::size_t& start, bool& is_float);

    nb::object read(int depth);
    nb::object read_object(int depth);
    nb::object read_array(int depth);
    nb::object read_text();
    nb::object read_number();
    bool skip(int depth);
};

}  // namespace brindlecap::py
