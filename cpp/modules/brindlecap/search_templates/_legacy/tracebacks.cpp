// The error texts and tracebacks the search's threads write out (see
// tracebacks.hpp): read from the interpreter's own records and the frames'
// files, with nothing of the template's run outside a sandbox.

#include "tracebacks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecap::search {

namespace {

// A frame's file and function names are the template's to set (a code
// object's replace() takes a str subclass), so each is an exact copy read
// from its own storage, and cut as a name, before the message uses it (the
// line cache is searched by the name's storage): no method of such a
// subclass (startswith, __hash__, __str__, __len__) runs here, outside any
// step.
nb::str exact_name(PyObject* name) {
    if (name == nullptr || !PyUnicode_Check(name)) return nb::str("<unknown>");
    return bp::cut_text(name, bp::kMostNameChars);
}

// The value under the key `name` (a str, read from its storage) in an exact
// dict, found by reading its entries: only a key that is an exact str is
// compared, by its storage, so no __eq__ or __hash__ of another key (a str subclass with the
// same hash, say) runs. Null when there is none.
PyObject* exact_entry(PyObject* dict, PyObject* name) {
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) continue;
        int order = PyUnicode_Compare(k, name);
        if (order == 0) return v;
        if (order == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    return nullptr;
}

// Line `lineno` of `file` as the line cache holds it, read only where the
// cache is as the line cache writes it: its module's `cache` an exact dict,
// the file's entry an exact tuple (size, mtime, lines, fullname), its lines
// an exact list of exact texts. Nothing is called: no lazy entry's loader,
// none of the module's functions (which a template may have replaced), no
// method of a subclass. The module is the one held since the search module
// loaded, whatever the module table holds now, and read through its own
// namespace. Invalid when the line is not there so: it is left out.
nb::object cached_source_line(PyObject* file, long long lineno) {
    nb::handle module = bp::cached("linecache");
    if (!PyModule_Check(module.ptr()) || !PyUnicode_Check(file) || lineno < 1) return nb::object();
    PyObject* space = PyModule_GetDict(module.ptr());  // the module's own, an exact dict
    nb::str key("cache");
    PyObject* cache = space == nullptr ? nullptr : exact_entry(space, key.ptr());
    if (cache == nullptr || !PyDict_CheckExact(cache)) return nb::object();
    PyObject* entry = exact_entry(cache, file);
    if (entry == nullptr || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 4)
        return nb::object();
    PyObject* lines = PyTuple_GET_ITEM(entry, 2);
    if (!PyList_CheckExact(lines) || lineno > PyList_GET_SIZE(lines)) return nb::object();
    PyObject* line = PyList_GET_ITEM(lines, static_cast<Py_ssize_t>(lineno - 1));
    if (!PyUnicode_CheckExact(line)) return nb::object();
    return nb::borrow(line);
}

// ------------------------------------------------------------ a line read from its file

// The largest file a frame's line is read from. A template's source is far
// smaller; past this the file is no source worth reading on a search's
// thread for one line, and the line is left out.
constexpr off_t kMostSourceBytes = off_t{4} << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

// A descriptor of the file a line is read from, closed however the read ends.
class SourceFile {
  public:
    SourceFile() = default;
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    ~SourceFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Opens `path` (a link followed, as the interpreter followed it to load
    // the code) where it is a regular file within the bound. What is judged
    // is what was opened (fstat of the descriptor): a FIFO or device put
    // there after the first look is never read, and no open waits, as the
    // open does not block. `real` gets the path the descriptor really has,
    // for the check of the agent's own names. Runs without the interpreter
    // lock: it touches no object.
    bool open(const std::string& path, std::string& real) {
        struct stat st{};
        // A device or FIFO is not even opened (an open may act on a device).
        if (::stat(path.c_str(), &st) != 0 || !regular_within_bound(st)) return false;
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !regular_within_bound(st)) return false;
        return real_path(path, real);
    }

