#include "brindlecap/py/xsec.hpp"

#include <string>

namespace brindlecap::py::xsec {

Matrix::Matrix(Matrix&& o) noexcept : arr_(std::move(o.arr_)), view_(o.view_), held_(o.held_) {
    o.held_ = false;
}

Matrix& Matrix::operator=(Matrix&& o) noexcept {
    if (this != &o) {
        if (held_) PyBuffer_Release(&view_);
        arr_ = std::move(o.arr_);
        view_ = o.view_;
        held_ = o.held_;
        o.held_ = false;
    }
    return *this;
}

Matrix::~Matrix() {
    if (held_) PyBuffer_Release(&view_);
}

namespace {
// numpy callables resolved once and kept for the life of the process (never
// released, so nothing runs at interpreter shutdown).
nb::handle cached(const char* dotted) { return resolve(dotted).release(); }
}  // namespace

Matrix Matrix::convert(nb::handle o) {
    static nb::handle ascontig = cached("numpy.ascontiguousarray");
    static nb::handle f64 = cached("numpy.float64");
    nb::object arr = ascontig(o, nb::arg("dtype") = f64);
    if (!nb::cast<bool>(arr.attr("flags").attr("writeable"))) arr = arr.attr("copy")();
    Matrix m;
    m.arr_ = arr;
    if (PyObject_GetBuffer(arr.ptr(), &m.view_,
                           PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) < 0) {
        throw nb::python_error();
    }
    m.held_ = true;
    return m;
}

Matrix Matrix::empty(Py_ssize_t rows, Py_ssize_t cols) {
    static nb::handle np_empty = cached("numpy.empty");
    static nb::handle f64 = cached("numpy.float64");
    return convert(np_empty(nb::make_tuple(rows, cols), nb::arg("dtype") = f64));
}

Matrix batch_matrix(nb::handle data, const char* op_name) {
    Matrix m = Matrix::convert(data);
    if (m.ndim() != 2) {
        raise(ValueError(), std::string(op_name) + " batch input must be a 2D matrix");
    }
    return m;
}

void batch_reference(elementwise::OperatorClass& c, const char* module, const char* func,
                     int n_data, const char* const* names) {
    static const char* const kOne[] = {"data"};
    static const char* const kMany[] = {"data_x", "data_y", "data_z"};
    if (!names) names = n_data == 1 ? kOne : kMany;
    auto call = [module, func](nb::handle self, std::initializer_list<nb::handle> data) {
        nb::object fn = nb::getattr(import(module), func);
        nb::list args;
        args.append(self);
        for (nb::handle d : data) args.append(d);
        PyObject* r = PyObject_CallObject(fn.ptr(), nb::tuple(args).ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    };
    if (n_data == 1) {
        c.method(
            "batch_reference",
            [call](nb::handle self, nb::handle data) { return call(self, {data}); },
            nb::arg(names[0]).none());
    } else if (n_data == 2) {
        c.method(
            "batch_reference",
            [call](nb::handle self, nb::handle x, nb::handle y) { return call(self, {x, y}); },
            nb::arg(names[0]).none(), nb::arg(names[1]).none());
    } else {
        c.method(
            "batch_reference",
            [call](nb::handle self, nb::handle x, nb::handle y, nb::handle z) {
                return call(self, {x, y, z});
            },
            nb::arg(names[0]).none(), nb::arg(names[1]).none(), nb::arg(names[2]).none());
    }
}

void float_init(elementwise::OperatorClass& c, const char* p1, double d1) {
    const std::string a1 = std::string("_") + p1;
    c.method(
        "__init__",
        [a1](nb::handle self, nb::handle n_alloc, nb::handle v1, nb::kwargs kwargs) {
            elementwise::init_base(self, n_alloc, kwargs);
            nb::setattr(self, a1.c_str(), elementwise::py_float(v1));
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg(p1).none() = d1, nb::arg("kwargs"));
}

void float_init(elementwise::OperatorClass& c, const char* p1, double d1, const char* p2,
                double d2) {
    const std::string a1 = std::string("_") + p1, a2 = std::string("_") + p2;
    c.method(
        "__init__",
        [a1, a2](nb::handle self, nb::handle n_alloc, nb::handle v1, nb::handle v2,
                 nb::kwargs kwargs) {
            elementwise::init_base(self, n_alloc, kwargs);
            nb::setattr(self, a1.c_str(), elementwise::py_float(v1));
            nb::setattr(self, a2.c_str(), elementwise::py_float(v2));
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg(p1).none() = d1, nb::arg(p2).none() = d2,
        nb::arg("kwargs"));
}

nb::object default_context(nb::handle first) {
    nb::object np = import("numpy");
    nb::object arr = np.attr("asarray")(first);
    nb::object shape = arr.attr("shape");
    nb::object n = shape[0];
    nb::object ns = resolve("types.SimpleNamespace");
    nb::object mask = np.attr("ones")(nb::make_tuple(1, n), nb::arg("dtype") = np.attr("float64"));
    return ns(nb::arg("universe_mask") = mask, nb::arg("current_day_index") = 0);
}

nb::object define_default_context_base(nb::module_& m) {
    const char* q = "_DefaultContextRotation";
    nb::dict ns = elementwise::class_namespace(m);
    ns["__call__"] = method(
        m, q, "__call__",
        [](nb::handle self, nb::args args, nb::handle context) {
            nb::object ctx = nb::borrow(context);
            if (ctx.is_none() && args.size() > 0) ctx = default_context(args[0]);
            nb::object call = nb::getattr(elementwise::rotation_base(), "__call__");
            nb::list full;
            full.append(self);
            for (nb::handle a : args) full.append(a);
            nb::dict kw;
            kw["context"] = ctx;
            PyObject* r = PyObject_Call(call.ptr(), nb::tuple(full).ptr(), kw.ptr());
            if (!r) throw nb::python_error();
            return nb::steal(r);
        },
        nb::arg("args"), nb::kw_only(), nb::arg("context").none() = nb::none());
    nb::object cls =
        elementwise::make_type(nb::str(q), nb::make_tuple(elementwise::rotation_base()), ns);
    m.attr(q) = cls;
    return cls;
}

}  // namespace brindlecap::py::xsec
