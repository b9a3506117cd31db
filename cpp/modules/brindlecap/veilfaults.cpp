// The exception classes of the obfuscation package.
#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

BRINDLECAP_MODULE(veilfaults, m) {
    m.doc() = "Shared exception classes for the obfuscation package.";

    struct Spec {
        const char* name;
        // A borrowed pointer: the PyExc_ objects live as long as the interpreter, so the table
        // takes no reference.
        PyObject* base;
        const char* doc;
    };
    const Spec specs[] = {
        {"ConfigError", PyExc_Exception,
         "Raised for configuration errors (e.g., missing env vars)."},
        {"DecryptionError", PyExc_Exception, "Raised when AES-GCM decryption fails."},
        {"EncryptionError", PyExc_Exception, "Raised when AES-GCM encryption fails."},
        {"ObfuscationNotInitializedError", PyExc_RuntimeError,
         "Raised when an obfuscation lookup table is accessed before initialization."},
    };
    for (const Spec& s : specs) {
        m.attr(s.name) = bp::make_exception_class(m, s.name, nb::handle(s.base), s.doc);
    }
    // The classes report this module whatever name it was loaded under.
    for (const Spec& s : specs) {
        // Pickle finds a class by its module and name, so this text must stay an importable path
        // that holds the class.
        nb::setattr(m.attr(s.name), "__module__", nb::str("brindlecap.veilfaults"));
    }
}
