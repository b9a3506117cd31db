// The platform layer's JSON written and read natively: a search sends a body
// per submission and reads an answer per submission and status poll, and the
// standard encoder and decoder spent most of their time on the floats (their
// repr, and their reading back) and on a string for every key and separator.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "brindlecap/py/compact_json.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// A reader of the JSON texts that json.loads reads alike, for an ASCII text:
// whatever it accepts json.loads accepts and makes the same objects of (the
// same dict, list, str, int, float, True, False and None, a repeated key
// keeping its first place and its last value); anything else it leaves to
// json.loads, which gives the value or the error: NaN and the infinities,
// numbers whose float the standard reading would round to an infinity or
// to zero, ints of more than 18 digits, \u escapes of surrogates, nesting
// deeper than kDeepest, and every text json.loads refuses.
constexpr int kDeepest = 64;
constexpr std::size_t kLongestInt = 18;

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // The value of the whole text, or an invalid object.
    nb::object document() {
        skip_blanks();
        nb::object value = read(0);
        if (!value.is_valid()) return value;
        skip_blanks();
        if (at_ != text_.size()) return nb::object();
        return value;
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::string scratch_;

    bool more() const { return at_ < text_.size(); }
    char peek() const { return text_[at_]; }

    void skip_blanks() {
        while (more()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++at_;
        }
    }

    bool take_word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    nb::object read(int depth) {
        if (!more()) return nb::object();
        const char c = peek();
        switch (c) {
            case '{':
                return depth >= kDeepest ? nb::object() : read_object(depth);
            case '[':
                return depth >= kDeepest ? nb::object() : read_array(depth);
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

    nb::object read_object(int depth) {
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
            if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
            skip_blanks();
            if (!more()) return nb::object();
            const char next = text_[at_++];
            if (next == '}') return dict;
            if (next != ',') return nb::object();
        }
    }

    nb::object read_array(int depth) {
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
            if (!value.is_valid()) return value;
            if (PyList_Append(list.ptr(), value.ptr()) < 0) throw nb::python_error();
            skip_blanks();
            if (!more()) return nb::object();
            const char next = text_[at_++];
            if (next == ']') return list;
            if (next != ',') return nb::object();
        }
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A string: its characters as UTF-8 into scratch_, then one str.
    nb::object read_text() {
        ++at_;  // "
        const std::size_t start = at_;
        // The common string: no escape, so the text itself.
        while (more()) {
            const char c = peek();
            if (c == '"') {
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
                        const int d = hex_digit(text_[at_ + std::size_t(i)]);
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

    bool digit_here() const { return more() && peek() >= '0' && peek() <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, ended by what may follow
    // a value; json.loads reads it as int(text) or as float(text).
    nb::object read_number() {
        const std::size_t start = at_;
        if (peek() == '-') ++at_;
        if (!digit_here()) return nb::object();
        if (peek() == '0') {
            ++at_;
        } else {
            while (digit_here()) ++at_;
        }
        bool is_float = false;
        if (more() && peek() == '.') {
            ++at_;
            if (!digit_here()) return nb::object();
            while (digit_here()) ++at_;
            is_float = true;
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (more() && (peek() == '+' || peek() == '-')) ++at_;
            if (!digit_here()) return nb::object();
            while (digit_here()) ++at_;
            is_float = true;
        }
        if (more()) {
            const char next = peek();
            if (next != ',' && next != ']' && next != '}' && next != ' ' && next != '\t' &&
                next != '\n' && next != '\r')
                return nb::object();
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + at_;
        if (!is_float) {
            const std::size_t digits = std::size_t(last - first) - (*first == '-' ? 1 : 0);
            if (digits > kLongestInt) return nb::object();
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
            for (const char* p = first; p < last && *p != 'e' && *p != 'E'; ++p)
                if (*p >= '1' && *p <= '9') all_zero = false;
            if (!all_zero || !std::isfinite(d)) return nb::object();
        }
        PyObject* made = PyFloat_FromDouble(d);
        if (made == nullptr) throw nb::python_error();
        return nb::steal(made);
    }
};

nb::object plain_loads(nb::handle body) {
    if (!PyBytes_CheckExact(body.ptr())) return nb::none();
    const char* data = PyBytes_AS_STRING(body.ptr());
    const std::size_t size = std::size_t(PyBytes_GET_SIZE(body.ptr()));
    for (std::size_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80) return nb::none();
    nb::object value = Reader(std::string_view(data, size)).document();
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
