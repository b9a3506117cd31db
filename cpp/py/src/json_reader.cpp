/*
 * Turns JSON text into Python objects in one forward pass, with one shared cursor, at_, that the
 * reading steps advance. One path builds values by recursive descent; a parallel path checks a
 * value's syntax and moves past it without building anything. Text that is not accepted comes back
 * as an invalid nb::object or as false, while a failure raised by Python is thrown as
 * nb::python_error. Several forms that json.loads may accept are refused here too, such as long
 * integers, surrogate escapes and deep nesting, so a refusal does not prove the text is bad JSON.
 * Building calls the Python C API, so the caller must hold the GIL.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "brindlecap/py/json.hpp"

namespace brindlecap::py {

namespace {
// The outermost container has depth 0, so 64 nested containers pass and a 65th is refused. This
// bounds the recursion, and so the stack, that input can demand.
constexpr int kJsonDeepest = 64;
// The longest int built here: 18 digits always fit 64 bits.
constexpr std::size_t kJsonLongestInt = 18;
// The longest number only checked: json.loads may refuse a longer int by the
// interpreter's limit on the digits of an int read from text.
constexpr std::size_t kJsonLongestNumber = 64;

// Returns 0 to 15 for either letter case, or -1 for any other character, so callers must test the
// sign before using the result.
int json_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Blanks may surround the value, but anything else after it refuses the whole text: "1 2" gives an
// invalid object even though 1 was read. A JSON null gives a valid None, so is_valid() tells it
// apart from a refusal.
nb::object JsonReader::document() {
    skip_blanks();
    nb::object value = read(0);
    if (!value.is_valid()) return value;
    skip_blanks();
    if (at_ != text_.size()) return nb::object();
    return value;
}

void JsonReader::skip_blanks() {
    while (more()) {
        const char c = peek();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++at_;
    }
}

// Moves the cursor only on a match, so a failed take can be followed by a test for another
// character.
bool JsonReader::take(char c) {
    if (!more() || peek() != c) return false;
    ++at_;
    return true;
}

// Text shorter than the word gives a shorter substr, which compares unequal. What follows the word
// is not checked here: in "truex" the word matches, and the caller then stops at the x.
bool JsonReader::take_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
}

// On success content is a view into text_ between the quotes with escapes left undecoded; escaped
// tells the caller whether it holds any.
bool JsonReader::raw_text(std::string_view& content, bool& escaped) {
    // A string that fails to read leaves the reader on its opening quote, so
    // a caller that then skips the value refuses it as well, and never reads
    // on from the middle of it as though a new value began there.
    const std::size_t from = at_;
    if (scan_text(content, escaped)) return true;
    at_ = from;
    return false;
}

bool JsonReader::scan_text(std::string_view& content, bool& escaped) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    escaped = false;
    while (more()) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed,
        // and the control character test below would refuse UTF-8 text.
        const unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            content = text_.substr(start, at_ - start);
            ++at_;
            return true;
        }
        if (c < 0x20) return false;  // json.loads refuses control characters in text
        if (c == '\\') {
            escaped = true;
            if (++at_ >= text_.size()) return false;
            const char e = text_[at_];
            if (e == 'u') {
                // The cursor is on the u, so five characters are needed: the u and its four
                // digits. Surrogate values pass here, although read_text refuses them.
                if (text_.size() - at_ < 5) return false;
                for (std::size_t i = 1; i <= 4; ++i)
                    if (json_hex_digit(text_[at_ + i]) < 0) return false;
                at_ += 5;
                continue;
            }
            // strchr also matches the terminating zero of its list, so a NUL byte after the
            // backslash must be ruled out first.
            if (e == '\0' || std::strchr("\"\\/bfnrt", e) == nullptr) return false;
        }
        ++at_;
    }
    return false;
}

// Depth counts as in read, so both stop at the same nesting. Success leaves the cursor just past
// the value. After a failure inside a container the cursor stays where reading stopped, so it is
// not a place to resume from.
bool JsonReader::skip(int depth) {
    if (!more()) return false;
    switch (peek()) {
        case '"': {
            std::string_view content;
            bool escaped = false;
            return raw_text(content, escaped);
        }
        case '{':
        case '[': {
            if (depth >= kJsonDeepest) return false;
            const char close = peek() == '{' ? '}' : ']';
            ++at_;
            skip_blanks();
            // The closing character is accepted here only for an empty container. After a comma
            // the loop demands another key or value, so "[1,]" and "{"a":1,}" are refused.
            if (take(close)) return true;
            while (true) {
                skip_blanks();
                if (close == '}') {
                    std::string_view key;
                    bool escaped = false;
                    if (!raw_text(key, escaped)) return false;
                    skip_blanks();
                    if (!take(':')) return false;
                    skip_blanks();
                }
                if (!skip(depth + 1)) return false;
                skip_blanks();
                if (take(close)) return true;
                if (!take(',')) return false;
            }
        }
        case 't':
            return take_word("true");
        case 'f':
            return take_word("false");
        case 'n':
            return take_word("null");
        // Any other character lands here too, and scan_number refuses it for want of a digit. The
        // length limit counts the sign, point and exponent as well as the digits.
        default: {
            std::size_t start = 0;
            bool is_float = false;
            return scan_number(start, is_float) && at_ - start <= kJsonLongestNumber;
        }
    }
}

// Expects blanks to be skipped already and leaves the cursor just past the value on success. Only
// containers are held to the depth limit, so a plain value inside the 64th container is still
// read.
nb::object JsonReader::read(int depth) {
    if (!more()) return nb::object();
    const char c = peek();
    switch (c) {
        case '{':
            return depth >= kJsonDeepest ? nb::object() : read_object(depth);
        case '[':
            return depth >= kJsonDeepest ? nb::object() : read_array(depth);
        case '"':
            return read_text();
        case 't':
            return take_word("true") ? nb::object(nb::bool_(true)) : nb::object();
        case 'f':
            return take_word("false") ? nb::object(nb::bool_(false)) : nb::object();
        case 'n':
            return take_word("null") ? nb::object(nb::none()) : nb::object();
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return read_number();
            return nb::object();
    }
}

nb::object JsonReader::read_object(int depth) {
    ++at_;  // {
    PyObject* made = PyDict_New();
    if (made == nullptr) throw nb::python_error();
    nb::object dict = nb::steal(made);
    skip_blanks();
    if (more() && peek() == '}') {
        ++at_;
        return dict;
    }
    while (true) {
        skip_blanks();
        if (!more() || peek() != '"') return nb::object();
        nb::object key = read_text();
        if (!key.is_valid()) return key;
        skip_blanks();
        if (!more() || peek() != ':') return nb::object();
        ++at_;
        skip_blanks();
        nb::object value = read(depth + 1);
        if (!value.is_valid()) return value;
        // The dict takes its own references, so key and value are released normally at the end of
        // the turn. A repeated key keeps the last value: {"a":1,"a":2} gives {"a": 2}.
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        skip_blanks();
        if (!more()) return nb::object();
        const char next = text_[at_++];
        if (next == '}') return dict;
        if (next != ',') return nb::object();
    }
}

nb::object JsonReader::read_array(int depth) {
    ++at_;  // [
    PyObject* made = PyList_New(0);
    if (made == nullptr) throw nb::python_error();
    nb::object list = nb::steal(made);
    skip_blanks();
    if (more() && peek() == ']') {
        ++at_;
        return list;
    }
    while (true) {
        skip_blanks();
        nb::object value = read(depth + 1);
        // Returning early drops the handle that owns the list, so a partly filled container is
        // freed and never reaches the caller.
        if (!value.is_valid()) return value;
        if (PyList_Append(list.ptr(), value.ptr()) < 0) throw nb::python_error();
        skip_blanks();
        if (!more()) return nb::object();
        const char next = text_[at_++];
        if (next == ']') return list;
        if (next != ',') return nb::object();
    }
}

// A string: its characters as UTF-8 into scratch_, then one str.
nb::object JsonReader::read_text() {
    ++at_;  // "
    const std::size_t start = at_;
    // The common string: no escape, so the text itself.
    while (more()) {
        const char c = peek();
        if (c == '"') {
            // Both ways out of this function decode strictly as UTF-8, so malformed bytes raise a
            // Python exception instead of giving an invalid object.
            nb::object text = nb::steal(
                PyUnicode_FromStringAndSize(text_.data() + start, Py_ssize_t(at_ - start)));
            if (!text.is_valid()) throw nb::python_error();
            ++at_;
            return text;
        }
        if (c == '\\') break;
        if (static_cast<unsigned char>(c) < 0x20) return nb::object();  // json.loads refuses
        ++at_;
    }
    // The cursor is on the first backslash, or at the end of an unclosed string, where the loop
    // below does not run. assign also clears what an earlier string left in scratch_; sharing it
    // is fine because this function does not recurse.
    scratch_.assign(text_.data() + start, at_ - start);
    while (more()) {
        const char c = text_[at_++];
        if (c == '"') {
            nb::object text = nb::steal(
                PyUnicode_DecodeUTF8(scratch_.data(), Py_ssize_t(scratch_.size()), nullptr));
            if (!text.is_valid()) throw nb::python_error();
            return text;
        }
        if (static_cast<unsigned char>(c) < 0x20) return nb::object();
        if (c != '\\') {
            scratch_.push_back(c);
            continue;
        }
        if (!more()) return nb::object();
        const char e = text_[at_++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                scratch_.push_back(e);
                break;
            case 'b':
                scratch_.push_back('\b');
                break;
            case 'f':
                scratch_.push_back('\f');
                break;
            case 'n':
                scratch_.push_back('\n');
                break;
            case 'r':
                scratch_.push_back('\r');
                break;
            case 't':
                scratch_.push_back('\t');
                break;
            case 'u': {
                if (text_.size() - at_ < 4) return nb::object();
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int d = json_hex_digit(text_[at_ + std::size_t(i)]);
                    if (d < 0) return nb::object();
                    code = code * 16 + unsigned(d);
                }
                at_ += 4;
                // Surrogates, paired or lone, are json.loads' to join.
                if (code >= 0xD800 && code <= 0xDFFF) return nb::object();
                if (code < 0x80) {
                    scratch_.push_back(char(code));
                } else if (code < 0x800) {
                    scratch_.push_back(char(0xC0 | (code >> 6)));
                    scratch_.push_back(char(0x80 | (code & 0x3F)));
                } else {
                    scratch_.push_back(char(0xE0 | (code >> 12)));
                    scratch_.push_back(char(0x80 | ((code >> 6) & 0x3F)));
                    scratch_.push_back(char(0x80 | (code & 0x3F)));
                }
                break;
            }
            default:
                return nb::object();
        }
    }
    return nb::object();
}

bool JsonReader::digit_here() const { return more() && peek() >= '0' && peek() <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, ended by what may follow
// a value; json.loads reads it as int(text) or as float(text).
bool JsonReader::scan_number(std::size_t& start, bool& is_float) {
    start = at_;
    is_float = false;
    if (more() && peek() == '-') ++at_;
    if (!digit_here()) return false;
    // A leading zero must stand alone: in "012" the scan stops after the 0, and the check on the
    // following character refuses the 1.
    if (peek() == '0') {
        ++at_;
    } else {
        while (digit_here()) ++at_;
    }
    if (more() && peek() == '.') {
        ++at_;
        if (!digit_here()) return false;
        while (digit_here()) ++at_;
        is_float = true;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
        ++at_;
        if (more() && (peek() == '+' || peek() == '-')) ++at_;
        if (!digit_here()) return false;
        while (digit_here()) ++at_;
        is_float = true;
    }
    // The end of the text also ends a number. A refusal here or above leaves the cursor inside the
    // number, as start is not restored.
    if (more()) {
        const char next = peek();
        if (next != ',' && next != ']' && next != '}' && next != ' ' && next != '\t' &&
            next != '\n' && next != '\r')
            return false;
    }
    return true;
}

nb::object JsonReader::read_number() {
    std::size_t start = 0;
    bool is_float = false;
    if (!scan_number(start, is_float)) return nb::object();
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (!is_float) {
        // The sign is not counted, so -999999999999999999 is still built, while any integer of 19
        // digits is refused even if it would fit.
        const std::size_t digits = std::size_t(last - first) - (*first == '-' ? 1 : 0);
        if (digits > kJsonLongestInt) return nb::object();
        long long n = 0;
        const auto got = std::from_chars(first, last, n);
        if (got.ec != std::errc() || got.ptr != last) return nb::object();
        PyObject* made = PyLong_FromLongLong(n);
        if (made == nullptr) throw nb::python_error();
        return nb::steal(made);
    }
    // Correctly rounded, as float(text) is; a value out of the range of
    // finite nonzero doubles is left to it.
    double d = 0.0;
    const auto got = std::from_chars(first, last, d);
    if (got.ec != std::errc() || got.ptr != last) return nb::object();
    if (d == 0.0 || !std::isfinite(d)) {
        // float() reads an underflow as zero and an overflow as an
        // infinity; a zero written as one keeps its sign either way.
        bool all_zero = true;
        // Only digits before the exponent decide whether the number was written as zero: 0.0e5 is
        // kept, while 1e-400 is refused if it arrives here as zero.
        for (const char* p = first; p < last && *p != 'e' && *p != 'E'; ++p)
            if (*p >= '1' && *p <= '9') all_zero = false;
        if (!all_zero || !std::isfinite(d)) return nb::object();
    }
    PyObject* made = PyFloat_FromDouble(d);
    if (made == nullptr) throw nb::python_error();
    return nb::steal(made);
}

}  // namespace brindlecap::py
