// The native driver of the evaluator's row loop.
#include "native.hpp"

#include "brindlecap/py/capi.hpp"
#include "brindlecap/py/state.hpp"

namespace formulacalc {

namespace {

PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;  // kept for the life of the process
}

PyObject* k_compute() {
    static PyObject* s = interned("compute");
    return s;
}
PyObject* k_arity() {
    static PyObject* s = interned("arity");
    return s;
}
// The arity declared beside the compute that the instance resolves must be
// the number of inputs, or the kernel would read inputs that are not there.
bool arity_fits(PyObject* self, Py_ssize_t n_args, const rot::NativeKernel* kernel) {
    PyObject* mro = Py_TYPE(self)->tp_mro;
    if (!mro) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = brindlecap::py::capi::type_dict((PyTypeObject*)PyTuple_GET_ITEM(mro, i));
        if (!dict) continue;
        PyObject* compute = PyDict_GetItemWithError(dict, k_compute());
        if (!compute) {
            if (PyErr_Occurred()) throw nb::python_error();
            // A class below the one defining compute that overrides a method
            // the kernel stands for takes the Python path.
            for (const char* method : kernel->stands_for)
                if (PyDict_GetItemString(dict, method)) return false;
            continue;
        }
        PyObject* arity = PyDict_GetItemWithError(dict, k_arity());
        if (!arity) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        if (!PyLong_CheckExact(arity)) return false;
        return PyLong_AsLongLong(arity) == (long long)n_args;
    }
    return false;
}

}  // namespace

const rot::NativeKernel* native_candidate(nb::handle inst, Py_ssize_t n_args) {
    if (n_args < 1 || n_args > 64) return nullptr;
    // The call must be the protocol's own (or forward to it), with the name
    // and the arity that the protocol reads on every call readable without
    // running Python code, and that arity the number of inputs: an instance
    // that declares another arity fails its call as the protocol fails it.
    const rot::NativeKernel* kernel = rot::plain_native_call(inst, n_args);
    if (!kernel || !arity_fits(inst.ptr(), n_args, kernel)) return nullptr;
    return kernel;
}

namespace {

PyObject* k_universe_mask() {
    static PyObject* s = interned("universe_mask");
    return s;
}

// Checks what `m` holds as the driver reads a mask.
void view_mask(MaskView& mask, nb::object m, long long epoch) {
    mask = MaskView{};
    mask.obj = m;
    mask.epoch = epoch;
    bp::np::ByteMatrix v;
    if (!bp::np::byte_matrix(m, &v)) {
        bp::np::F64Matrix f;
        if (!bp::np::f64_matrix(m, &f)) return;
        mask.f64 = f.data;
        mask.rows = f.rows;
        mask.cols = f.cols;
        mask.usable = true;
        return;
    }
    mask.data = v.data;
    mask.rows = v.rows;
    mask.cols = v.cols;
    mask.is_int8 = v.is_int8;
    mask.usable = true;
}

// The attribute `name` of `obj` when reading it runs no Python code: the
// type looks attributes up generically and defines no data descriptor of
// that name, and the value sits in the instance's dictionary (or, absent
// there, is a plain value of the class). An invalid object otherwise.
nb::object quiet_attr(nb::handle obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return {};
    PyObject* in_class = brindlecap::py::capi::type_lookup(tp, name);  // borrowed, sets no error
    if (in_class && Py_TYPE(in_class)->tp_descr_set) return {};
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();  // an object without a dictionary
        return {};
    }
    nb::object held = nb::steal(dict);
    if (PyDict_CheckExact(dict)) {
        if (PyObject* v = PyDict_GetItemWithError(dict, name)) return nb::borrow(v);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return {};
        }
    } else {
        return {};
    }
    if (in_class && !Py_TYPE(in_class)->tp_descr_get) return nb::borrow(in_class);
    return {};
}

}  // namespace

void refresh_mask(MaskView& mask, nb::handle context, long long epoch) {
    // The context's mask is replaced only by Python code.
    if (mask.obj.is_valid() && mask.epoch == epoch) return;
    // Python code ran since the last check: read and check it again (it may
    // have been replaced, or reshaped in place).
    view_mask(mask, context.attr(S("universe_mask")), epoch);
}

bool assigned_quietly(nb::handle obj, const char* name) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    if (tp->tp_setattro != PyObject_GenericSetAttr) return false;
    nb::str key(name);
    PyObject* in_class = brindlecap::py::capi::type_lookup(tp, key.ptr());
    return !in_class || !Py_TYPE(in_class)->tp_descr_set;
}