    // The bytes of the file from its start through line `lineno` (counted
    // from 1; a line ends at "\n", "\r\n" or "\r", as the interpreter reads
    // a source), never more than the bound; [begin, end) is that line,
    // without its end. False when the file has no such line.
    bool read_through_line(long long lineno, std::string& bytes, std::size_t& begin,
                           std::size_t& end) {
        long long line = 1;
        std::size_t pos = 0;
        bool at_end = false;
        begin = 0;
        while (true) {
            while (pos < bytes.size()) {
                const char c = bytes[pos];
                if (c != '\n' && c != '\r') {
                    ++pos;
                    continue;
                }
                // A "\r" last in what was read may be the start of "\r\n".
                if (c == '\r' && pos + 1 == bytes.size() && !at_end) break;
                std::size_t next = pos + 1;
                if (c == '\r' && next < bytes.size() && bytes[next] == '\n') ++next;
                if (line == lineno) {
                    end = pos;
                    return true;
                }
                ++line;
                begin = pos = next;
            }
            if (at_end) {
                end = bytes.size();
                return line == lineno && begin < bytes.size();
            }
            const std::size_t had = bytes.size();
            if (had >= static_cast<std::size_t>(kMostSourceBytes)) {
                // Grown past its size as it was opened: read no further.
                char probe;
                ssize_t n = read_some(&probe, 1);
                if (n != 0) return false;
                at_end = true;
                continue;
            }
            const std::size_t want =
                std::min(kReadChunk, static_cast<std::size_t>(kMostSourceBytes) - had);
            bytes.resize(had + want);
            ssize_t n = read_some(bytes.data() + had, want);
            if (n < 0) return false;
            bytes.resize(had + static_cast<std::size_t>(n));
            if (n == 0) at_end = true;
        }
    }

  private:
    static bool regular_within_bound(const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_size >= 0 && st.st_size <= kMostSourceBytes;
    }

    ssize_t read_some(char* into, std::size_t n) {
        ssize_t got;
        do {
            got = ::read(fd_, into, n);
        } while (got < 0 && errno == EINTR);
        return got;
    }

    // The descriptor's own path where the system tells it, else the name's
    // resolution. False when neither can be had: the file cannot be judged.
    bool real_path(const std::string& path, std::string& real) {
        char buf[PATH_MAX + 1];
        const std::string link = "/proc/self/fd/" + std::to_string(fd_);
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
            real.assign(buf, static_cast<std::size_t>(n));
            return true;
        }
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return false;
        real = resolved;
        std::free(resolved);
        return true;
    }

    int fd_ = -1;
};

enum class SourceCodec { utf8, latin1, ascii, none };

bool ascii_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

// The encoding a coding declaration on `line` names ("# ... coding: name" or
// "coding=name" in a comment, the first that has a name), empty when the
// line declares none.
std::string_view declared_coding(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
    if (i == line.size() || line[i] != '#') return {};
    for (std::size_t at = line.find("coding", i); at != std::string_view::npos;
         at = line.find("coding", at + 1)) {
        std::size_t j = at + 6;
        if (j == line.size() || (line[j] != ':' && line[j] != '=')) continue;
        ++j;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
        std::size_t k = j;
        while (k < line.size() && ascii_name_char(line[k])) ++k;
        if (k > j) return line.substr(j, k - j);
    }
    return {};
}

// Whether the line holds nothing but blanks or a comment: a declaration may
// then stand on the next line.
bool blank_or_comment(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
    return i == line.size() || line[i] == '#';
}

// The codec of a declared name, among those decoded here without the codec
// registry (whose search functions and caches a template can reach): UTF-8,
// Latin-1 and ASCII under their usual names. Any other is none, and the
// line is left out.
SourceCodec codec_named(std::string_view declared) {
    // The interpreter's own reading of the two names it knows first.
    std::string head(declared.substr(0, 12));
    for (char& c : head) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    if (head == "utf-8" || starts_with(head, "utf-8-")) return SourceCodec::utf8;
    for (std::string_view latin : {"latin-1", "iso-8859-1", "iso-latin-1"})
        if (head == latin || starts_with(head, std::string(latin) + "-"))
            return SourceCodec::latin1;
    // Then the registry's aliases of the three, as it reads a name: lower
    // case, each run of other characters than letters, digits and dots one
    // underscore.
    std::string name;
    for (char c : declared) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
        if (kept)
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    for (std::string_view alias :
         {"utf_8", "utf8", "u8", "utf", "utf8_ucs2", "utf8_ucs4", "cp65001"})
        if (name == alias) return SourceCodec::utf8;
    for (std::string_view alias :
         {"latin_1", "latin1", "latin", "l1", "iso8859_1", "iso_8859_1", "8859", "cp819", "ibm819",
          "iso_ir_100", "csisolatin1", "iso_8859_1_1987"})
        if (name == alias) return SourceCodec::latin1;
    for (std::string_view alias :
         {"ascii", "us_ascii", "646", "us", "ansi_x3.4_1968", "ansi_x3_4_1968", "ansi_x3.4_1986",
          "cp367", "csascii", "ibm367", "iso646_us", "iso_646.irv_1991", "iso_ir_6"})
        if (name == alias) return SourceCodec::ascii;
    return SourceCodec::none;
}

