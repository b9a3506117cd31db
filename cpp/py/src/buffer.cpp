/*
 * Acquires a Python object's memory through the buffer protocol as a writable, C-contiguous array
 * of one element type and holds it until the view is destroyed. take gets the buffer first and
 * checks dimensions, dtype and alignment afterwards, so a refusal by exception still gives the
 * buffer back through the destructor. Length is left to require_length, which compares the first
 * axis with the N of a call.
 */
#include "brindlecap/py/buffer.hpp"

namespace brindlecap::py {

BufferView::BufferView(BufferView&& o) noexcept : view_(o.view_), held_(o.held_), size_(o.size_) {
    // The source gives up ownership; otherwise both destructors would release the same Py_buffer.
    o.held_ = false;
}

BufferView& BufferView::operator=(BufferView&& o) noexcept {
    if (this != &o) {
        // The old buffer must go before view_ is overwritten, since nothing else remembers it.
        if (held_) PyBuffer_Release(&view_);
        view_ = o.view_;
        held_ = o.held_;
        size_ = o.size_;
        o.held_ = false;
    }
    return *this;
}

BufferView::~BufferView() {
    if (held_) PyBuffer_Release(&view_);
}

namespace {
// The element format without a native byte-order prefix.
const char* bare_format(const char* f) {
    // The buffer protocol lets a null format stand for unsigned bytes. One prefix is dropped: "<d"
    // becomes "d", while ">d" keeps its prefix and fails the dtype check.
    if (!f) return "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    return f;
}
}  // namespace

BufferView BufferView::take(nb::handle o, Kind kind, const char* what, int ndim) {
    BufferView b;
    if (PyObject_GetBuffer(o.ptr(), &b.view_, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) <
        0) {
        // Read-only arrays report BufferError; the buffer layer of a compute
        // call reports every refused buffer as ValueError.
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            nb::python_error e;
            raise_from(ValueError(),
                       (Message() << what << ": buffer is not writable and C-contiguous").build(),
                       e.value());
        }
        throw nb::python_error();
    }
    // From here b's destructor releases the buffer, whichever check below raises.
    b.held_ = true;
    if (b.view_.ndim != ndim) {
        raise(ValueError(), Message() << "Buffer has wrong number of dimensions (expected "
                                      << (long long)ndim << ", got " << (long long)b.view_.ndim
                                      << ") for " << what);
    }
    const char* f = bare_format(b.view_.format);
    bool ok;
    const char* expected;
    switch (kind) {
        case Kind::u8:
            ok = (f[0] == 'B' || f[0] == '?') && f[1] == '\0' && b.view_.itemsize == 1;
            expected = "'uint8'";
            break;
        case Kind::i64:
            // The width of 'l' depends on the platform, so the itemsize test decides: a 4-byte 'l'
            // is refused.
            ok = (f[0] == 'q' || f[0] == 'l') && f[1] == '\0' && b.view_.itemsize == 8;
            expected = "'int64'";
            break;
        case Kind::i8:
            ok = f[0] == 'b' && f[1] == '\0' && b.view_.itemsize == 1;
            expected = "'int8'";
            break;
        default:
            ok = f[0] == 'd' && f[1] == '\0' && b.view_.itemsize == (Py_ssize_t)sizeof(double);
            expected = "'float64'";
            break;
    }
    if (!ok) {
        raise(ValueError(), Message()
                                << "Buffer dtype mismatch for " << what << ": expected " << expected
                                << " but got '" << (b.view_.format ? b.view_.format : "B") << "'");
    }
    if (kind != Kind::u8 && kind != Kind::i8 &&
        reinterpret_cast<std::uintptr_t>(b.view_.buf) % 8 != 0) {
        raise(ValueError(), Message() << what << ": " << (kind == Kind::i64 ? "int64" : "float64")
                                      << " buffer is not aligned");
    }
    // Size is the length of the first axis, not the element count: a 3 x 4 matrix has size 3.
    b.size_ = b.view_.shape ? b.view_.shape[0] : b.view_.len / b.view_.itemsize;
    return b;
}

void require_length(const BufferView& b, Py_ssize_t n, const char* what) {
    if (n > 0 && b.size() < n) {
        raise(ValueError(), Message() << what << " holds " << (long long)b.size()
                                      << " elements, fewer than N=" << (long long)n);
    }
}

}  // namespace brindlecap::py