bool refresh_mask_quietly(MaskView& mask, nb::handle context, long long epoch) {
    if (mask.obj.is_valid() && mask.epoch == epoch) return mask.usable;
    nb::object m = quiet_attr(context, k_universe_mask());
    if (!m.is_valid()) {
        mask = MaskView{};
        return false;
    }
    view_mask(mask, std::move(m), epoch);
    return mask.usable;
}

bool mask_rows_native(const MaskView& mask, Py_ssize_t from, Py_ssize_t to, Py_ssize_t N) noexcept {
    if (!mask.f64) return true;
    for (Py_ssize_t t = from; t < to; ++t) {
        const double* row = mask.f64 + t * mask.cols;
        bool binary = true;
        for (Py_ssize_t i = 0; i < N; ++i) binary &= (row[i] == 0.0) | (row[i] == 1.0);
        if (!binary) return false;
    }
    return true;
}

void universe_row_complement(const MaskView& mask, Py_ssize_t t, std::uint8_t* combined,
                             Py_ssize_t N) noexcept {
    if (mask.f64) {
        // 1 - value as a byte, for the values mask_rows_native lets through.
        const double* row = mask.f64 + t * mask.cols;
        for (Py_ssize_t i = 0; i < N; ++i) combined[i] = (std::uint8_t)(row[i] != 1.0);
        return;
    }
    const std::uint8_t* row = mask.data + t * mask.cols;
    if (mask.is_int8) {
        for (Py_ssize_t i = 0; i < N; ++i) combined[i] = (std::uint8_t)(1 - (std::int8_t)row[i]);
    } else {
        ops::universe_complement(row, combined, (std::size_t)N);
    }
}

namespace {

// The capacity a node's first row fixes, before the parameters of a kernel
// whose prepare step reads it are made (the call protocol fixes it before its
// compute).
void fix_capacity(const rot::NativeKernel* kernel, rot::RotationBase& st, Py_ssize_t N) {
    if (!kernel->reads_capacity || !st.n_alloc.is_none()) return;
    st.n_alloc = nb::int_(N);
    st.output_buf = bp::np::empty_f64(N);
}

// _n_alloc unset (fixed at the node's first row) or N.
bool n_alloc_fits(rot::RotationBase& st, Py_ssize_t N) {
    if (st.n_alloc.is_none()) return true;
    if (PyLong_CheckExact(st.n_alloc.ptr()) && PyLong_AsLongLong(st.n_alloc.ptr()) == (long long)N)
        return true;
    PyErr_Clear();
    return false;
}

// Points `data` at the first N elements of the array `buf`, replaced by
// `make(N)` when it no longer is one of N elements of its type. Checked
// through the array's own header (no attribute read, no buffer export): cheap
// enough for every row on which Python code may have run.
template <class T>
void bind_buffer(nb::object& buf, nb::object& checked, T*& data, bool stale, Py_ssize_t N,
                 T* (*view)(nb::handle, Py_ssize_t), nb::object (*make)(Py_ssize_t)) {
    if (buf.is(checked) && !stale) return;
    data = view(buf, N);
    if (!data) {
        buf = make(N);
        data = view(buf, N);
    }
    checked = buf;
}

// The instance's output and complement buffers as the kernel writes them:
// made on the node's first row, checked again whenever Python code may have
// replaced or reshaped them, replaced when unusable.
void bind_buffers(NativeNode& node, rot::RotationBase& st, Py_ssize_t N, long long epoch) {
    if (st.n_alloc.is_none()) {
        st.n_alloc = nb::int_(N);
        st.output_buf = bp::np::empty_f64(N);
    }
    const bool stale = node.epoch != epoch;
    bind_buffer(st.output_buf, node.out_checked, node.out, stale, N, bp::np::f64_vector,
                bp::np::empty_f64);
    bind_buffer(st.combined_buf, node.comb_checked, node.combined, stale, N, bp::np::u8_vector,
                bp::np::zeros_u8);
    node.epoch = epoch;
}

ops::RowOptions options_of(const NativeNode& node, double* dest) {
    return {node.kernel->reads_masks, node.kernel->elementwise, dest, node.kernel->finishes_row};
}

}  // namespace