// The end of the line that starts at `from` (its first "\r" or "\n").
std::size_t line_end(const std::string& bytes, std::size_t from) {
    std::size_t end = bytes.find_first_of("\r\n", from);
    return end == std::string::npos ? bytes.size() : end;
}

// The codec a source is read with, as the interpreter chooses it: a UTF-8
// byte order mark, a declaration on the first line or, after a blank or
// comment line, on the second; UTF-8 otherwise. A mark beside another
// declared codec is no source the interpreter reads: none. `bytes` holds the
// file from its start (through at least the line wanted).
SourceCodec source_codec(const std::string& bytes, bool& marked) {
    marked = starts_with(bytes, "\xEF\xBB\xBF");
    const std::size_t first = marked ? 3 : 0;
    const std::size_t first_end = line_end(bytes, first);
    std::string_view text(bytes);
    std::string_view line = text.substr(first, first_end - first);
    std::string_view declared = declared_coding(line);
    if (declared.empty() && blank_or_comment(line) && first_end < bytes.size()) {
        std::size_t second = first_end + 1;
        if (bytes[first_end] == '\r' && second < bytes.size() && bytes[second] == '\n') ++second;
        declared = declared_coding(text.substr(second, line_end(bytes, second) - second));
    }
    if (declared.empty()) return SourceCodec::utf8;
    SourceCodec codec = codec_named(declared);
    if (marked && codec != SourceCodec::utf8) return SourceCodec::none;
    return codec;
}

// The text of a line's bytes in `codec`, each byte it cannot take replaced
// (U+FFFD), decoded by the interpreter's own decoders of these codecs.
nb::object decoded_line(std::string_view line, SourceCodec codec) {
    PyObject* text = nullptr;
    switch (codec) {
        case SourceCodec::utf8:
            text =
                PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
            break;
        case SourceCodec::latin1:
            text =
                PyUnicode_DecodeLatin1(line.data(), static_cast<Py_ssize_t>(line.size()), nullptr);
            break;
        case SourceCodec::ascii: {
            std::string replaced;
            replaced.reserve(line.size());
            for (char c : line) {
                if (static_cast<unsigned char>(c) < 0x80)
                    replaced += c;
                else
                    replaced += "\xEF\xBF\xBD";
            }
            text = PyUnicode_DecodeUTF8(replaced.data(), static_cast<Py_ssize_t>(replaced.size()),
                                        nullptr);
            break;
        }
        case SourceCodec::none:
            return nb::object();
    }
    if (text == nullptr) throw nb::python_error();
    return nb::steal(text);
}

// The characters of the resolved folder of the package's own installed
// sources and the "/" after it; 0 when it could not be resolved. Set once,
// as the module loads, before any template runs, so that no later rebinding
// of the package's attributes moves it.
Py_ssize_t g_package_prefix_chars = 0;
PyObject* g_package_prefix = nullptr;  // kept for the life of the process
// The test of the agent's own names (`agent_owned_name` of
// brindlecap._local_state_permissions, the native one that holds its own
// copies of the names), taken as the module loads: neither a later rebinding
// of that module's attribute nor of the names it was made from reaches it.
// Null when it could not be had: every file counts as the agent's own.
PyObject* g_agent_owned_name = nullptr;  // kept for the life of the process

