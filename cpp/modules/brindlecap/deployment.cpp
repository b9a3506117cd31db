// The release tool: platform-tagged wheels of this package, per-era data
// binaries with per-platform toolchains and header checks, and the check and
// install of locally built updates. Remote publication is always refused.
//
// Everything it builds is real and labelled only with what it is: a wheel is
// packed from the package's own compiled build as installed on this host,
// carries every file with its digest in RECORD and is marked as
// platform-specific; a platform other than the host's is refused rather than
// given host output; an era binary for another platform is compiled only by a
// toolchain configured for that platform, against that toolchain's headers,
// and its header is checked against its label. Every failing step raises
// BuildError. The allowlist's staging, translation and compile steps are
// steps of their own; the wheel build does not run them.
//
// Settings, steps and state are read from the module object at call time, so
// an operator (or a test) can replace any of them between calls.

#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// Set once when the module is initialised, with a reference of its own that is kept for good. It
// is null before that, so no helper that goes through mod() may run earlier.
PyObject* g_module = nullptr;

nb::str S(const char* s) { return nb::str(s); }
// Looks a name up on the Python module at each call. Steps reach each other through this rather
// than by a direct C++ call, because a direct call would bypass a replacement set on the module. A
// name that is not there raises only when the lookup runs.
nb::object mod(const char* name) { return nb::getattr(nb::handle(g_module), name); }
nb::object build_error() { return mod("BuildError"); }

// Both overloads are marked as not returning, which is why functions that return a value can end
// in a call to fail without a return after it.
[[noreturn]] void fail(const bp::Message& msg) { bp::raise(build_error(), msg); }
[[noreturn]] void fail(const char* msg) { bp::raise(build_error(), msg); }

nb::object path_of(nb::handle p) { return bp::resolve("pathlib.Path")(p); }
bool exists(nb::handle p) { return bp::truthy(path_of(p).attr("exists")()); }
// Runs a command given as a list of words, without a shell, so paths with blanks need no quoting
// and patterns are not expanded. A non-zero exit does not raise; the caller has to look at the
// return code. A program that cannot be started raises instead.
nb::object run(nb::handle argv) { return bp::resolve("subprocess.run")(argv); }
nb::object returncode_of(nb::handle completed) {
    return bp::getattr_or(completed, "returncode", nb::none());
}
// None means that the completed object had no return code. It counts as not zero, so an unknown
// outcome is treated as a failure.
bool is_zero(nb::handle code) { return !code.is_none() && bp::compare(code, nb::int_(0), Py_EQ); }
bool starts_with(nb::handle text, const char* prefix) {
    return bp::truthy(nb::str(text).attr("startswith")(S(prefix)));
}
nb::object logger() { return mod("logger"); }
// PyUnicode_Concat hands back a new reference, which steal takes over without another count. Both
// sides must already be text: a path has to go through str_of first, or Python's type error is
// raised.
nb::str cat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}
// Joins major and minor without a separator, so Python 3.12 gives "cp312", the form used in
// PYTHON_VERSIONS and in wheel file names.
nb::str py_tag() {
    nb::object vi = bp::resolve("sys.version_info");
    return nb::str(bp::Message().lit("cp").str(vi.attr("major")).str(vi.attr("minor")).build());
}
nb::object sys_executable() { return bp::resolve("sys.executable"); }
// The folder is left in place after a build, since the builders return paths that lie inside it.
// Whoever takes the result decides when it can go.
nb::object make_temp_dir(nb::handle prefix) {
    return bp::resolve("tempfile.mkdtemp")(nb::arg("prefix") = prefix);
}

// ---------------------------------------------------------------- version strings

