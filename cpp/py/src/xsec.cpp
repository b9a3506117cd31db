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
                     int n_data) {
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
            nb::arg("data").none());
    } else if (n_data == 2) {
        c.method(
            "batch_reference",
            [call](nb::handle self, nb::handle x, nb::handle y) { return call(self, {x, y}); },
            nb::arg("data_x").none(), nb::arg("data_y").none());
    } else {
        c.method(
            "batch_reference",
            [call](nb::handle self, nb::handle x, nb::handle y, nb::handle z) {
                return call(self, {x, y, z});
            },
            nb::arg("data_x").none(), nb::arg("data_y").none(), nb::arg("data_z").none());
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

}  // namespace brindlecap::py::xsec