// Whether the file at `path` (an exact text, the resolved path of what was
// opened) is one of the agent's own: the one test of the agent's names (its
// state in a data directory, the private copies of synced runtime modules,
// the package's name) asked of the path below each folder it lies in, since
// any of them may be a data directory (this search's or another's). A file
// of the package's own sources is asked only below the package's folder:
// the package's name above it is the installed package itself, whose lines
// a report shows as any other code's. A test that fails counts the file as
// the agent's own: its line is left out.
bool agent_owned_path(nb::handle path) {
    if (g_agent_owned_name == nullptr) return true;
    nb::handle owned(g_agent_owned_name);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
    const int kind = PyUnicode_KIND(path.ptr());
    const void* data = PyUnicode_DATA(path.ptr());
    Py_ssize_t first = 0;
    if (g_package_prefix != nullptr && n > g_package_prefix_chars &&
        PyUnicode_Tailmatch(path.ptr(), g_package_prefix, 0, g_package_prefix_chars, -1) == 1)
        first = g_package_prefix_chars;
    for (Py_ssize_t start = first; start < n; ++start) {
        // Each folder's part of the path, from the name below it on.
        if ((start == 0 ? '/' : PyUnicode_READ(kind, data, start - 1)) != '/' ||
            PyUnicode_READ(kind, data, start) == '/')
            continue;
        nb::object tail = nb::steal(PyUnicode_Substring(path.ptr(), start, n));
        if (!tail.is_valid()) throw nb::python_error();
        try {
            if (!owned(tail).is_none()) return true;
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            return true;
        }
    }
    return false;
}