bool ascii_digits(const std::string& s) {
    // An empty field holds no digits and is refused, which is what rejects "1..2". Signs and
    // blanks are refused too, although Python's int would accept "+1" or " 1".
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

nb::tuple validate_semver(nb::handle version) {
    nb::str message = nb::str(bp::Message()
                                  .lit("Invalid version: ")
                                  .str(version)
                                  .lit(". Must be MAJOR.MINOR.PATCH")
                                  .build());
    if (!bp::truthy(version)) bp::raise(bp::ValueError(), message);
    nb::object split = version.attr("split")(S("."));
    if (!PyList_Check(split.ptr()) || nb::len(split) != 3) bp::raise(bp::ValueError(), message);
    nb::list fields = nb::borrow<nb::list>(split);
    nb::list out;
    for (nb::handle field : fields) {
        // Only ASCII digits: other scripts' digits and digit-like characters
        // are refused as invalid versions, which keeps the order sound (a
        // field that is no text, or has no UTF-8 form, holds none).
        if (!ascii_digits(bp::utf8_or_none(field).value_or(std::string())))
            bp::raise(bp::ValueError(), message);
        // Python's int has no fixed width, so a long field cannot wrap round and upset the order.
        // Leading zeros are accepted and dropped: "01" gives 1.
        out.append(bp::builtin("int")(field));
    }
    return nb::tuple(out);
}

// Compares number by number, so 0.10.0 ranks above 0.9.0, which a comparison of the texts would
// reverse. The result is -1, 0 or 1, and an invalid version on either side raises ValueError.
int compare_versions(nb::handle v1, nb::handle v2) {
    nb::tuple a = validate_semver(v1);
    nb::tuple b = validate_semver(v2);
    if (bp::compare(a, b, Py_LT)) return -1;
    if (bp::compare(a, b, Py_GT)) return 1;
    return 0;
}

// Takes the second dash-separated field of the file name:
// "brindlecap-0.2.17-cp312-cp312-win_amd64.whl" gives "0.2.17". This works because the package
// name has no dash itself. The folder is ignored and the version comes back as text. A name of
// another shape gives None instead of an error.
nb::object extract_version_from_wheel_path(nb::handle wheel_path) {
    nb::str name = nb::str(path_of(wheel_path).attr("name"));
    if (!bp::truthy(name.attr("endswith")(S(".whl")))) return nb::none();
    nb::list fields = nb::borrow<nb::list>(name.attr("split")(S("-")));
    if (nb::len(fields) < 2) return nb::none();
    nb::object version = fields[1];
    try {
        validate_semver(version);
    } catch (nb::python_error& e) {
        // Only a refused version turns into None. Any other error is passed on, so a broken
        // replacement of a step is not mistaken for a wheel without a version.
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
    return version;
}

// ---------------------------------------------------------------- host platform and toolchain

nb::object host_era_binary_platform() {
    // The labels returned here must be spelled as in PLATFORMS and in the table of
    // verify_era_binary_target, because they are compared as whole texts. A host outside these
    // five gives None, which equals no label, so nothing is treated as a host build there.
    std::string machine =
        bp::utf8_escaped(nb::str(bp::resolve("platform.machine")().attr("lower")()), "machine");
    std::string os = bp::utf8_escaped(nb::str(bp::resolve("sys.platform")), "sys.platform");
    bool x64 = machine == "x86_64" || machine == "amd64";
    bool arm = machine == "aarch64" || machine == "arm64";
    if (os.rfind("linux", 0) == 0) {
        if (x64) return S("manylinux_2_17_x86_64");
        if (arm) return S("manylinux_2_17_aarch64");
    } else if (os == "darwin") {
        if (x64) return S("macosx_11_0_x86_64");
        if (arm) return S("macosx_11_0_arm64");
    } else if (os.rfind("win", 0) == 0) {
        // Python reports "win32" on 64-bit Windows as well, so the prefix only selects the system
        // and the machine name decides whether it is x64.
        if (x64) return S("win_amd64");
    }
    return nb::none();
}

// Letters and digits are kept, every other character of the platform becomes an underscore, and
// the result is put in upper case after the unchanged prefix. With the compiler prefix,
// "win_amd64" gives BRINDLECAP_ERA_BINARY_CC_WIN_AMD64. Labels that differ only in punctuation
// share one variable.
nb::str tool_env_name(nb::handle prefix, nb::handle platform) {
    nb::list chars;
    for (nb::handle ch : bp::str_of(platform))
        chars.append(bp::truthy(ch.attr("isalnum")()) ? nb::borrow<nb::object>(ch)
                                                      : nb::object(S("_")));
    return cat(nb::str(prefix), nb::str(S("").attr("join")(chars).attr("upper")()));
}

nb::str compiler_env_name(nb::handle platform) {
    return tool_env_name(mod("ERA_BINARY_CC_ENV_PREFIX"), platform);
}
nb::str strip_env_name(nb::handle platform) {
    return tool_env_name(mod("ERA_BINARY_STRIP_ENV_PREFIX"), platform);
}
nb::str ldflags_env_name(nb::handle platform) {
    return tool_env_name(mod("ERA_BINARY_LDFLAGS_ENV_PREFIX"), platform);
}

nb::object env_get(nb::handle name) { return bp::resolve("os.environ").attr("get")(name); }
// Splits as a shell would, so a configured command may carry arguments and quoted parts: a
// compiler variable can name a program followed by its target and header options.
nb::list split_words(nb::handle value) {
    return nb::borrow<nb::list>(bp::resolve("shlex.split")(value));
}

bool is_host(nb::handle platform) {
    return bp::compare(platform, mod("_host_era_binary_platform")(), Py_EQ);
}

// Catches a value made up of blanks. It passes the callers' length test but splits into no words,
// and going on would build a command line without a program.
nb::list configured_words(nb::handle name, nb::handle value) {
    nb::list words = split_words(value);
    if (nb::len(words) == 0) fail(bp::Message().str(name).lit(" is set but empty"));
    return words;
}

// A configured command wins even for the host's own platform. Without one, the host falls back to
// gcc and any other platform is refused. An empty variable counts as not set here. The result is a
// list of words, ready to have arguments appended.
nb::list era_binary_compiler_command(nb::handle platform) {
    nb::str name = compiler_env_name(platform);
    nb::object value = env_get(name);
    if (!value.is_none() && nb::len(value) > 0) return configured_words(name, value);
    if (is_host(platform)) {
        nb::list words;
        words.append(S("gcc"));
        return words;
    }
    fail(bp::Message()
             .lit("No era binary compiler configured for platform ")
             .repr(platform)
             .lit(". Set ")
             .str(name)
             .lit(" to a platform-specific compiler command; refusing to label host compiler "
                  "output as a different platform."));
}

// Chooses in the same order as the compiler command, but a platform with neither a configured tool
// nor the host's own gives None instead of an error. strip_era_binary then leaves the binary as it
// is.
nb::object era_binary_strip_command(nb::handle platform) {
    nb::str name = strip_env_name(platform);
    nb::object value = env_get(name);
    if (!value.is_none() && nb::len(value) > 0) return configured_words(name, value);
    if (is_host(platform)) {
        nb::list words;
        words.append(S("strip"));
        return words;
    }
    return nb::none();
}

// Only an unset variable means that there are no extra flags. A variable that is set but empty
// goes on to configured_words and fails the build, unlike an empty compiler or strip variable,
// which counts as unset.
nb::list era_binary_link_flags(nb::handle platform) {
    nb::str name = ldflags_env_name(platform);
    nb::object value = env_get(name);
    if (value.is_none()) return nb::list();
    return configured_words(name, value);
}

void strip_era_binary(nb::handle platform, nb::handle output_path, nb::handle artifact_type) {
    nb::object command = mod("_era_binary_strip_command")(platform);
    if (command.is_none()) {
        bp::log_line(
            logger(), "info",
            "Skipping explicit strip for non-host %s artifact %s (no strip tool configured)",
            platform, output_path);
        return;
    }
    // A new list is made, so appending the path does not change the list object that the command
    // step returned.
    nb::list argv = nb::list(command);
    argv.append(bp::str_of(output_path));
    nb::object code = returncode_of(run(argv));
    if (!is_zero(code))
        fail(bp::Message()
                 .str(artifact_type)
                 .lit(" strip for ")
                 .str(platform)
                 .lit(" failed with exit code ")
                 .str(code));
}

// ---------------------------------------------------------------- era binary header checks

std::uint64_t read_le(const std::string& h, std::size_t at, std::size_t width) {
    // The first byte is the lowest: 3E 00 gives 62. Bytes beyond the end of the text read as zero,
    // so callers that must tell a short header from a real value check the length first. The
    // result holds at most eight bytes.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width && at + i < h.size(); ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(h[at + i])) << (8 * i);
    return v;
}
// The first byte is the highest: 00 3E gives 62. A missing byte still shifts the value, so a lone
// 01 read with width 2 gives 256.
std::uint64_t read_be(const std::string& h, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        v <<= 8;
        if (at + i < h.size()) v |= static_cast<unsigned char>(h[at + i]);
    }
    return v;
}
bool starts(const std::string& h, const char* magic, std::size_t n) {
    // The magic is built with an explicit length, so a zero byte inside it would not cut it short.
    return h.size() >= n && h.compare(0, n, std::string(magic, n)) == 0;
}

// Checks the magic, then the byte order, then the target machine. The order matters: byte 5 says
// how the two-byte machine field at offset 18 has to be read, and neither means anything in a file
// that is not ELF.
void verify_elf_machine(nb::bytes header_b, nb::handle expected, nb::handle platform,
                        nb::handle path) {
    // The size is passed along because a binary header contains zero bytes, and a plain C string
    // would stop at the first of them.
    std::string h(header_b.c_str(), header_b.size());
    // The magic is written as two literals on purpose. In one literal the E would be read as a
    // further hex digit of the escape before it, and the first byte would be wrong.
    if (!starts(h,
                "\x7f"
                "ELF",
                4))
        fail(bp::Message().str(path).lit(" for ").str(platform).lit(" is not an ELF binary"));
    // The machine field occupies bytes 18 and 19, so 20 bytes are the least that hold it. Without
    // this test read_le would fill in zeros and a cut-off file would be reported as a target
    // mismatch.
    if (h.size() < 20)
        fail(bp::Message().str(path).lit(" for ").str(platform).lit(" has a truncated ELF header"));
    // The cast to unsigned char keeps a byte of 128 or more from turning negative before it is
    // compared and printed.
    unsigned marker = static_cast<unsigned char>(h[5]);
    std::uint64_t machine;
    if (marker == 1)
        machine = read_le(h, 18, 2);
    else if (marker == 2)
        machine = read_be(h, 18, 2);
    else
        fail(bp::Message()
                 .str(path)
                 .lit(" for ")
                 .str(platform)
                 .lit(" has unknown ELF byte order ")
                 .num(marker));
    if (!bp::compare(nb::int_(machine), expected, Py_EQ))
        fail(bp::Message()
                 .str(path)
                 .lit(" target mismatch for ")
                 .str(platform)
                 .lit(": expected ELF machine ")
                 .str(expected)
                 .lit(", got ")
                 .num(static_cast<long long>(machine)));
}

void verify_macho_cpu(nb::bytes header_b, nb::handle expected, nb::handle platform,
                      nb::handle path) {
    std::string h(header_b.c_str(), header_b.size());
    std::uint64_t cpu;
    // The magic as it lies in the file gives the byte order: this form is little-endian, the one
    // below big-endian. The CPU type is in the next four bytes, so 07 00 00 01 is read as
    // 0x01000007, or 16777223, the number expected for x86_64. 32-bit and multi-architecture files
    // have other magics and are refused.
    if (starts(h, "\xcf\xfa\xed\xfe", 4)) {
        cpu = read_le(h, 4, 4);
    } else if (starts(h, "\xfe\xed\xfa\xcf", 4)) {
        // Bytes missing from a short window read as zero, as a shorter
        // big-endian number.
        std::string tail = h.substr(4, 4);
        cpu = 0;
        for (unsigned char c : tail) cpu = (cpu << 8) | c;
    } else {
        fail(bp::Message().str(path).lit(" for ").str(platform).lit(
            " is not a 64-bit Mach-O binary"));
    }
    if (!bp::compare(nb::int_(cpu), expected, Py_EQ))
        fail(bp::Message()
                 .str(path)
                 .lit(" target mismatch for ")
                 .str(platform)
                 .lit(": expected Mach-O CPU ")
                 .str(expected)
                 .lit(", got ")
                 .num(static_cast<long long>(cpu)));
}

// Follows the PE layout in steps: the "MZ" mark, the offset stored in the last four bytes of the
// 64-byte DOS header, the signature at that offset, and the machine number right after it. Each
// length is checked before the bytes behind it are used.
void verify_pe_machine(nb::bytes header_b, nb::handle expected, nb::handle platform,
                       nb::handle path) {
    std::string h(header_b.c_str(), header_b.size());
    if (!starts(h, "MZ", 2))
        fail(bp::Message().str(path).lit(" for ").str(platform).lit(" is not a PE binary"));
    if (h.size() < 64)
        fail(bp::Message().str(path).lit(" for ").str(platform).lit(" has a truncated DOS header"));
    std::uint64_t pe_offset = read_le(h, 60, 4);
    // Six bytes are needed at the offset: four of signature and two of machine number. With an
    // offset of 128 the header must have at least 134 bytes. The offset comes from 32 bits and is
    // held in 64, so the addition cannot wrap. An offset beyond the bytes read is refused as well.
    if (pe_offset + 6 > h.size())
        fail(bp::Message().str(path).lit(" for ").str(platform).lit(
            " has an invalid PE header offset"));
    // The length of 4 is given explicitly because the signature ends in two zero bytes, which a
    // plain C string would drop.
    if (h.compare(pe_offset, 4, std::string("PE\0\0", 4)) != 0)
        fail(
            bp::Message().str(path).lit(" for ").str(platform).lit(" is missing the PE signature"));
    // Bytes 64 86 are read as 0x8664, or 34404, the value the table expects for win_amd64.
    std::uint64_t machine = read_le(h, pe_offset + 4, 2);
    if (!bp::compare(nb::int_(machine), expected, Py_EQ))
        fail(bp::Message()
                 .str(path)
                 .lit(" target mismatch for ")
                 .str(platform)
                 .lit(": expected PE machine ")
                 .str(expected)
                 .lit(", got ")
                 .num(static_cast<long long>(machine)));
}

// Reads the start of the built file and hands it to the check that belongs to the platform's
// label. It returns nothing on a match and raises BuildError when the file cannot be read, is too
// short, has the wrong target or carries a label the table does not know.
void verify_era_binary_target(nb::handle platform, nb::handle binary_path) {
    nb::object path = path_of(binary_path);
    nb::object header;
    try {
        nb::object f = bp::resolve("io.open")(path, S("rb"));
        // The inner block does the work of Python's with statement: the file is closed on a failed
        // read too, and the failure then goes on to the outer handler. There only OSError becomes
        // a BuildError, with the original error as its cause.
        try {
            header = f.attr("read")(4096);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object err = bp::caught_value(e);
        bp::raise_from(
            build_error(),
            bp::Message().lit("Unable to read era binary ").str(path).lit(": ").str(err).build(),
            err);
    }
    // Four bytes are the longest magic the checks look for first, so anything shorter cannot be
    // recognised as any format.
    if (nb::len(header) < 4)
        fail(bp::Message()
                 .lit("Era binary ")
                 .str(path)
                 .lit(" is too small to verify target header"));
    struct Row {
        const char* label;
        const char* checker;
        long long expected;
    };
    // Ties each label to a check and the machine number it must find. The check is stored by its
    // module name and looked up when used, so a replaced check takes effect. A platform added to
    // PLATFORMS needs a row here, or its binary fails as unsupported after it has been compiled.
    static const Row rows[] = {
        {"manylinux_2_17_x86_64", "_verify_elf_machine", 62},
        {"manylinux_2_17_aarch64", "_verify_elf_machine", 183},
        {"macosx_11_0_x86_64", "_verify_macho_cpu", 16777223},
        {"macosx_11_0_arm64", "_verify_macho_cpu", 16777228},
        {"win_amd64", "_verify_pe_machine", 34404},
    };
    for (const Row& row : rows) {
        // A platform that is not text matches no row and ends in the unsupported error below,
        // rather than being compared with the labels.
        if (PyUnicode_Check(platform.ptr()) && bp::compare(platform, S(row.label), Py_EQ)) {
            mod(row.checker)(header, nb::int_(row.expected), platform, path);
            return;
        }
    }
    fail(bp::Message().lit("Unsupported era binary target platform: ").repr(platform));
}

// ---------------------------------------------------------------- era binary build

nb::object required_vault_source(nb::handle vault_data, nb::handle attr,
                                 nb::handle expected_suffix) {
    // An attribute that is absent and one that is None are treated alike. The file must exist
    // before its suffix is looked at, so a wrong path is reported as missing even if its suffix is
    // wrong too.
    nb::object value = bp::getattr_or(vault_data, attr, nb::none());
    if (value.is_none())
        fail(bp::Message().lit("vault_data.").str(attr).lit(" is required for era binary builds"));
    nb::object path = path_of(value);
    if (!exists(path)) fail(bp::Message().lit("Required era binary source is missing: ").str(path));
    // The suffix is compared exactly, including its case: ".PYX" is not taken for ".pyx".
    if (!bp::compare(path.attr("suffix"), expected_suffix, Py_EQ))
        fail(bp::Message()
                 .lit("vault_data.")
                 .str(attr)
                 .lit(" must point to a ")
                 .str(expected_suffix)
                 .lit(" source, got ")
                 .str(path));
    return path;
}

nb::object prepare_era_binary_sources(nb::handle build_dir, nb::handle vault_data) {
    // The copy gets the fixed name era_data.pyx whatever the source is called, because the later
    // steps read era_data.pyx and era_data.c from the build folder. A .pxd file of the source's
    // own name beside it is optional and is renamed in the same way.
    nb::object source = mod("_required_vault_source")(vault_data, S("era_data_source"), S(".pyx"));
    nb::object dir = path_of(build_dir);
    nb::object staged = dir / S("era_data.pyx");
    nb::object declaration = source.attr("with_suffix")(S(".pxd"));
    try {
        bp::resolve("shutil.copy2")(source, staged);
        if (bp::truthy(declaration.attr("exists")()))
            bp::resolve("shutil.copy2")(declaration, dir / S("era_data.pxd"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object err = bp::caught_value(e);
        bp::raise_from(build_error(),
                       bp::Message().lit("Failed to stage era binary sources: ").str(err).build(),
                       err);
    }
    return staged;
}

// The host's own headers serve only the host's own platform: a binary for
// another platform gets its headers from the compiler command configured for
// it, never from this interpreter and this numpy.
nb::list host_include_flags() {
    nb::list flags;
    flags.append(cat(S("-I"), bp::str_of(bp::resolve("sysconfig.get_paths")()[S("include")])));
    try {
        nb::object include = bp::numpy().attr("get_include")();
        if (bp::truthy(include)) flags.append(cat(S("-I"), bp::str_of(include)));
    } catch (nb::python_error& e) {
        // Without numpy the build goes on with Python's own headers. Any other error from the
        // lookup is passed on.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return flags;
}

// Translates .pyx sources (a path or a glob) to C. Cython's own translator
// runs in a process of its own: in this one it would keep some 190 MB after
// a single small file, for as long as the process lives. A `cythonize` put in
// its place (by a caller or a test) is called here.
void translate_pyx(nb::handle pyx, nb::handle compiler_directives, const char* built,
                   const char* what) {
    nb::object cythonize = mod("cythonize");
    // The module sets cythonize to None when Cython could not be imported and keeps the import
    // error, so the reason is shown here, at the first real need, and not when the module is
    // loaded.
    if (cythonize.is_none())
        fail(bp::Message()
                 .lit("Cython is required to build ")
                 .lit(built)
                 .lit(": ")
                 .str(mod("_CYTHON_IMPORT_ERROR")));
    nb::str defined_in = bp::str_of(bp::getattr_or(cythonize, "__module__", S("")));
    // The defining module's name tells Cython's own function from a replacement. Only a function
    // from a module below "Cython." is swapped for the separate process; a replacement is called
    // directly and reports failure by raising, as no return code is looked at.
    if (!starts_with(defined_in, "Cython.")) {
        cythonize(pyx, nb::arg("compiler_directives") = compiler_directives);
        return;
    }
    nb::list items;
    // Directives travel as name=value pairs joined by commas, with Python's spelling of the
    // values: a False boundscheck and a True cdivision become "boundscheck=False,cdivision=True".
    for (nb::handle kv : compiler_directives.attr("items")())
        items.append(cat(cat(bp::str_of(kv[0]), S("=")), bp::str_of(kv[1])));
    nb::object directive_arg = S(",").attr("join")(items);
    nb::list argv;
    for (nb::handle a :
         {sys_executable(), nb::object(S("-m")), nb::object(S("Cython.Build.Cythonize")),
          nb::object(S("-j")), nb::object(S("1")), nb::object(S("-X")), directive_arg})
        argv.append(a);
    // A pattern goes along unexpanded, since no shell is involved; finding the files it matches is
    // left to the translator.
    argv.append(pyx);
    nb::object code = returncode_of(run(argv));
    if (!is_zero(code))
        fail(bp::Message().lit(what).lit(" compilation failed with return code ").str(code));
}

// Stages and translates the source once, then compiles the one C file separately for each platform
// in list order, followed by strip and header check. The first failure ends the whole build, so a
// result lists binaries for all of PLATFORMS or is not returned at all. With the default list,
// each platform but the host's needs a configured compiler.
nb::dict build_era_binaries_steps(nb::handle era_number, nb::handle vault_data,
                                  nb::handle build_dir) {
    nb::list binaries;
    mod("_prepare_era_binary_sources")(build_dir, vault_data);
    nb::object dir = path_of(build_dir);
    translate_pyx(bp::str_of(dir / S("era_data.pyx")), mod("CYTHON_DIRECTIVES"), "era binaries",
                  "Cython era binary source");
    nb::list host_flags;  // built once, only when the host's platform is built
    bool host_flags_made = false;
    for (nb::handle platform : nb::list(mod("PLATFORMS"))) {
        // The platform's label is part of the file name, as in "era_data-win_amd64.so", which
        // keeps the outputs of one build apart in the shared folder. The ending is .so for every
        // platform.
        nb::object output = dir / cat(cat(S("era_data-"), bp::str_of(platform)), S(".so"));
        nb::object compiler = mod("_era_binary_compiler_command")(platform);
        nb::object link_flags = mod("_era_binary_link_flags")(platform);
        nb::list argv = nb::list(compiler);
        for (nb::handle f : nb::list(mod("C_FLAGS_UNIX"))) argv.append(f);
        argv.append(S("-fPIC"));
        if (is_host(platform)) {
            if (!host_flags_made) {
                host_flags = host_include_flags();
                host_flags_made = true;
            }
            for (nb::handle f : host_flags) argv.append(f);
        }
        argv.append(S("-shared"));
        argv.append(S("-o"));
        argv.append(bp::str_of(output));
        argv.append(bp::str_of(dir / S("era_data.c")));
        // Link flags come after the source file because linkers commonly resolve libraries from
        // left to right: a library named before the code that uses it may be dropped.
        for (nb::handle f : nb::list(link_flags)) argv.append(f);
        nb::object code = returncode_of(run(argv));
        if (!is_zero(code))
            fail(bp::Message()
                     .lit("era_data compilation for ")
                     .str(platform)
                     .lit(" failed with exit code ")
                     .str(code));
        // The check runs after the strip, so what is verified is the file as it will be handed
        // out. Only then does the path join the result.
        mod("_strip_era_binary")(platform, output, S("era_data"));
        mod("_verify_era_binary_target")(platform, output);
        binaries.append(output);
    }
    nb::dict result;
    result["era_data"] = binaries;
    // A result that was compiled earlier and came with the vault data is passed through unchanged.
    // The key is left out when there is none, so readers have to test for it.
    nb::object compiled = bp::getattr_or(vault_data, "compiled_vault_result", nb::none());
    if (!compiled.is_none()) result["compiled_vault_result"] = compiled;
    (void)era_number;
    return result;
}

// Runs `body`; a BuildError (and, where allowed, a ValueError) passes on, any
// other ordinary failure becomes a BuildError carrying its text, raised while
// the failure is handled.
template <class F>
nb::object as_build_error(bool let_value_error, F&& body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        // The order of these tests matters. A BuildError is let through first, so its message is
        // not wrapped a second time. Errors that do not derive from Exception, such as
        // KeyboardInterrupt, also pass unchanged, so an interrupt still stops the program as
        // usual.
        if (e.matches(build_error())) throw;
        if (let_value_error && e.matches(PyExc_ValueError)) throw;
        if (!e.matches(PyExc_Exception)) throw;
        nb::object err = bp::caught_value(e);
        bp::raise_with_context(build_error(), bp::str_of(err), err);
    }
}

// The era number is used only in the name of the build folder: 12 gives the prefix
// "brindlecap_era_12_". Its conversion and the creation of the folder lie outside the wrapper, so
// a number that int refuses raises Python's own error, not a BuildError.
nb::object build_era_binaries(nb::handle era_number, nb::handle vault_data) {
    nb::object prefix = nb::str(
        bp::Message().lit("brindlecap_era_").str(bp::builtin("int")(era_number)).lit("_").build());
    nb::object build_dir = path_of(make_temp_dir(prefix));
    return as_build_error(false, [&] {
        return nb::object(build_era_binaries_steps(era_number, vault_data, build_dir));
    });
}

// ---------------------------------------------------------------- allowlist and staging

// The checkout's source folder, and the library tree: a folder of that name
// holding its own source folder with a "brindlecap" package. The library's
// own allowlist entries carry the tree's name as their dotted prefix, so in
// this checkout they resolve to the package's modules in the source folder.
constexpr const char* kSourceFolder = "src";
constexpr const char* kLibraryTree = "brindlecap";
constexpr const char* kEnginePrefix = "brindlecap.simulator_engine.";

nb::object dotted_as_path(nb::handle module) {
    return path_of(nb::str(module).attr("replace")(S("."), S("/")));
}
// Appends to the whole path text. Path.with_suffix would replace whatever follows the last dot of
// the name instead.
nb::object with_suffix_appended(nb::handle path, nb::handle suffix) {
    return path_of(cat(bp::str_of(path), nb::str(suffix)));
}

nb::object resolve_allowlist_source(nb::handle module) {
    nb::object overrides = mod("_SIMULATOR_ENGINE_ALLOWLIST_SOURCE_OVERRIDES");
    // The table is asked for the full name first. An engine module that is not found is then asked
    // for without its first 11 characters, so "brindlecap.simulator_engine.backtest" is also found
    // under "simulator_engine.backtest".
    nb::object override = overrides.attr("get")(module);
    if (override.is_none() && starts_with(module, kEnginePrefix))
        override = overrides.attr("get")(nb::str(module)[nb::slice(
            nb::int_(std::string_view("brindlecap.").size()), nb::none(), nb::none())]);
    // An override that is not on disk is passed over: the entry then
    // resolves like any other.
    if (!override.is_none() && exists(override)) return path_of(override);

    // The candidates are tried in the order they are added and the first that exists wins, so a
    // package folder is preferred to a .pyx file, and that to a .py file. For
    // "functions.rotations" the search runs functions/rotations, src/functions/rotations, then the
    // same with .pyx and .py. The paths are relative, so the result depends on the current folder.
    nb::list parts = nb::borrow<nb::list>(nb::str(module).attr("split")(S(".")));
    nb::object rel = bp::resolve("pathlib.Path")(*parts);
    nb::object src = path_of(S(kSourceFolder));
    nb::list candidates;
    candidates.append(dotted_as_path(module));
    candidates.append(src / rel);
    candidates.append(with_suffix_appended(src / rel, S(".pyx")));
    candidates.append(with_suffix_appended(src / rel, S(".py")));
    if (starts_with(module, (std::string(kLibraryTree) + ".").c_str())) {
        // Only the last part of the name is looked up in the library tree, directly in its package
        // folder: "brindlecap.auth" becomes brindlecap/src/brindlecap/auth, with and without a
        // suffix.
        nb::object leaf = nb::str(module).attr("rsplit")(S("."), 1)[nb::int_(-1)];
        nb::object package = path_of(S(kLibraryTree)) / S(kSourceFolder) / S("brindlecap");
        candidates.append(package / leaf);
        candidates.append(package / cat(nb::str(leaf), S(".pyx")));
        candidates.append(package / cat(nb::str(leaf), S(".py")));
    }
    for (nb::handle c : candidates)
        if (exists(c)) return nb::borrow(c);
    return nb::none();
}

// One file copied with its times and permission bits, replacing the target.
void copy_file(nb::handle from, nb::handle to) { bp::resolve("shutil.copy2")(from, to); }

void stage_file_entry(nb::handle module, nb::handle actual_src, nb::handle target_base) {
    path_of(target_base)
        .attr("parent")
        .attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // The staged place follows the dotted name, not the source's folder. The source
    // simulator_engine/graph/dagaudit.pyx is staged as brindlecap/simulator_engine/dagaudit.pyx,
    // and its .pxd file goes beside it under the same name, where Cython looks for it.
    nb::object target_path = with_suffix_appended(target_base, path_of(actual_src).attr("suffix"));
    copy_file(actual_src, target_path);
    nb::object declaration = path_of(actual_src).attr("with_suffix")(S(".pxd"));
    if (exists(declaration)) copy_file(declaration, target_path.attr("with_suffix")(S(".pxd")));
    nb::object target_dir = target_path.attr("parent");
    // This module also gets the era data declaration beside it, taken from a fixed place in the
    // source folder. When that file is absent the copy is skipped without an error.
    if (bp::compare(module, S("brindlecap.simulator_engine.backtest"), Py_EQ)) {
        nb::object era = path_of(S(kSourceFolder)) / S("data_platform") / S("era_data_vault") /
                         S("era_data.pxd");
        if (exists(era)) copy_file(era, target_dir / S("era_data.pxd"));
    }
    nb::list include_dirs;
    nb::object own = path_of(actual_src).attr("parent");
    include_dirs.append(own);
    // Engine sources sit in subfolders such as evaluators, so include files of the folder above
    // are gathered too. All of them land flat beside the staged module, which is why names have to
    // be tracked across both folders.
    if (starts_with(module, kEnginePrefix)) include_dirs.append(own.attr("parent"));
    // The module's own folder comes first, so its include file wins over a
    // namesake in the parent folder.
    nb::object copied = nb::steal(PySet_New(nullptr));
    for (nb::handle dir : include_dirs) {
        for (nb::handle f : nb::list(bp::builtin("sorted")(dir.attr("glob")(S("*.pxi"))))) {
            if (!bp::truthy(f.attr("is_file")())) continue;
            nb::object name = f.attr("name");
            if (bp::contains(copied, name)) continue;
            PySet_Add(copied.ptr(), name.ptr());
            copy_file(f, target_dir / name);
        }
    }
}

// Places one allowlisted module below the staging folder, either as a whole package folder or as a
// single file with its companions. A name without a source is an error, not a skip. Disk errors
// become a BuildError naming both the module and the source.
void stage_allowlisted_module(nb::handle module, nb::handle staging_dir) {
    nb::object target_base = path_of(staging_dir) / dotted_as_path(module);
    nb::object actual_src = mod("_resolve_allowlist_source")(module);
    if (actual_src.is_none())
        fail(bp::Message().lit("Required allowlisted module source not found: ").str(module));
    try {
        if (bp::truthy(path_of(actual_src).attr("is_dir")())) {
            // copytree refuses a target that already exists, so staging the same package twice
            // into one folder fails here and is reported as a BuildError.
            bp::resolve("shutil.copytree")(actual_src, target_base);
            return;
        }
        stage_file_entry(module, actual_src, target_base);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object err = bp::caught_value(e);
        bp::raise_with_context(build_error(),
                               bp::Message()
                                   .lit("Failed to stage required module ")
                                   .str(module)
                                   .lit(" from ")
                                   .str(actual_src)
                                   .lit(": ")
                                   .str(err)
                                   .build(),
                               err);
    }
}

// Returns a search pattern for the translation step, not a file. The search before it stops at the
// first .pyx found and makes sure the pattern will match something, so an empty staging folder
// fails with a clear message.
nb::str ensure_staged_pyx(nb::handle staging_dir) {
    nb::object root = path_of(staging_dir);
    nb::object found = bp::builtin("next")(root.attr("rglob")(S("*.pyx")), nb::none());
    if (found.is_none())
        fail(bp::Message().lit("No Cython .pyx sources were staged under ").str(staging_dir));
    return bp::str_of(root / S("**/*.pyx"));
}

// ---------------------------------------------------------------- translation and compilation

void cythonize_wheel_sources(nb::handle pyx_glob, nb::handle compiler_directives) {
    translate_pyx(pyx_glob, compiler_directives, "Brindlecap wheels", "Cython wheel source");
}

// Compiles the translator's C files of the staging root into one shared
// object and strips it. A compile that exits non-zero fails the step: its
// output would be missing or stale, so going on would report a failed
// compile as a build. A strip that fails leaves a working, unstripped
// object and is only a warning.
void compile_c(nb::handle staging_dir) {
    nb::object root = path_of(bp::str_of(staging_dir));
    nb::str output_so = bp::str_of(root / S("output.so"));
    nb::list argv;
    argv.append(S("gcc"));
    for (nb::handle flag : nb::list(mod("C_FLAGS_UNIX"))) argv.append(flag);
    // Sorting gives the same command line on every run, whatever order the disk lists the files
    // in. The C files must already be there, so translation comes first; with none found, gcc has
    // no input and its non-zero exit fails the step.
    for (nb::handle source : nb::list(bp::builtin("sorted")(root.attr("rglob")(S("*.c")))))
        argv.append(bp::str_of(source));
    argv.append(S("-shared"));
    argv.append(S("-o"));
    argv.append(output_so);
    nb::object code = returncode_of(run(argv));
    if (!is_zero(code)) fail(bp::Message().lit("C compilation failed with return code ").str(code));
    nb::list strip;
    strip.append(S("strip"));
    strip.append(output_so);
    code = returncode_of(run(strip));
    if (!is_zero(code))
        bp::log_line(logger(), "warning", "Symbol stripping returned non-zero: %d", code);
}

// ---------------------------------------------------------------- wheel build

// The folder that holds the package this module belongs to: the installed
// package, or a checkout's source folder when the package runs from there.
// Wheels are packed from the package's own compiled build found there.
nb::object package_root() {
    // Goes from this module's own file up two levels: from root/brindlecap/deployment plus its
    // suffix to the package folder, then to root. Links are resolved first, so the parents are
    // those of the real file.
    return path_of(nb::handle(g_module).attr("__file__"))
        .attr("resolve")()
        .attr("parent")
        .attr("parent");
}

// Tells whether a dotted name has something importable in the tree: a package with __init__.py, a
// plain .py file or a compiled module. A folder without __init__.py does not count. For
// "brindlecap" alone the loop does not run and the package is looked for directly under the tree.
bool module_present(nb::handle tree, nb::handle dotted) {
    nb::list parts = nb::borrow<nb::list>(dotted.attr("split")(S(".")));
    nb::object base = path_of(tree);
    for (Py_ssize_t i = 0; i + 1 < (Py_ssize_t)nb::len(parts); ++i) base = base / parts[i];
    nb::object leaf = parts[nb::len(parts) - 1];
    if (exists(base / leaf / S("__init__.py"))) return true;
    if (exists(base / cat(leaf, S(".py")))) return true;
    if (!exists(base)) return false;
    // Compiled modules usually carry the interpreter's tag between name and suffix, as in
    // deployment.cpython-312-x86_64-linux-gnu.so. The pattern matches those; the names without a
    // tag are tested on the next line.
    nb::list matches = nb::list(base.attr("glob")(cat(leaf, S(".*.so"))));
    if (nb::len(matches) > 0) return true;
    return exists(base / cat(leaf, S(".so"))) || exists(base / cat(leaf, S(".pyd")));
}

// Gives the digest in the form a wheel's RECORD expects: base64 with the URL-friendly alphabet and
// no padding. The 32 bytes of SHA-256 make 44 characters including one "=", so 43 remain.
nb::str urlsafe_digest(nb::handle data) {
    nb::object digest = bp::resolve("hashlib.sha256")(data).attr("digest")();
    nb::object b64 = bp::resolve("base64.urlsafe_b64encode")(digest).attr("decode")(S("ascii"));
    return nb::str(b64.attr("rstrip")(S("=")));
}

// Packs the installed package into one wheel and returns a list with its path. The platform is
// taken as given and written into the file name and metadata; the test that it is the host's is
// made by build_wheel before this is called.
nb::list build_wheel_package(nb::handle name, nb::handle version, nb::handle platform,
                             nb::handle python_requires) {
    nb::object root = path_of(mod("_package_root")());
    nb::object package = root / S("brindlecap");
    if (!bp::truthy(package.attr("is_dir")()))
        fail(bp::Message().lit("No compiled package to pack under ").str(root));
    nb::object wheel_dir = path_of(make_temp_dir(S("brindlecap_wheel_")));
    nb::str dist_info =
        nb::str(bp::Message().str(name).lit("-").str(version).lit(".dist-info").build());
    nb::handle zipfile = bp::cached("zipfile");

    // Files of the package, in a stable order, with archive names relative
    // to the root; byte-code caches of the installed package stay behind.
    nb::list files;
    for (nb::handle p : nb::list(bp::builtin("sorted")(package.attr("rglob")(S("*"))))) {
        if (!bp::truthy(p.attr("is_file")())) continue;
        // Names are relative to the folder above the package, so entries in the archive start with
        // "brindlecap/" and unpack to an importable package.
        nb::object rel = p.attr("relative_to")(root);
        if (bp::contains(rel.attr("parts"), S("__pycache__"))) continue;
        if (bp::compare(p.attr("suffix"), S(".pyc"), Py_EQ)) continue;
        files.append(nb::make_tuple(p, nb::str(rel.attr("as_posix")())));
    }

    nb::list paths;
    nb::str tag = py_tag();
    // This test comes before the archive is opened, so a refused interpreter leaves no
    // half-written wheel behind.
    if (!bp::contains(mod("PYTHON_VERSIONS"), tag))
        fail(bp::Message()
                 .lit("This interpreter's tag ")
                 .repr(tag)
                 .lit(" is not among PYTHON_VERSIONS"));
    // The compiled modules are specific to the interpreter that built them:
    // one archive, for that interpreter's tag only.
    nb::str file_name = nb::str(bp::Message()
                                    .str(name)
                                    .lit("-")
                                    .str(version)
                                    .lit("-")
                                    .str(tag)
                                    .lit("-")
                                    .str(tag)
                                    .lit("-")
                                    .str(platform)
                                    .lit(".whl")
                                    .build());
    nb::object archive_path = wheel_dir / file_name;
    nb::object archive = zipfile.attr("ZipFile")(
        archive_path, S("w"), nb::arg("compression") = zipfile.attr("ZIP_STORED"));
    try {
        nb::list record;
        // Writes a file and notes its RECORD line in one step, from the same bytes, so the listed
        // digest and size belong to what was stored. Anything added to the archive without it
        // would be missing from RECORD.
        auto add = [&](nb::handle arcname, nb::handle data) {
            archive.attr("writestr")(arcname, data);
            record.append(nb::str(bp::Message()
                                      .str(arcname)
                                      .lit(",sha256=")
                                      .str(urlsafe_digest(data))
                                      .lit(",")
                                      .num(static_cast<long long>(nb::len(data)))
                                      .build()));
        };
        for (nb::handle item : files) add(item[1], item[0].attr("read_bytes")());
        auto text = [](const bp::Message& m) { return m.build().attr("encode")(S("utf-8")); };
        add(cat(dist_info, S("/METADATA")), text(bp::Message()
                                                     .lit("Metadata-Version: 2.1\nName: ")
                                                     .str(name)
                                                     .lit("\nVersion: ")
                                                     .str(version)
                                                     .lit("\nRequires-Python: ")
                                                     .str(python_requires)
                                                     .lit("\n")));
        // The tag has to agree with the one in the file name. "Root-Is-Purelib: false" tells
        // installers that the wheel holds compiled code and belongs in the platform-specific
        // folder.
        add(cat(dist_info, S("/WHEEL")), text(bp::Message()
                                                  .lit("Wheel-Version: 1.0\n"
                                                       "Generator: brindlecap.deployment\n"
                                                       "Root-Is-Purelib: false\nTag: ")
                                                  .str(tag)
                                                  .lit("-")
                                                  .str(tag)
                                                  .lit("-")
                                                  .str(platform)
                                                  .lit("\n")));
        nb::str record_name = cat(dist_info, S("/RECORD"));
        // RECORD lists itself with an empty digest and size, because it cannot contain its own
        // digest. For the same reason it is written last and not through add.
        record.append(cat(record_name, S(",,")));
        nb::str record_text = cat(S("\n").attr("join")(record), S("\n"));
        archive.attr("writestr")(record_name, record_text.attr("encode")(S("utf-8")));
    } catch (...) {
        archive.attr("close")();
        throw;
    }
    // Closing writes the archive's table of contents, without which a zip file cannot be read, so
    // it has to happen before the path is returned. After a failure the archive is closed as well,
    // and the error goes on.
    archive.attr("close")();
    paths.append(archive_path);
    return paths;
}

void run_release_tests() {
    nb::list argv;
    // The current interpreter is used, so the tests run with the same Python whose tag the wheel
    // carries. The selection is a relative path, so the step depends on the current folder. The
    // run stops at the first failed test.
    argv.append(sys_executable());
    argv.append(S("-m"));
    argv.append(S("pytest"));
    argv.append(S("-q"));
    argv.append(mod("_RELEASE_SMOKE_SELECTION"));
    argv.append(S("--maxfail=1"));
    nb::object code = returncode_of(run(argv));
    if (is_zero(code)) return;
    // Exit status 5 means nothing was collected: a smoke step that checked
    // nothing has not passed.
    if (!code.is_none() && bp::compare(code, nb::int_(5), Py_EQ))
        fail("Release smoke test collected no tests");
    fail(bp::Message().lit("Release tests failed with return code ").str(code));
}

// Refuses bad input first, then packs, tests and records. Version, allowlist and every platform
// tag are checked before any file is written, so one foreign tag among several stops the call with
// nothing built.
nb::object build_wheel(nb::handle version, nb::handle platforms) {
    mod("_validate_semver")(version);
    nb::object allowlist = mod("WHEEL_ALLOWLIST");
    if (nb::len(allowlist) == 0) fail("WHEEL_ALLOWLIST is empty \u2014 no modules to build");
    nb::object host = mod("_host_era_binary_platform")();
    for (nb::handle tag : nb::list(platforms)) {
        if (!bp::compare(tag, host, Py_EQ))
            fail(bp::Message()
                     .lit("Cannot build a wheel for platform ")
                     .repr(tag)
                     .lit(" on this host (host platform ")
                     .repr(host)
                     .lit("); refusing to label host build output as a different platform."));
    }
    // The flag lets a ValueError through unchanged, so a refused value keeps its own type; other
    // ordinary failures become a BuildError.
    return as_build_error(true, [&] {
        nb::object tree = mod("_package_root")();
        for (nb::handle module : nb::list(mod("_WHEEL_REQUIRED_MODULES")))
            if (!module_present(tree, module))
                fail(bp::Message()
                         .lit("Required allowlisted module missing from the compiled package: ")
                         .str(module));
        nb::list results;
        for (nb::handle tag : nb::list(platforms)) {
            // The step is called with keywords because it is registered as keyword-only. A
            // replacement must accept these four names and return something that can be iterated.
            nb::object built = mod("_build_wheel_package")(
                nb::arg("name") = S("brindlecap"), nb::arg("version") = version,
                nb::arg("platform") = tag, nb::arg("python_requires") = S(">=3.10"));
            for (nb::handle p : built) results.append(p);
        }
        // The tests run after packing but before the wheels are recorded. If they fail, the files
        // stay on disk, but check_update and auto_update do not learn of them.
        mod("_run_release_tests")();
        nb::list recorded;
        for (nb::handle p : results)
            if (exists(p)) recorded.append(p);
        // The list is replaced, not extended, so it describes the latest successful build. It
        // lives on the module, so a new process starts with an empty one.
        nb::setattr(nb::handle(g_module), "_LAST_BUILT_WHEELS", recorded);
        return nb::object(results);
    });
}

// ---------------------------------------------------------------- local updates

nb::list cached_wheel_candidates() {
    nb::str tag = py_tag();
    // A wheel name carries the tag twice, once for the interpreter and once for its binary
    // interface, so "-cp312-cp312-" finds wheels made for exactly this Python.
    nb::str doubled = nb::str(bp::Message().lit("-").str(tag).lit("-").str(tag).lit("-").build());
    std::string system = bp::utf8_escaped(nb::str(bp::resolve("sys.platform")), "sys.platform");
    const char* marker = nullptr;
    if (system.rfind("linux", 0) == 0)
        marker = "manylinux_2_17_x86_64";
    else if (system == "darwin")
        marker = "macosx_11_0";
    else if (system.rfind("win", 0) == 0)
        marker = "win_amd64";

    // Paths are remembered as text, so a wheel listed twice is offered once. Files that have gone
    // since the build, and names without a valid version, are passed over silently.
    nb::object seen = bp::builtin("set")();
    nb::list scored;
    for (nb::handle entry : nb::list(mod("_LAST_BUILT_WHEELS"))) {
        nb::object path = path_of(entry);
        if (!exists(path)) continue;
        nb::str key = bp::str_of(path);
        if (bp::contains(seen, key)) continue;
        seen.attr("add")(key);
        nb::object version = mod("_extract_version_from_wheel_path")(path);
        if (version.is_none()) continue;
        nb::str name = nb::str(path.attr("name"));
        int score = 0;
        if (bp::contains(name, doubled)) score += 2;
        if (marker && bp::contains(name, S(marker))) score += 1;
        // The version comes first in the tuple and decides the order; the score only settles ties
        // between equal versions. Version 0.3.0 with score 0 is therefore offered before 0.2.17
        // with the full score of 3, made up of 2 for the interpreter and 1 for the platform.
        scored.append(nb::make_tuple(mod("_validate_semver")(version), score, path));
    }
    scored.attr("sort")(nb::arg("reverse") = true);
    nb::list out;
    for (nb::handle item : scored) out.append(item[2]);
    return out;
}

// Turns the refusal of the version step into false. Errors of any other kind still reach the
// caller.
bool valid_version(nb::handle v) {
    try {
        mod("_validate_semver")(v);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// Reads the version from what is installed. Without a target it asks pip of the current
// interpreter; with one it reads the names of the metadata folders there. Either way None means
// that no valid version could be read, whatever the cause.
nb::object installed_brindlecap_version(nb::handle install_target) {
    if (install_target.is_none()) {
        nb::object completed;
        try {
            nb::list argv;
            for (const char* a : {"-m", "pip", "show", "brindlecap"}) argv.append(S(a));
            argv.insert(0, sys_executable());
            completed =
                bp::resolve("subprocess.run")(argv, nb::arg("capture_output") = true,
                                              nb::arg("text") = true, nb::arg("check") = false);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return nb::none();
        }
        if (!is_zero(returncode_of(completed))) return nb::none();
        nb::object out = bp::getattr_or(completed, "stdout", nb::none());
        if (!bp::truthy(out)) return nb::none();
        for (nb::handle line : nb::list(out.attr("splitlines")())) {
            if (!bp::truthy(line.attr("startswith")(S("Version:")))) continue;
            // Splits at the first colon only and trims the rest: "Version: 0.2.17" gives "0.2.17".
            // The first such line decides, and if its value is not a valid version the answer is
            // None.
            nb::object value = nb::str(line).attr("split")(S(":"), 1)[1].attr("strip")();
            return valid_version(value) ? value : nb::object(nb::none());
        }
        return nb::none();
    }
    nb::object best = nb::none();
    for (nb::handle entry : path_of(install_target).attr("glob")(S("brindlecap-*.dist-info"))) {
        nb::str name = nb::str(entry.attr("name"));
        Py_ssize_t n = nb::len(name);
        constexpr Py_ssize_t head = 11;  // "brindlecap-"
        constexpr Py_ssize_t tail = 10;  // ".dist-info"
        if (n < head + tail) continue;
        // Cuts the fixed start and end off the folder name. "brindlecap-0.2.17.dist-info" has 27
        // characters, so the slice runs from 11 to 17 and leaves "0.2.17".
        nb::object candidate = name[nb::slice(nb::int_(head), nb::int_(n - tail), nb::none())];
        if (!valid_version(candidate)) continue;
        // A target may hold metadata of more than one version; the highest valid one is reported,
        // whatever order the folder is listed in.
        if (best.is_none() || nb::cast<int>(mod("_compare_versions")(best, candidate)) < 0)
            best = candidate;
    }
    return best;
}

// Only what was read back from the installed package counts: a version taken
// from a file name or from the requested minimum proves nothing about what
// landed, so without a readable installed version there is no version.
nb::object resolve_updated_version(nb::handle min_library_version, nb::handle preferred_version,
                                   nb::handle install_target) {
    (void)min_library_version;
    (void)preferred_version;
    return mod("_installed_brindlecap_version")(install_target);
}

// Returns the version text of a newer local wheel, or None. The candidates come newest first, so
// the first that beats the current version is also the newest. An equal version is not an update.
// Nothing is installed here.
nb::object check_update(nb::handle current_version) {
    mod("_validate_semver")(current_version);
    for (nb::handle wheel : nb::list(mod("_cached_wheel_candidates")())) {
        nb::object version = mod("_extract_version_from_wheel_path")(wheel);
        if (version.is_none()) continue;
        if (nb::cast<int>(mod("_compare_versions")(version, current_version)) > 0) return version;
    }
    return nb::none();
}

nb::object auto_update(nb::handle min_library_version) {
    mod("_validate_semver")(min_library_version);
    bool current_meets_min =
        nb::cast<int>(mod("_compare_versions")(mod("_CURRENT_VERSION"), min_library_version)) >= 0;
    nb::object preferred = nb::none();
    // The wheel goes into a fresh folder by way of pip's target option, so the running
    // installation is not touched. The same folder is then read to find out what was installed.
    nb::object target = make_temp_dir(S("brindlecap_auto_update_"));
    bool pip_succeeded = false;
    for (nb::handle wheel : nb::list(mod("_cached_wheel_candidates")())) {
        nb::object version = mod("_extract_version_from_wheel_path")(wheel);
        if (!version.is_none()) preferred = version;
        try {
            nb::list argv;
            argv.append(sys_executable());
            for (const char* a :
                 {"-m", "pip", "install", "--upgrade", "--ignore-installed", "--target"})
                argv.append(S(a));
            argv.append(bp::str_of(target));
            argv.append(bp::str_of(wheel));
            nb::object completed = bp::resolve("subprocess.run")(argv, nb::arg("check") = false);
            // The loop stops at the first wheel pip accepts. Those after it are not newer, given
            // the order of the candidates, so they could not meet a minimum that this one misses.
            // A non-zero exit or an exception only moves on to the next wheel.
            if (is_zero(returncode_of(completed))) {
                pip_succeeded = true;
                break;
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            bp::log_line(logger(), "warning", "local wheel install failed: %s",
                         bp::caught_value(e));
        }
    }
    if (pip_succeeded) {
        nb::object actual = mod("_resolve_updated_version")(min_library_version, preferred, target);
        // A zero exit from pip is not enough. The version read back from the target must be
        // readable and at least the minimum; otherwise the call goes on to the fallback below as
        // if no wheel had been installed.
        if (!actual.is_none() &&
            nb::cast<int>(mod("_compare_versions")(actual, min_library_version)) >= 0)
            return mod("UpdateResult")(true, actual, nb::none());
    }
    if (current_meets_min)
        return mod("UpdateResult")(
            false, nb::none(),
            S("Could not auto-update from a local wheel. Current version acceptable."));
    bp::raise(mod("LibraryUpdateRequired"),
              bp::Message()
                  .lit("brindlecap >= ")
                  .str(min_library_version)
                  .lit(" required. Build a local wheel with build_wheel() and install it with: "
                       "pip install --upgrade /path/to/brindlecap-*.whl"));
}

// Raises whatever the argument is; the parameter has no name because it is never read.
[[noreturn]] void publish_wheel(nb::handle) {
    bp::raise(mod("LocalWheelOnlyError"),
              "Publishing brindlecap wheels to PyPI is disabled. Use build_wheel() and install "
              "the locally built .whl file directly.");
}

// ---------------------------------------------------------------- records

void update_result_init(nb::handle self, nb::handle success, nb::handle new_version,
                        nb::handle warning) {
    nb::setattr(self, "success", success);
    nb::setattr(self, "new_version", new_version);
    nb::setattr(self, "warning", warning);
}

void vault_data_init(nb::handle self, nb::handle era_data_source, nb::handle backtester_source,
                     nb::handle compiled_vault_result) {
    // Both sources are turned into pathlib paths at construction. Whether the file exists and has
    // the right suffix is not tested here but in required_vault_source, when a build asks for it.
    nb::setattr(self, "era_data_source", path_of(era_data_source));
    nb::setattr(self, "backtester_source", path_of(backtester_source));
    nb::setattr(self, "compiled_vault_result", compiled_vault_result);
}

}  // namespace

BRINDLECAP_MODULE(deployment, m) {
    m.doc() =
        "Local release tool: platform-tagged wheels, per-era data binaries and locally built "
        "updates.";
    g_module = m.inc_ref().ptr();

    m.attr("logger") = bp::resolve("logging.getLogger")(S("brindlecap.deployment"));
    m.attr("_CYTHON_IMPORT_ERROR") = nb::none();
    // Set to None first, so that the attribute exists even when the import below fails and
    // translate_pyx can test it.
    m.attr("cythonize") = nb::none();
    {
        PyObject* build = PyImport_ImportModule("Cython.Build");
        if (build) {
            nb::object b = nb::steal(build);
            m.attr("cythonize") = b.attr("cythonize");
        } else {
            // A missing Cython is tolerated, since only the translation steps need it. Any other
            // error during its import stops this module from loading.
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
            PyObject *type, *value, *tb;
            // Fetching clears the pending error, which must not be left set when the module
            // returns normally. Normalising makes sure the value is a real exception object with a
            // readable text. The value's reference passes to the module attribute; the other two
            // are released here.
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            if (tb) PyException_SetTraceback(value, tb);
            m.attr("_CYTHON_IMPORT_ERROR") = nb::steal(value);
            Py_XDECREF(type);
            Py_XDECREF(tb);
        }
    }

    // auto_update measures the requested minimum against this text, so it has to stay in
    // MAJOR.MINOR.PATCH form or the comparison raises.
    m.attr("_CURRENT_VERSION") = S("0.2.17");
    m.attr("_LAST_BUILT_WHEELS") = nb::list();
    nb::list platforms;
    for (const char* p : {"manylinux_2_17_x86_64", "manylinux_2_17_aarch64", "macosx_11_0_x86_64",
                          "macosx_11_0_arm64", "win_amd64"})
        platforms.append(S(p));
    m.attr("PLATFORMS") = platforms;
    nb::list pythons;
    for (const char* p : {"cp310", "cp311", "cp312", "cp313"}) pythons.append(S(p));
    m.attr("PYTHON_VERSIONS") = pythons;
    nb::dict directives;
    // These settings change how translated code behaves. Without bounds checks an index out of
    // range is not caught, and with C division -7 // 2 gives -3 instead of Python's -4 and a zero
    // divisor is not reported. Sources built with them have to allow for both.
    directives["binding"] = false;
    directives["emit_code_comments"] = false;
    directives["embedsignature"] = false;
    directives["boundscheck"] = false;
    directives["cdivision"] = true;
    m.attr("CYTHON_DIRECTIVES") = directives;
    nb::list cflags;
    // These flags go to every compile, in compile_c and for each era platform, so a compiler
    // configured for another platform must accept gcc-style options. "-s" already drops symbols
    // while linking, ahead of the separate strip step.
    for (const char* f : {"-O3", "-s", "-DNDEBUG", "-fvisibility=hidden"}) cflags.append(S(f));
    m.attr("C_FLAGS_UNIX") = cflags;
    m.attr("ERA_BINARY_CC_ENV_PREFIX") = S("BRINDLECAP_ERA_BINARY_CC_");
    m.attr("ERA_BINARY_STRIP_ENV_PREFIX") = S("BRINDLECAP_ERA_BINARY_STRIP_");
    m.attr("ERA_BINARY_LDFLAGS_ENV_PREFIX") = S("BRINDLECAP_ERA_BINARY_LDFLAGS_");
    nb::list allowlist;
    for (const char* mname :
         {"functions.rotations", "functions.filtrations", "functions.reductions",
          "functions.aggregators", "brindlecap.simulator_engine.dagaudit",
          "brindlecap.simulator_engine.formulacalc", "brindlecap.simulator_engine.backtest",
          "brindlecap.simulator_engine.statistic_engines",
          "brindlecap.simulator_engine.correlation", "brindlecap.simulator_engine.lotrunner",
          "brindlecap.simulator_engine.live_evaluation",
          "brindlecap.simulator_engine.checkpointing", "brindlecap.simulator_engine.live_analytics",
          "brindlecap.simulator_engine.hostsensing"})
        allowlist.append(S(mname));
    for (const char* leaf : {"auth", "sync", "obfuscation", "submit", "search_tracking",
                             "search_analytics", "search_templates", "joinflow", "deployment"})
        allowlist.append(S((std::string(kLibraryTree) + "." + leaf).c_str()));
    m.attr("WHEEL_ALLOWLIST") = allowlist;
    nb::dict overrides;
    // Each module's single source file, below the source folder.
    static const char* const kOverrides[][2] = {
        {"brindlecap.simulator_engine.dagaudit", "simulator_engine/graph/dagaudit.pyx"},
        {"brindlecap.simulator_engine.formulacalc", "simulator_engine/evaluators/formulacalc.pyx"},
        {"brindlecap.simulator_engine.backtest", "simulator_engine/evaluators/backtest.pyx"},
        {"brindlecap.simulator_engine.correlation", "simulator_engine/aggregation/correlation.pyx"},
        {"brindlecap.simulator_engine.lotrunner", "simulator_engine/aggregation/lotrunner.pyx"},
        {"brindlecap.simulator_engine.live_evaluation",
         "simulator_engine/evaluators/live_evaluation.pyx"},
        {"brindlecap.simulator_engine.checkpointing",
         "simulator_engine/persistence/checkpointing.pyx"},
        {"brindlecap.simulator_engine.live_analytics",
         "simulator_engine/evaluators/live_analytics.pyx"},
        {"brindlecap.simulator_engine.hostsensing", "simulator_engine/hostsensing.pyx"},
    };
    // The paths are relative to the current folder and are not checked here. An engine module
    // without an entry, such as statistic_engines, is found through the general candidates
    // instead.
    for (const auto& o : kOverrides) overrides[o[0]] = path_of(S(kSourceFolder)) / S(o[1]);
    m.attr("_SIMULATOR_ENGINE_ALLOWLIST_SOURCE_OVERRIDES") = overrides;
    // What the release tool checks before packing: the modules a built wheel
    // must carry. The allowlist above names sources to stage and translate,
    // which this package's own compiled build does not use.
    nb::list required;
    for (const char* mname :
         {"brindlecap", "brindlecap.functions.rotations._boilerplate", "brindlecap._gridparcel",
          "brindlecap.data_platform.reference_mapping.entityform", "brindlecap.deployment",
          "brindlecap.simulator_engine.correlation", "brindlecap.simulator_engine.passmark",
          "brindlecap.simulator_engine.hostsensing"})
        required.append(S(mname));
    // build_wheel looks for these names with module_present in the tree it is about to pack, and
    // the first missing one stops the build before a wheel is made.
    m.attr("_WHEEL_REQUIRED_MODULES") = required;
    m.attr("_RELEASE_SMOKE_SELECTION") = S("tests/deployment/test_release_smoke.py");

    nb::handle exc = PyExc_Exception;
    // The errors are kept as module attributes, and fail looks BuildError up there on each use.
    // They must therefore stay registered under these names.
    m.attr("BuildError") =
        bp::make_exception_class(m, "BuildError", exc, "Raised on compilation failure.");
    m.attr("PublishError") = bp::make_exception_class(
        m, "PublishError", exc, "Raised when wheel publishing is unavailable or fails.");
    // Deriving from PublishError lets a caller that handles publishing failures in general catch
    // the refusal from publish_wheel as well.
    m.attr("LocalWheelOnlyError") = bp::make_exception_class(
        m, "LocalWheelOnlyError", m.attr("PublishError"),
        "Raised when a caller attempts a disabled remote package operation.");
    m.attr("LibraryUpdateRequired") = bp::make_exception_class(
        m, "LibraryUpdateRequired", exc,
        "Raised when current version < min_library_version and auto-update fails.");
    {
        nb::dict ns;
        // The order of success, new version and warning matters, because auto_update passes the
        // three by position.
        ns["__init__"] = bp::method(m, "UpdateResult", "__init__", &update_result_init,
                                    nb::arg("success").none(), nb::arg("new_version").none(),
                                    nb::arg("warning").none());
        m.attr("UpdateResult") =
            bp::make_class(m, "UpdateResult", nb::tuple(), ns, "Result of auto_update attempt.");
    }
    {
        nb::dict ns;
        ns["__init__"] =
            bp::method(m, "VaultData", "__init__", &vault_data_init,
                       nb::arg("era_data_source").none(), nb::arg("backtester_source").none(),
                       nb::arg("compiled_vault_result").none() = nb::none());
        m.attr("VaultData") = bp::make_class(m, "VaultData", nb::tuple(), ns,
                                             "Sources that one era's binary build needs.");
    }

    // The underscore names registered from here on are the ones the steps use to find each other
    // through mod(). Renaming one here without changing those texts still compiles and fails only
    // when the step is reached.
    m.def("_validate_semver", &validate_semver, nb::arg("version").none(),
          "Validate and parse a MAJOR.MINOR.PATCH version string.");
    m.def("_compare_versions", &compare_versions, nb::arg("v1").none(), nb::arg("v2").none(),
          "Compare two semver strings numerically.");
    m.def("_extract_version_from_wheel_path", &extract_version_from_wheel_path,
          nb::arg("wheel_path").none());

    m.def("_era_binary_tool_env_name", &tool_env_name, nb::arg("prefix").none(),
          nb::arg("platform").none());
    m.def("_era_binary_compiler_env_name", &compiler_env_name, nb::arg("platform").none());
    m.def("_era_binary_strip_env_name", &strip_env_name, nb::arg("platform").none());
    m.def("_era_binary_ldflags_env_name", &ldflags_env_name, nb::arg("platform").none());
    m.def("_host_era_binary_platform", &host_era_binary_platform);
    m.def("_era_binary_compiler_command", &era_binary_compiler_command, nb::arg("platform").none());
    m.def("_era_binary_strip_command", &era_binary_strip_command, nb::arg("platform").none());
    m.def("_era_binary_link_flags", &era_binary_link_flags, nb::arg("platform").none());
    m.def("_strip_era_binary", &strip_era_binary, nb::arg("platform").none(),
          nb::arg("output_path").none(), nb::arg("artifact_type").none());

    m.def("_verify_era_binary_target", &verify_era_binary_target, nb::arg("platform").none(),
          nb::arg("binary_path").none(),
          "Fail closed when a compiled era binary's header does not match its label.");
    m.def("_verify_elf_machine", &verify_elf_machine, nb::arg("header"),
          nb::arg("expected_machine").none(), nb::arg("platform").none(), nb::arg("path").none());
    m.def("_verify_macho_cpu", &verify_macho_cpu, nb::arg("header"), nb::arg("expected_cpu").none(),
          nb::arg("platform").none(), nb::arg("path").none());
    m.def("_verify_pe_machine", &verify_pe_machine, nb::arg("header"),
          nb::arg("expected_machine").none(), nb::arg("platform").none(), nb::arg("path").none());

    m.def("_required_vault_source", &required_vault_source, nb::arg("vault_data").none(),
          nb::arg("attr").none(), nb::arg("expected_suffix").none());
    m.def("_prepare_era_binary_sources", &prepare_era_binary_sources, nb::arg("build_dir").none(),
          nb::arg("vault_data").none());
    m.def("build_era_binaries", &build_era_binaries, nb::arg("era_number").none(),
          nb::arg("vault_data").none(),
          "Build the era-data binary of one era for every platform of PLATFORMS.");

    m.def("_resolve_allowlist_source", &resolve_allowlist_source, nb::arg("module").none());
    m.def("_stage_allowlisted_module", &stage_allowlisted_module, nb::arg("module").none(),
          nb::arg("staging_dir").none());
    m.def("_ensure_staged_pyx", &ensure_staged_pyx, nb::arg("staging_dir").none());
    m.def("_cythonize_wheel_sources", &cythonize_wheel_sources, nb::arg("pyx_glob").none(),
          nb::arg("compiler_directives").none());
    m.def("_compile_c", &compile_c, nb::arg("staging_dir").none());
    m.def("_package_root", &package_root);
    // Keyword-only, so name, version and platform, which are all texts, cannot be swapped by
    // position.
    m.def("_build_wheel_package", &build_wheel_package, nb::kw_only(), nb::arg("name").none(),
          nb::arg("version").none(), nb::arg("platform").none(), nb::arg("python_requires").none());
    m.def("_run_release_tests", &run_release_tests,
          "Run a lightweight release smoke suite. Raises BuildError on failures.");
    m.def("build_wheel", &build_wheel, nb::arg("version").none(), nb::arg("platforms").none(),
          "Build this package's wheels for the given platform tags (the host's only).");

    m.def("_cached_wheel_candidates", &cached_wheel_candidates);
    // Leaving the target out selects the pip query of the current interpreter; passing a folder
    // selects the reading of its metadata folders.
    m.def("_installed_brindlecap_version", &installed_brindlecap_version,
          nb::arg("install_target").none() = nb::none());
    m.def("_resolve_updated_version", &resolve_updated_version,
          nb::arg("min_library_version").none(), nb::arg("preferred_version").none() = nb::none(),
          nb::arg("install_target").none() = nb::none());
    m.def("check_update", &check_update, nb::arg("current_version").none(),
          "Check locally built wheels for a version strictly newer than current_version.");
    m.def("auto_update", &auto_update, nb::arg("min_library_version").none(),
          "Auto-install from the local built-wheel cache, with explicit failure handling.");
    m.def("publish_wheel", &publish_wheel, nb::arg("wheel_paths").none(),
          "Reject remote publishing; brindlecap is distributed as local wheels only.");
}
