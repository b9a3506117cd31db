#pragma once
// Native kernels that stand for their compute only while a condition holds:
// a compute that calls a module function on every call (which a caller may
// replace) has a kernel that runs the package's own form of that function.

#include "brindlecap/py/rotation.hpp"

namespace brindlecap::py::rotation {

// Records `holds` as the condition of `kernel`: wherever the kernel is
// resolved for an instance (the call protocol, the evaluator's native road)
// it is tested, with the interpreter lock held; while it fails, calls take
// the Python-level compute. It must run no Python code (it may be tested
// while instance locks are held). Recorded at import, never removed.
BRINDLECAP_PY_API void register_kernel_condition(const NativeKernel* kernel,
                                                 bool (*holds)() noexcept);

// Records `fn`, a function the package made natively, under `key` (a module
// records its own functions when it is imported), and the one recorded
// (borrowed, kept for the process), or null before that.
BRINDLECAP_PY_API void register_native_function(const char* key, nb::handle fn);
BRINDLECAP_PY_API PyObject* native_function(const char* key) noexcept;

// Whether the module `module` is loaded (in sys.modules, a plain module) and
// its attribute `name` is the native function recorded under `key`, found
// without running Python code.
BRINDLECAP_PY_API bool loaded_function_is_native(const char* module, const char* name,
                                                 const char* key) noexcept;
// The same for names the caller keeps as interned str objects (made once, so
// that a test made on every call makes no string); false for a null name.
BRINDLECAP_PY_API bool loaded_function_is_native(PyObject* module, PyObject* name,
                                                 const char* key) noexcept;

// The condition of a kernel standing for a compute that calls its module's
// function `Names::function` as it stands: the kernel holds while that is
// still the function the module made. bind() runs in the module's set-up
// (records the function, interns the names once, registers the condition
// on `kernel`); `Names` gives `module`, `function` and `key` as C strings.
template <class Names>
struct OwnModuleFunction {
    static bool holds() noexcept {
        return loaded_function_is_native(module_, function_, Names::key);
    }
    static void bind(nb::module_& m, const NativeKernel* kernel) {
        module_ = PyUnicode_InternFromString(Names::module);
        function_ = PyUnicode_InternFromString(Names::function);
        if (!module_ || !function_) throw nb::python_error();
        register_native_function(Names::key, m.attr(Names::function));
        register_kernel_condition(kernel, &holds);
    }

  private:
    static inline PyObject* module_ = nullptr;
    static inline PyObject* function_ = nullptr;
};

}  // namespace brindlecap::py::rotation