// Line `lineno` of the frame's file `file`, read from the file itself where
// the line cache holds none as it writes it: where the name is a path (not
// "<string>" and the like) to a regular file within the bound that is not
// the agent's own. Nothing of the template's runs: no loader, no import
// hook, no function of a module it could have rebound; the file is read by
// the system's calls alone, without the interpreter lock, and decoded as the
// interpreter decodes a source (its declared codec, else UTF-8), each byte
// that is no character replaced. The line cache is neither asked nor filled.
// Inside a template step nothing is read: the step may not read files, and
// what is logged there may reach it. Invalid when there is no line.
nb::object file_source_line(PyObject* file, long long lineno) {
    if (lineno < 1 || thread_sandboxed(PyThread_get_thread_ident())) return nb::object();
    if (PyUnicode_READY(file) < 0) throw nb::python_error();
    // An exact copy of the name, read from its own storage.
    nb::object name = nb::steal(PyUnicode_Substring(file, 0, PyUnicode_GET_LENGTH(file)));
    if (!name.is_valid()) throw nb::python_error();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    if (length == 0) return nb::object();
    const int kind = PyUnicode_KIND(name.ptr());
    const void* data = PyUnicode_DATA(name.ptr());
    if (PyUnicode_READ(kind, data, 0) == '<' && PyUnicode_READ(kind, data, length - 1) == '>')
        return nb::object();
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(name.ptr()));
    if (!encoded.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    std::string path(PyBytes_AS_STRING(encoded.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    if (path.find('\0') != std::string::npos) return nb::object();

    SourceFile source;
    std::string real;
    bool opened;
    {
        nb::gil_scoped_release unlocked;
        opened = source.open(path, real);
    }
    if (!opened) return nb::object();
    nb::object real_name = nb::steal(
        PyUnicode_DecodeFSDefaultAndSize(real.data(), static_cast<Py_ssize_t>(real.size())));
    if (!real_name.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    // What is read is the file the descriptor has, whatever the name says on
    // the way there (links, "..").
    if (agent_owned_path(real_name)) return nb::object();

    std::string bytes;
    std::size_t begin = 0, end = 0;
    bool found;
    {
        nb::gil_scoped_release unlocked;
        found = source.read_through_line(lineno, bytes, begin, end);
    }
    if (!found) return nb::object();
    bool marked = false;
    const SourceCodec codec = source_codec(bytes, marked);
    if (marked && begin == 0) begin = 3;
    if (begin > end) return nb::object();
    return decoded_line(std::string_view(bytes).substr(begin, end - begin), codec);
}

}  // namespace

nb::str traceback_lines(nb::handle err, nb::handle text) {
    std::vector<nb::object> frames;
    for (PyObject* tb = PyException_GetTraceback(err.ptr()); tb != nullptr;) {
        nb::object held = nb::steal(tb);
        if (!PyTraceBack_Check(tb)) break;
        frames.push_back(held);
        if (frames.size() > 50) frames.erase(frames.begin());
        PyObject* next =
            reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next);
        tb = next;
        Py_XINCREF(tb);
    }
    bp::Message out;
    out.lit("Traceback (most recent call last):\n");
    for (const nb::object& tb : frames) {
        PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(tb.ptr())->tb_frame;
        if (frame == nullptr) continue;
        nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        PyCodeObject* c = reinterpret_cast<PyCodeObject*>(code.ptr());
        nb::object line = tb.attr("tb_lineno");  // the traceback type's own
        nb::str file = exact_name(c->co_filename), name = exact_name(c->co_name);
        out.lit("  File \"").str(file).lit("\", line ").str(line).lit(", in ").str(name).lit("\n");
        // The line cache is the template's to fill too (a module it reaches
        // through others' globals): its line is read only as the cache
        // itself writes it, by the file's whole name; where it holds none so,
        // from the file itself.
        if (c->co_filename == nullptr || !PyUnicode_Check(c->co_filename)) continue;
        if (!PyLong_CheckExact(line.ptr())) continue;
        long long lineno = PyLong_AsLongLong(line.ptr());
        if (lineno == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        nb::object source = cached_source_line(c->co_filename, lineno);
        if (!source.is_valid()) source = file_source_line(c->co_filename, lineno);
        if (!source.is_valid()) continue;
        source = bp::cut_text(source.attr("strip")(), bp::kMostNameChars);
        if (bp::truthy(source)) out.lit("    ").str(source).lit("\n");
    }
    // As the interpreter ends a traceback: the type, then ": " and the text
    // where there is one (a bare `raise KeyboardInterrupt` has none).
    out.str(bp::cut_type_name(Py_TYPE(err.ptr())));
    if (bp::truthy(text)) out.lit(": ").str(text);
    return out.build();
}

nb::object error_text(nb::handle err) {
    return template_text([&]() -> nb::object { return bp::str_of(err); });
}

namespace {

// The level's number, as logging names it: the line is rendered only for a
// logger that would write it (logging itself renders a traceback only then).
int level_number(const char* level) {
    const std::string_view name(level);
    if (name == "debug") return 10;
    if (name == "info") return 20;
    if (name == "warning") return 30;
    if (name == "error") return 40;
    return 50;
}

}  // namespace

void log_traceback(nb::handle logger, const char* level, nb::handle first, nb::handle err,
                   nb::handle text) {
    if (!bp::truthy(logger.attr("isEnabledFor")(level_number(level)))) return;
    nb::object told = text.is_valid() ? nb::borrow(text) : error_text(err);
    log_line(logger, level, "%s",
             bp::Message().str(first).lit("\n").str(traceback_lines(err, told)).build());
}

void keep_template_unlogged(const char* level, nb::python_error& e, nb::handle fmt,
                            nb::handle args) {
    nb::object err = bp::caught_value(e);
    nb::list texts;
    for (nb::handle v : args) {
        if (PyUnicode_CheckExact(v.ptr()))
            texts.append(bp::cut_text(v));
        else if (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) || v.is_none())
            texts.append(bp::str_of(v));
        else
            texts.append(template_text([&]() -> nb::object { return bp::str_of(v); }));
    }
    nb::object line = nb::borrow(fmt);
    if (nb::len(texts) > 0) {
        PyObject* done = PyUnicode_Format(fmt.ptr(), nb::tuple(texts).ptr());
        if (done == nullptr)
            PyErr_Clear();
        else
            line = bp::cut_text(nb::steal(done));
    }
    bp::keep_unlogged(level, err, error_text(err), line);
}

void resolve_package_sources() {
    if (g_agent_owned_name == nullptr) {
        try {
            // The entry the module's set-up took before any template ran.
            nb::handle test = bp::cached("brindlecap._local_state_permissions.agent_owned_name");
            g_agent_owned_name = nb::borrow(test).release().ptr();
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            bp::caught_value(e);
        }
    }
    if (g_package_prefix != nullptr) return;
    try {
        nb::object file = nb::module_::import_("brindlecap").attr("__file__");
        nb::object folder = bp::call("os.path.dirname", bp::call("os.path.realpath", file));
        if (!PyUnicode_CheckExact(folder.ptr()) || PyUnicode_GET_LENGTH(folder.ptr()) < 2) return;
        nb::object prefix = folder + nb::str("/");
        g_package_prefix_chars = PyUnicode_GET_LENGTH(prefix.ptr());
        g_package_prefix = prefix.release().ptr();
    } catch (nb::python_error& e) {
        // Unresolved, the package's sources are judged as any file is.
        if (!ordinary(e)) throw;
        bp::caught_value(e);
    }
}

}  // namespace brindlecap::search