bool run_native_row(NativeNode& node, nb::handle inst, nb::handle name, MaskView& mask,
                    Py_ssize_t t, Py_ssize_t N, double* dest, long long& epoch) {
    // Checks first: any condition the protocol would report, or that only
    // the Python path handles, sends the row there before anything changes.
    // Which compute the instance resolves changes only when Python code
    // runs: it is looked up again whenever some did.
    const bool fresh = node.epoch == epoch;
    if (!fresh && rot::native_kernel_for(inst.ptr(), (Py_ssize_t)node.args.size()) != node.kernel)
        return false;
    if (!mask.usable || mask.cols < N || t < 0 || t >= mask.rows) return false;
    if (!mask_rows_native(mask, t, t + 1, N)) return false;
    // The row reads and advances the instance's state, part of it without the
    // interpreter lock: hold the instance as its own call protocol does, so a
    // call, restore or reset from another thread waits for the row.
    bp::state::InstanceLock guard(inst);
    rot::RotationBase& st = *nb::inst_ptr<rot::RotationBase>(inst);
    if (!n_alloc_fits(st, N)) return false;
    // Parameters: the bound block, completed by the kernel's prepare step
    // (which may run Python code, so the buffers are checked after it).
    // The parameters are read for every row: a family may keep what changes
    // from row to row (counts, positions) where its parameter step reads it.
    rot::KeepAlive keep;  // what the parameters point into, until the kernel is done
    fix_capacity(node.kernel, st, N);
    node.params = rot::params_for(node.kernel, inst, keep);
    if (node.kernel->prepare) ++epoch;
    const rot::KernelParams& params = node.params;
    bind_buffers(node, st, N, epoch);
    double* out = node.out;
    std::uint8_t* combined = node.combined;
    universe_row_complement(mask, t, combined, N);
    thread_local ops::RowScratch scratch;
    const ops::RowOptions options = options_of(node, dest);
    auto run = [&] {
        return ops::run_row(node.kernel->run, &params, node.args.data(), node.args.size(), combined,
                            out, (std::size_t)N, scratch, options);
    };
    int rc;
    if ((std::size_t)N * node.args.size() >= 8192) {
        // A long row runs without the interpreter lock, as the call protocol
        // runs it; other threads may run Python code meanwhile, so what was
        // checked is checked again on the next row.
        {
            nb::gil_scoped_release nogil;
            rc = run();
        }
        ++epoch;
    } else {
        rc = run();
    }
    // A streaming operator advances its window here, with the lock held.
    if (node.kernel->after) node.kernel->after(st, params);
    if (rc != 0) {
        ++epoch;
        rot::raise_if_no_memory(rc);
        warn_internal_error(inst);
    }
    (void)name;
    return true;
}

void warn_internal_error(nb::handle inst) {
    bp::warn((bp::Message() << "Rotation '" << inst.attr(S("_name"))
                            << "' internal error, outputting NaN")
                 .build(),
             bp::UserWarning(), 1);
}

bool prepare_unlocked(NativeNode& node, nb::handle inst, Py_ssize_t N) {
    // Parameters stepped from row to row by hooks that have no step of their
    // own need the interpreter on every row.
    if ((node.kernel->prepare || node.kernel->after) && !node.kernel->step) return false;
    rot::RotationBase& st = *nb::inst_ptr<rot::RotationBase>(inst);
    if (!n_alloc_fits(st, N)) return false;
    fix_capacity(node.kernel, st, N);
    node.keep = rot::KeepAlive{};
    try {
        node.params = rot::params_for(node.kernel, inst, node.keep);
    } catch (nb::python_error& e) {
        // The row loop with the lock held meets the same failure on its row.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    // Parameters read through Python code hold for the first row alone.
    return !node.keep.ran_python();
}

bool ready_unlocked(NativeNode& node, nb::handle inst, Py_ssize_t N, long long epoch) {
    if (rot::native_kernel_for(inst.ptr(), (Py_ssize_t)node.args.size()) != node.kernel)
        return false;
    rot::RotationBase& st = *nb::inst_ptr<rot::RotationBase>(inst);
    if (!n_alloc_fits(st, N)) return false;
    bind_buffers(node, st, N, epoch);
    node.self = &st;
    return true;
}

bool step_unlocked(NativeNode& node) noexcept {
    return !node.kernel->step || node.kernel->step(node.self->params, node.params);
}

int run_native_row_unlocked(NativeNode& node, const MaskView& mask, Py_ssize_t t, Py_ssize_t N,
                            double* dest, ops::RowScratch& scratch) {
    universe_row_complement(mask, t, node.combined, N);
    const int rc =
        ops::run_row(node.kernel->run, &node.params, node.args.data(), node.args.size(),
                     node.combined, node.out, (std::size_t)N, scratch, options_of(node, dest));
    if (node.kernel->after) node.kernel->after(*node.self, node.params);
    return rc;
}

}  // namespace formulacalc
