#include "brindlecap/py/streaming.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::py::streaming {

namespace {

using classes::define_class;
using classes::method;
using classes::read_only;

const st::ArrayDecl& declared_array(const st::Layout& layout, const char* key) {
    const st::ArrayDecl* d = st::find_array(layout, key);
    if (!d) raise(RuntimeError(), Message() << "state key " << key << " is not declared");
    return *d;
}

bool is_array_key(const st::Layout& layout, const char* key) {
    return st::find_array(layout, key) != nullptr;
}

nb::object call_method(nb::handle self, const char* name) { return nb::getattr(self, name)(); }

nb::object add_one(nb::handle v) {
    nb::object one = nb::int_(1);
    PyObject* r = PyNumber_Add(v.ptr(), one.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// _advance_window(self): _head + 1, then _count + 1 capped at the window, in
// the interpreter's own arithmetic (a subclass may hold other number types).
void advance_window(nb::handle self) {
    nb::setattr(self, "_head", add_one(nb::getattr(self, "_head")));
    nb::object next = add_one(nb::getattr(self, "_count"));
    nb::object window = nb::getattr(self, "window");
    const int less = PyObject_RichCompareBool(window.ptr(), next.ptr(), Py_LT);
    if (less < 0) throw nb::python_error();
    nb::setattr(self, "_count", less ? window : next);
}

nb::object remainder(nb::handle a, nb::handle b) {
    PyObject* r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The row step of an accumulator level: the kernel on x, the window arrays,
// the output, N, the window, the slot and the count, then the advance.
nb::object row_step(nb::handle self, std::span<const char* const> keys, nb::handle args,
                    nb::handle output_buf, nb::handle n, nb::handle kernel, nb::handle extra) {
    nb::object x = elementwise::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    nb::object pos = remainder(nb::getattr(self, "_head"), window);
    nb::object count = nb::getattr(self, "_count");
    nb::list call;
    call.append(x);
    call.append(nb::getattr(self, "_ring"));
    call.append(nb::getattr(self, "_valid_ring"));
    for (const char* key : keys) call.append(nb::getattr(self, attr_of(key).c_str()));
    call.append(nb::getattr(self, "_nobs"));
    for (nb::handle h : {output_buf, n, nb::handle(window), nb::handle(pos), nb::handle(count)})
        call.append(h);
    if (extra.is_valid()) call.append(extra);
    PyObject* r = PyObject_Call(kernel.ptr(), nb::tuple(call).ptr(), nullptr);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    call_method(self, "_advance_window");
    return nb::int_(0);
}

constexpr const char* kLevelHead[] = {"ring", "valid_ring"};
constexpr const char* kLevelTail[] = {"nobs", "head", "count"};
constexpr const char* kLevelArrays[] = {"ring"};

// A family table entry: the factory of the class make() returns (with one
// parameter `param`, its default `dflt`, when given) and the schema.
template <class Make>
nb::dict entry_of(Make make, nb::handle schema, const char* param, nb::handle dflt,
                  bool kwargs = true) {
    nb::dict entry;
    entry["factory"] =
        param ? factory<1>(std::move(make), {FactoryParam{param, nb::borrow(dflt)}}, kwargs)
              : factory<0>(std::move(make), {}, kwargs);
    entry["schema"] = schema;
    return entry;
}

// _reset(self) of a class that owns its whole state: the keys given returned
// to their fresh values.
nb::object reset_method(nb::module_& m, const char* q, const st::Layout& layout,
                        std::span<const char* const> keys) {
    const st::Layout* l = &layout;
    return method(m, q, "_reset", [l, keys](nb::handle self) { reset(self, *l, keys); });
}

// N of an entry point called on the instance: its capacity.
constexpr Alias kNAlloc[] = {{"N", "n_alloc"}};

}  // namespace

std::string attr_of(const char* key) { return std::string("_") + key; }

std::string text_of(nb::handle v) {
    nb::str s(v);
    const char* c = PyUnicode_AsUTF8(s.ptr());
    if (!c) throw nb::python_error();
    return c;
}

void gather(const char* fname, nb::args args, nb::kwargs kwargs, std::span<const char* const> names,
            nb::handle* out) {
    const std::size_t want = names.size();
    std::vector<bool> given(want, false);
    if (args.size() > want) {
        raise(PyExc_TypeError, Message() << fname << "() takes " << (long long)want
                                         << " arguments (" << (long long)args.size() << " given)");
    }
    for (std::size_t k = 0; k < args.size(); ++k) {
        out[k] = args[k];
        given[k] = true;
    }
    for (auto [key, value] : kwargs) {
        const std::string name = text_of(key);
        std::size_t at = want;
        for (std::size_t k = 0; k < want; ++k)
            if (name == names[k]) at = k;
        if (at == want) {
            raise(PyExc_TypeError, Message() << fname << "() got an unexpected keyword argument '"
                                             << name.c_str() << "'");
        }
        if (given[at]) {
            raise(PyExc_TypeError, Message() << fname << "() got multiple values for argument '"
                                             << name.c_str() << "'");
        }
        out[at] = value;
        given[at] = true;
    }
    for (std::size_t k = 0; k < want; ++k) {
        if (!given[k]) {
            raise(PyExc_TypeError,
                  Message() << fname << "() missing required argument '" << names[k] << "'");
        }
    }
}

void allocate(nb::handle self, const st::Layout& layout, std::span<const char* const> keys,
              nb::handle window, nb::handle n_alloc) {
    for (const char* key : keys) {
        const std::string attr = attr_of(key);
        const st::ArrayDecl* d = st::find_array(layout, key);
        if (!d) {
            nb::setattr(self, attr.c_str(), nb::int_(0));
            continue;
        }
        auto extent = [&](st::Extent e) -> nb::object {
            if (e == st::Extent::window) return nb::borrow(window);
            if (e == st::Extent::columns) return nb::borrow(n_alloc);
            return add_one(window);
        };
        nb::object shape = d->ndim == 1
                               ? extent(d->axes[0])
                               : nb::object(nb::make_tuple(extent(d->axes[0]), extent(d->axes[1])));
        const char* dtype = np::dtype_name(d->dtype);
        nb::setattr(self, attr.c_str(),
                    d->resize_fill == 0.0 ? np::zeros(shape, dtype)
                                          : np::full(shape, d->resize_fill, dtype));
    }
}

void reset(nb::handle self, const st::Layout& layout, std::span<const char* const> keys) {
    for (const char* key : keys) {
        const std::string attr = attr_of(key);
        const st::ArrayDecl* d = st::find_array(layout, key);
        if (!d) {
            nb::setattr(self, attr.c_str(), nb::int_(0));
        } else if (d->dtype == st::DType::f64 || d->resize_fill != 0.0) {
            nb::getattr(self, attr.c_str()).attr("fill")(d->resize_fill);
        } else {
            nb::getattr(self, attr.c_str()).attr("fill")(0);
        }
    }
}

void* instance_data(PyObject* self, const st::Layout& layout, const char* key, std::int64_t w,
                    std::int64_t n, rotation::KeepAlive& keep) {
    const st::ArrayDecl& d = declared_array(layout, key);
    const long long rows = d.ndim == 2 ? st::extent(d.axes[0], w, n) : -1;
    const long long cols = st::extent(d.axes[d.ndim - 1], w, n);
    return rolling::instance_array(self, attr_of(key).c_str(), d.dtype, rows, cols, keep);
}

nb::tuple key_tuple(std::initializer_list<std::span<const char* const>> parts) {
    std::size_t n = 0;
    for (auto part : parts) n += part.size();
    nb::tuple t = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)n));
    std::size_t at = 0;
    for (auto part : parts)
        for (const char* key : part)
            PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)at++, nb::str(key).release().ptr());
    return t;
}

void state_methods(nb::module_& m, const char* q, nb::dict ns,
                   std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const std::string_view n(name);
        if (n == "stateful") {
            ns[name] = read_only(method(m, q, name, [](nb::handle) { return true; }));
        } else if (n == "get_state") {
            ns[name] = method(m, q, name, [](nb::handle self) { return state::get_state(self); });
        } else if (n == "set_state") {
            ns[name] = method(
                m, q, name, [](nb::handle self, nb::handle s) { state::set_state(self, s); },
                nb::arg("state").none());
        } else if (n == "checkpoint") {
            ns[name] = method(
                m, q, name, [](nb::handle self, nb::handle u) { state::checkpoint(self, u); },
                nb::arg("utility").none());
        } else if (n == "recover") {
            ns[name] = method(
                m, q, name, [](nb::handle self, nb::handle u) { return state::recover(self, u); },
                nb::arg("utility").none());
        } else if (n == "resize") {
            ns[name] = method(
                m, q, name, [](nb::handle self, nb::handle n) { state::resize_declared(self, n); },
                nb::arg("new_N_alloc").none());
        } else {
            raise(RuntimeError(), Message() << "no state method " << name);
        }
    }
}

nb::object call_named(nb::handle fn, nb::handle self, const st::Layout& layout,
                      std::span<const char* const> names,
                      std::initializer_list<std::pair<const char*, nb::handle>> given) {
    std::vector<const char*> keys;
    std::vector<nb::handle> values;
    for (const auto& [key, v] : given) {
        keys.push_back(key);
        values.push_back(v);
    }
    return NamedCall(layout, names, keys).call(fn, self, values);
}

// ---------------------------------------------------------------- rows over named state

bool windowed(const st::Layout& layout) {
    return st::find_scalar(layout, "head") && st::find_scalar(layout, "count");
}

void bind_views(PyObject* self, const ViewsDecl& d, const rolling::Counters& c, ViewsParams& p,
                rotation::KeepAlive& keep) {
    if (d.arrays.size() > kMaxViews || d.scalars.size() > kMaxScalars)
        raise(RuntimeError(), "too many state keys for one kernel");
    std::int64_t w, n;
    rolling::window_and_columns(self, w, n);
    if (windowed(d.layout)) rolling::check_counters(c, w);
    for (std::size_t k = 0; k < d.arrays.size(); ++k)
        p.data[k] = instance_data(self, d.layout, d.arrays[k], w, n, keep);
    for (std::size_t k = 0; k < d.scalars.size(); ++k) {
        const std::string attr = attr_of(d.scalars[k]);
        if (st::find_scalar(d.layout, d.scalars[k])) {
            p.scalars[k].i = rolling::int64_attr(self, attr.c_str());
        } else {
            p.scalars[k].f = elementwise::double_of(nb::getattr(self, attr.c_str()));
        }
    }
    p.n = n;
    p.w = w;
}

namespace {

BufferView::Kind kind_of(st::DType d) {
    switch (d) {
        case st::DType::u8:
            return BufferView::Kind::u8;
        case st::DType::i64:
            return BufferView::Kind::i64;
        case st::DType::i8:
            return BufferView::Kind::i8;
        default:
            return BufferView::Kind::f64;
    }
}

bool is_count_param(std::string_view name) {
    return name == "N" || name == "W" || name == "pos" || name == "count";
}

bool listed(std::span<const char* const> names, std::string_view name) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

}  // namespace

EntryViews::EntryViews(const st::Layout& layout, std::span<const char* const> params,
                       const EntryDecl& decl, const nb::handle* args) {
    for (std::size_t k = 0; k < params.size(); ++k) {
        if (!listed(decl.floats, params[k])) continue;
        scalar_keys_.push_back(params[k]);
        scalars_.push_back({0, elementwise::double_of(args[k])});
    }
    nb::handle counts[4];  // N, W, pos, count
    bool has_pos = false;
    std::vector<std::pair<const char*, nb::handle>> ints;
    std::vector<const char*> names;
    std::vector<bool> two_d;
    for (std::size_t k = 0; k < params.size(); ++k) {
        const std::string_view name(params[k]);
        if (listed(decl.floats, name) || listed(decl.unread, name)) continue;
        if (is_count_param(name)) {
            const int at = name == "N" ? 0 : name == "W" ? 1 : name == "pos" ? 2 : 3;
            counts[at] = args[k];
            has_pos |= at >= 2;
            continue;
        }
        if (st::find_scalar(layout, params[k])) {
            ints.emplace_back(params[k], args[k]);
            continue;
        }
        const char* key = params[k];
        for (const Alias& a : decl.aliases)
            if (name == a.param) key = a.key;
        const st::ArrayDecl* d = st::find_array(layout, key);
        const int ndim = d ? d->ndim : 1;
        buffers_.push_back(BufferView::take(args[k], d ? kind_of(d->dtype) : BufferView::Kind::f64,
                                            params[k], ndim));
        keys_.push_back(key);
        names.push_back(params[k]);
        two_d.push_back(ndim == 2);
        if (!d && name != "x" && name != "out" && !y_) y_ = buffers_.back().f64();
    }
    if (has_pos) {
        const rolling::EntryChecks c(counts[0], counts[1], counts[2], counts[3]);
        n_ = c.n;
        w_ = c.w;
        pos_ = c.pos;
        count_ = c.count;
        for (auto& [key, v] : ints) {
            scalar_keys_.push_back(key);
            scalars_.push_back({rolling::int64_of(v), 0.0});
        }
        for (std::size_t k = 0; k < buffers_.size(); ++k) {
            const BufferView& b = buffers_[k];
            if (!two_d[k]) {
                c.columns(b, names[k]);
            } else if (decl.rings == Rings::whole) {
                c.ring(b, names[k]);
            } else if (b.total() < (pos_ + 1) * n_) {
                raise(ValueError(), Message() << names[k] << " holds " << (long long)b.total()
                                              << " elements, fewer than (pos + 1) * N="
                                              << (long long)((pos_ + 1) * n_));
            }
        }
    } else {
        n_ = rolling::int64_of(counts[0]);
        if (counts[1].is_valid()) w_ = rolling::int64_of(counts[1]);
        if (n_ < 0) raise(ValueError(), "N must not be negative");
        for (const BufferView& b : buffers_) {
            if (b.size() < n_) {
                raise(ValueError(), Message() << "a buffer holds " << (long long)b.size()
                                              << " elements, fewer than N=" << (long long)n_);
            }
        }
    }
    for (const BufferView& b : buffers_) data_.push_back(static_cast<void*>(b.f64()));
}

const double* EntryViews::x() const { return views().f64("x"); }
double* EntryViews::out() const { return views().f64("out"); }

// ---------------------------------------------------------------- Family

Family::Family(nb::module_& m, const char* module, const char* references, const st::Layout& layout,
               const char* doc, bool state_component)
    : m_(m), module_(module), references_(references), layout_(layout) {
    m.doc() = doc;
    m.attr("np") = numpy();
    m.attr("RotationBase") = elementwise::rotation_base();
    if (state_component) {
        mixin_ = module_attr("brindlecap.functions.rotations.longitudinal._state",
                             "LongitudinalStateMixin");
        m.attr("LongitudinalStateMixin") = mixin_;
    }
}

nb::object Family::window_base(const Level& level) {
    const char* q = level.name;
    std::span<const char* const> keys = level.keys;
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    nb::list core;
    for (const char* key : keys)
        if (is_array_key(layout_, key)) core.append(nb::str(key));
    ns["_CORE_ARRAY_KEYS"] = nb::tuple(core);
    ns["__init__"] = window_init(m_, q, mixin_, layout_, keys);
    ns["min_periods"] = classes::const_property(m_, q, "min_periods", level.min_periods);
    ns["_reset"] = reset_method(m_, q, layout_, keys);
    ns["_advance_window"] = method(m_, q, "_advance_window", &advance_window);
    return window_class(q, ns, level.doc);
}

nb::object Family::window_class(const char* q, nb::dict ns, const char* doc) {
    ns["_inst_ready"] = method(m_, q, "_inst_ready", &rolling::inst_ready);
    rotation::add_param_properties(ns, rolling::kCounterDecls);
    nb::object cls = define_class(m_, q, mixin_, ns, doc);
    state::register_layout(cls, &layout_);
    return cls;
}

nb::object Family::level(nb::handle parent, const Level& level,
                         std::initializer_list<const RowMethod*> rows) {
    const char* q = level.name;
    std::span<const char* const> keys = level.keys;
    for (const char* key : keys) (void)declared_array(layout_, key);
    nb::dict ns;
    ns["_STATE_KEYS"] = key_tuple({kLevelHead, keys, kLevelTail});
    ns["_ARRAY_KEYS"] = key_tuple({kLevelArrays, keys});
    ns["__init__"] = init_allocating(m_, q, parent, layout_, keys);
    if (level.min_periods)
        ns["min_periods"] = classes::const_property(m_, q, "min_periods", level.min_periods);
    ns["_reset"] = reset_after(m_, q, parent, layout_, keys);
    for (const RowMethod* row : rows) {
        if (row->extra) {
            ns[row->name] = method(
                m_, q, row->name,
                [keys](nb::handle self, nb::handle args, nb::handle output_buf, nb::handle n,
                       nb::handle kernel, nb::handle extra) {
                    return row_step(self, keys, args, output_buf, n, kernel, extra);
                },
                nb::arg("args").none(), nb::arg("output_buf").none(), nb::arg("N").none(),
                nb::arg("dispatch_func").none(), nb::arg(row->extra).none());
        } else {
            ns[row->name] = method(
                m_, q, row->name,
                [keys](nb::handle self, nb::handle args, nb::handle output_buf, nb::handle n,
                       nb::handle kernel) {
                    return row_step(self, keys, args, output_buf, n, kernel, nb::handle());
                },
                nb::arg("args").none(), nb::arg("output_buf").none(), nb::arg("N").none(),
                nb::arg("dispatch_func").none());
        }
    }
    return define_class(m_, q, parent, ns, level.doc);
}

nb::object Family::op(nb::handle parent, const Op& op) {
    const char* q = op.name;
    nb::dict ns;
    ns["_name"] = nb::str(q);
    ns["arity"] = 1;
    const FloatParam* param = op.param;
    if (param) {
        nb::object parent_init = nb::borrow(parent).attr("__init__");
        ns["__init__"] = method(
            m_, q, "__init__",
            [parent_init, param](nb::handle self, nb::handle window, nb::handle n_alloc,
                                 nb::handle value) {
                parent_init(self, window, n_alloc);
                nb::setattr(self, param->attr, elementwise::py_float(value));
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(),
            nb::arg(param->name).none() = param->dflt);
    }
    const char* module = module_;
    const char* entry = op.entry;
    const char* row = op.row->name;
    nb::object compute = method(
        m_, q, "compute",
        [module, entry, row, param](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                    nb::handle output_buf, nb::handle n) {
            nb::object kernel = module_attr(module, entry);
            if (param) {
                return nb::getattr(self, row)(args, output_buf, n, kernel,
                                              nb::getattr(self, param->attr));
            }
            return nb::getattr(self, row)(args, output_buf, n, kernel);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rotation::register_native(compute, op.kernel);
    ns["compute"] = compute;
    ns["batch_reference"] = rolling::batch_reference_method(m_, q, references_);
    if (param) {
        // The property over the kernel's bound block, as the native kernel
        // declared it.
        rotation::add_param_properties(ns, op.kernel->params);
    }
    nb::object cls = define_class(m_, q, parent, ns, op.doc);
    add_entry(cls, param);
    return cls;
}

nb::object Family::state_base(const StateBase& b) {
    const char* q = b.name;
    const StateBase* decl = &b;
    nb::dict ns;
    ns["_STATE_KEYS"] = key_tuple({b.state_keys});
    ns["_ARRAY_KEYS"] = key_tuple({b.array_keys});
    ns["_CORE_ARRAY_KEYS"] = key_tuple({b.core_keys});
    ns["__init__"] = window_init(m_, q, mixin_, layout_, b.state_keys);
    ns["min_periods"] = classes::const_property(m_, q, "min_periods", b.min_periods);
    auto call = std::make_shared<NamedCall>(layout_, b.entry_params,
                                            std::initializer_list<const char*>{"x", "W", "pos"},
                                            std::span<const Alias>(kNAlloc));
    const char* module = module_;
    ns[b.update] = method(
        m_, q, b.update,
        [call, module, decl](nb::handle self, nb::handle x) -> nb::object {
            nb::object window = nb::getattr(self, "window");
            nb::object slot = remainder(nb::getattr(self, "_head"), window);
            nb::object status = (*call)(module_attr(module, decl->entry), self, {x, window, slot});
            const int nonzero = PyObject_IsTrue(status.ptr());
            if (nonzero < 0) throw nb::python_error();
            if (nonzero) return status;
            rolling::advance_attributes(self, window);
            return nb::int_(0);
        },
        nb::arg("x").none());
    ns["_reset"] = reset_method(m_, q, layout_, b.state_keys);
    return window_class(q, ns, b.doc);
}

nb::object Family::state_op(nb::handle base, const StateBase& decl, const StateOp& op) {
    const char* q = op.name;
    nb::dict ns;
    ns["_name"] = nb::str(q);
    ns["arity"] = 1;
    ns["__init__"] = init_allocating(m_, q, base, layout_, {});
    auto call = std::make_shared<NamedCall>(layout_, op.entry_params,
                                            std::initializer_list<const char*>{"x", "out", "W"},
                                            std::span<const Alias>(kNAlloc));
    const char* module = module_;
    const char* entry = op.entry;
    const char* update = decl.update;
    nb::object compute = method(
        m_, q, "compute",
        [call, module, entry, update](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                      nb::handle output_buf, nb::handle) -> nb::object {
            nb::object x = elementwise::item(args, 0);
            nb::object status = nb::getattr(self, update)(x);
            const int nonzero = PyObject_IsTrue(status.ptr());
            if (nonzero < 0) throw nb::python_error();
            if (nonzero) return status;
            return (*call)(module_attr(module, entry), self,
                           {x, output_buf, nb::getattr(self, "window")});
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rotation::register_native(compute, op.kernel);
    ns["compute"] = compute;
    ns["batch_reference"] = rolling::batch_reference_method(m_, q, references_);
    nb::object cls = define_class(m_, q, base, ns, op.doc);
    add_entry(cls, nullptr, false);
    return cls;
}

nb::dict Family::window_schema() {
    if (!window_schema_.is_valid()) window_schema_ = rolling::window_schema();
    return nb::borrow<nb::dict>(window_schema_);
}

nb::dict Family::schema_with(const FloatParam& p) {
    for (auto& [decl, schema] : param_schemas_)
        if (decl == &p) return schema;
    nb::dict entry;
    entry["type"] = "float";
    entry["default"] = p.dflt;
    nb::dict schema = rolling::window_schema();
    schema[p.name] = entry;
    param_schemas_.emplace_back(&p, schema);
    return schema;
}

void Family::add_entry(nb::handle cls, const FloatParam* param, bool kwargs) {
    nb::handle schema = param ? nb::handle(schema_with(*param)) : nb::handle(window_schema());
    table_[cls.attr("_name")] =
        entry_of([c = nb::borrow(cls)] { return c; }, schema, param ? param->name : nullptr,
                 param ? nb::object(nb::float_(param->dflt)) : nb::object(), kwargs);
}

void Family::publish(const char* table) { m_.attr(table) = table_; }

// ---------------------------------------------------------------- named row step

nb::object named_row_step(nb::handle self, nb::handle args, nb::handle output_buf,
                          const char* module, const char* entry, const NamedCall& call,
                          nb::handle extra) {
    nb::object x = elementwise::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    nb::object slot = remainder(nb::getattr(self, "_head"), window);
    nb::object n = nb::getattr(self, "_n_alloc");
    nb::object fn = module_attr(module, entry);
    nb::object status = extra.is_valid() ? call(fn, self, {x, output_buf, n, window, slot, extra})
                                         : call(fn, self, {x, output_buf, n, window, slot});
    const int nonzero = PyObject_IsTrue(status.ptr());
    if (nonzero < 0) throw nb::python_error();
    if (!nonzero) rolling::advance_attributes(self, window);
    return status;
}

// ---------------------------------------------------------------- class levels and entries

nb::object init_allocating(nb::module_& m, const char* q, nb::handle parent,
                           const st::Layout& layout, std::span<const char* const> keys,
                           bool kwargs) {
    nb::object parent_init = nb::borrow(parent).attr("__init__");
    const st::Layout* l = &layout;
    if (kwargs) {
        return method(
            m, q, "__init__",
            [parent_init, l, keys](nb::handle self, nb::handle window, nb::handle n_alloc,
                                   nb::kwargs kw) {
                parent_init(self, window, n_alloc, **kw);
                allocate(self, *l, keys, window, n_alloc);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    }
    return method(
        m, q, "__init__",
        [parent_init, l, keys](nb::handle self, nb::handle window, nb::handle n_alloc) {
            parent_init(self, window, n_alloc);
            allocate(self, *l, keys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
}

nb::object window_init(nb::module_& m, const char* q, nb::handle next, const st::Layout& layout,
                       std::span<const char* const> keys) {
    nb::object next_init = nb::borrow(next).attr("__init__");
    const st::Layout* l = &layout;
    return method(
        m, q, "__init__",
        [next_init, l, keys](nb::handle self, nb::handle window, nb::handle n_alloc,
                             nb::kwargs kwargs) {
            rolling::init_window_base(self, next_init, window, n_alloc, kwargs);
            allocate(self, *l, keys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
}

nb::object reset_after(nb::module_& m, const char* q, nb::handle parent, const st::Layout& layout,
                       std::span<const char* const> keys) {
    nb::object parent_reset = nb::borrow(parent).attr("_reset");
    const st::Layout* l = &layout;
    return method(m, q, "_reset", [parent_reset, l, keys](nb::handle self) {
        parent_reset(self);
        reset(self, *l, keys);
    });
}

nb::dict named_entry(const char* module, const char* name, nb::handle schema, const char* param,
                     nb::handle dflt) {
    return entry_of([module, name] { return module_attr(module, name); }, schema, param, dflt);
}

nb::dict class_entry(nb::handle cls, nb::handle schema, const char* param, nb::handle dflt) {
    return entry_of([c = nb::borrow(cls)] { return c; }, schema, param, dflt);
}

// ---------------------------------------------------------------- growth by rows

nb::object resize_by_rows(nb::module_& m, const char* q, nb::handle parent,
                          const st::Layout& layout, std::span<const char* const> keys) {
    nb::object parent_resize = nb::borrow(parent).attr("resize");
    const st::Layout* l = &layout;
    return method(
        m, q, "resize",
        [parent_resize, l, keys](nb::handle self, nb::handle new_n) {
            nb::object old_n = nb::getattr(self, "_n_alloc");
            const int grows = PyObject_RichCompareBool(new_n.ptr(), old_n.ptr(), Py_GT);
            if (grows < 0) throw nb::python_error();
            if (!grows) {
                raise(ValueError(), Message() << "resize() only supports growth. Current N_alloc="
                                              << old_n << ", requested=" << new_n << ".");
            }
            nb::object upto = nb::steal(PySlice_New(nullptr, old_n.ptr(), nullptr));
            if (!upto.is_valid()) throw nb::python_error();
            std::vector<std::pair<std::string, nb::object>> grown;
            for (const char* key : keys) {
                const st::ArrayDecl* d = st::find_array(*l, key);
                const std::string attr = attr_of(key);
                nb::object old = nb::getattr(self, attr.c_str());
                nb::object shape =
                    d && d->ndim == 2
                        ? nb::object(nb::make_tuple(new_n, nb::getattr(self, "window")))
                        : nb::object(nb::make_tuple(new_n));
                nb::object g = numpy().attr("zeros")(shape, nb::arg("dtype") = old.attr("dtype"));
                g[upto] = old;
                grown.emplace_back(attr, std::move(g));
            }
            parent_resize(self, new_n);
            for (auto& [attr, g] : grown) nb::setattr(self, attr.c_str(), g);
        },
        nb::arg("new_N_alloc").none());
}

BufferView::Kind buffer_kind(st::DType dtype) { return kind_of(dtype); }

// ---------------------------------------------------------------- class pieces

nb::object reference_method(nb::module_& m, const char* q, const char* references,
                            const char* second) {
    if (!second) return rolling::batch_reference_method(m, q, references);
    std::string fn = std::string(q) + "_batch_reference";
    return method(
        m, q, "batch_reference",
        [fn, references](nb::handle self, nb::handle data, nb::handle b) {
            return rolling::reference_function(references, fn)(self, data, b);
        },
        nb::arg("data").none(), nb::arg(second).none() = nb::none());
}

nb::dict schema_entry(const char* type, nb::handle min, nb::handle dflt, nb::handle max) {
    nb::dict d;
    d["type"] = type;
    d["min"] = min;
    if (max.is_valid()) d["max"] = max;
    d["default"] = dflt;
    return d;
}

bool has_key(nb::handle state, const char* key) {
    const int r = PySequence_Contains(state.ptr(), nb::str(key).ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::dict state_with(nb::handle self, nb::handle state, const char* key, nb::handle value) {
    nb::dict full;
    for (nb::handle k : nb::getattr(self, "_STATE_KEYS")) {
        if (value.is_valid() && nb::str(k).equal(nb::str(key))) {
            full[k] = value;
            continue;
        }
        PyObject* v = PyObject_GetItem(state.ptr(), k.ptr());
        if (!v) throw nb::python_error();
        full[k] = nb::steal(v);
    }
    return full;
}

// ---------------------------------------------------------------- rows run from the instance

void check_instance_count(std::int64_t count, std::int64_t w) {
    if (count < 0 || count > w) {
        raise(ValueError(), Message() << "window counters out of range: _count=" << (long long)count
                                      << " for a window of " << (long long)w);
    }
}

InstanceViews::InstanceViews(nb::handle s, const st::Layout& layout,
                             std::span<const char* const> keys,
                             std::span<const char* const> scalars)
    : self(s) {
    rolling::window_and_columns(s.ptr(), w, n);
    head = rolling::int64_attr(s, "_head");
    count = rolling::int64_attr(s, "_count");
    check_instance_count(count, w);
    pos = rolling::slot(head, w);
    keep_.reserve(keys.size());
    for (const char* key : keys) {
        keys_.push_back(key);
        data_.push_back(instance_data(s.ptr(), layout, key, w, n, keep_.emplace_back()));
    }
    for (const char* key : scalars) {
        scalar_keys_.push_back(key);
        scalars_.push_back({rolling::int64_attr(s, attr_of(key).c_str()), 0.0});
    }
}

void InstanceViews::advance() const {
    nb::setattr(self, "_head", nb::int_(head + 1));
    nb::setattr(self, "_count", nb::int_(count + 1 < w ? count + 1 : w));
}

BufferView instance_row(nb::handle o, const char* what, std::int64_t n) {
    BufferView v = BufferView::take(o, BufferView::Kind::f64, what);
    require_length(v, (Py_ssize_t)n, what);
    return v;
}

nb::object views_compute(nb::module_& m, const char* q, const st::Layout& layout,
                         std::span<const char* const> keys, std::span<const ViewsRowFn> rows) {
    const st::Layout* l = &layout;
    return method(
        m, q, "compute",
        [l, keys, rows](nb::handle self, nb::handle args, nb::handle, nb::handle,
                        nb::handle output_buf, nb::handle) {
            nb::object x = elementwise::item(args, 0);
            const InstanceViews in(self, *l, keys);
            const BufferView vx = instance_row(x, "x", in.n);
            const BufferView vo = instance_row(output_buf, "output_buf", in.n);
            const Views v = in.views();
            rolling::run_row_unlocked(in.n, [&] {
                for (ViewsRowFn row : rows) row(v, vx.f64(), vo.f64());
            });
            in.advance();
            return nb::int_(0);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
}

// ---------------------------------------------------------------- entry points by position or name

GatheredViews::GatheredViews(const char* fname, const st::Layout& layout,
                             std::span<const char* const> params, const GatheredDecl& decl,
                             nb::args args, nb::kwargs kwargs) {
    std::vector<nb::handle> given(params.size());
    gather(fname, args, kwargs, params, given.data());
    std::vector<std::size_t> ints;
    enum class Holds { row, cells, window };  // N, W * N or W elements
    std::vector<Holds> holds;
    for (std::size_t k = 0; k < params.size(); ++k) {
        const char* name = params[k];
        if (is_count_param(name) || st::find_scalar(layout, name) || listed(decl.codes, name)) {
            ints.push_back(k);
            continue;
        }
        const st::ArrayDecl* d = st::find_array(layout, name);
        buffers_.push_back(BufferView::take(given[k], d ? kind_of(d->dtype) : BufferView::Kind::f64,
                                            name, d ? d->ndim : 1));
        keys_.push_back(name);
        holds.push_back(listed(decl.window_rows, name) ? Holds::window
                        : d && d->ndim == 2            ? Holds::cells
                                                       : Holds::row);
    }
    for (std::size_t k : ints) {
        const std::string_view name(params[k]);
        const std::int64_t v = rolling::int64_of(given[k]);
        if (name == "N") {
            n_ = v;
        } else if (name == "W") {
            w_ = v;
        } else if (name == "pos") {
            pos_ = v;
        } else if (name == "count") {
            count_ = v;
        } else {
            if (listed(decl.codes, name) && (v < INT32_MIN || v > INT32_MAX))
                raise(PyExc_OverflowError, "code out of range");
            scalar_keys_.push_back(params[k]);
            scalars_.push_back({v, 0.0});
        }
    }
    if (n_ < 0 || w_ < 1 || pos_ < 0 || pos_ >= w_ || count_ < 0 || count_ > w_) {
        raise(ValueError(), Message() << "N=" << (long long)n_ << ", W=" << (long long)w_
                                      << ", pos=" << (long long)pos_ << ", count="
                                      << (long long)count_ << " do not describe a window");
    }
    if (n_ > 0 && w_ > INT64_MAX / n_) raise(ValueError(), "W * N overflows");
    for (std::size_t k = 0; k < buffers_.size(); ++k) {
        const std::int64_t need = holds[k] == Holds::window  ? w_
                                  : holds[k] == Holds::cells ? n_ * w_
                                                             : n_;
        if ((std::int64_t)buffers_[k].total() < need) {
            raise(ValueError(), Message() << keys_[k] << " holds " << (long long)buffers_[k].total()
                                          << " elements, fewer than " << (long long)need);
        }
        data_.push_back(static_cast<void*>(buffers_[k].f64()));
    }
}

void gathered_entry(nb::module_& m, const st::Layout& layout, const char* name,
                    std::span<const char* const> params, ViewsRowFn row, const GatheredDecl& decl) {
    const st::Layout* l = &layout;
    m.def(name, [l, name, params, row, decl](nb::args args, nb::kwargs kwargs) -> nb::object {
        const GatheredViews g(name, *l, params, decl, args, kwargs);
        const Views v = g.views();
        rolling::run_row_unlocked(v.n, [&] { row(v, v.f64("x"), v.f64("out")); });
        return nb::int_(0);
    });
}

// ---------------------------------------------------------------- name lists

std::span<const char* const> names(const char* spaced) {
    // Lists are made while modules load, under the interpreter lock, and
    // never freed: the strings and the pointer arrays stay where they are.
    static std::vector<std::unique_ptr<std::string>> words;
    static std::vector<std::unique_ptr<std::vector<const char*>>> lists;
    std::vector<const char*>& list =
        *lists.emplace_back(std::make_unique<std::vector<const char*>>());
    std::string_view rest(spaced);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        std::size_t stop = rest.find(' ');
        if (stop == std::string_view::npos) stop = rest.size();
        list.push_back(
            words.emplace_back(std::make_unique<std::string>(rest.substr(0, stop)))->c_str());
        rest.remove_prefix(stop);
    }
    return list;
}

// ---------------------------------------------------------------- derived state

nb::object set_state_deriving(nb::module_& m, const char* q, std::span<const char* const> derived,
                              const char* rebuild) {
    return method(
        m, q, "set_state",
        [derived, rebuild](nb::handle self, nb::handle state) {
            nb::dict full;
            bool any = false;
            for (nb::handle key : self.attr("_STATE_KEYS")) {
                const std::string k = text_of(key);
                const bool optional = listed(derived, k);
                any |= optional;
                const int held =
                    optional ? PySequence_Contains(state.ptr(), nb::str(k.c_str()).ptr()) : 1;
                if (held < 0) throw nb::python_error();
                if (!held) {
                    full[key] = nb::getattr(self, attr_of(k.c_str()).c_str());
                    continue;
                }
                PyObject* v = PyObject_GetItem(state.ptr(), key.ptr());
                if (!v) throw nb::python_error();
                full[key] = nb::steal(v);
            }
            state::set_state(self, full);
            if (any) nb::getattr(self, rebuild)();
        },
        nb::arg("state").none());
}

std::int64_t columns_of(std::int64_t n, std::initializer_list<const BufferView*> buffers) {
    if (n < 0) raise(ValueError(), "N must not be negative");
    for (const BufferView* b : buffers) {
        if (b->total() < n) {
            raise(ValueError(), Message() << "a buffer holds " << (long long)b->total()
                                          << " elements, fewer than N=" << (long long)n);
        }
    }
    return n;
}

// ---------------------------------------------------------------- logged restore

namespace {
// The set_state methods made over a logged restore, kept for the life of the
// process: recover restores through the logged restore only when the class
// has not replaced its set_state.
std::vector<nb::object>& logged_setters() {
    static auto* made = new std::vector<nb::object>();
    return *made;
}
}  // namespace

void logged_state_methods(nb::module_& m, const char* q, nb::dict ns,
                          std::initializer_list<const char*> names, KeysOf keys, const char* module,
                          const char* event) {
    for (const char* name : names) {
        if (std::string_view(name) == "set_state") {
            nb::object set = method(
                m, q, name,
                [keys, module, event](nb::handle self, nb::handle s) {
                    (void)state::restore_logged(self, s, keys(self), module, event);
                },
                nb::arg("state").none());
            logged_setters().push_back(set);
            ns[name] = set;
        } else if (std::string_view(name) == "recover") {
            ns[name] = method(
                m, q, name,
                [keys, module, event](nb::handle self, nb::handle utility) {
                    nb::object s = utility.attr("read")(nb::getattr(self, "_name"));
                    if (s.is_none() || !is_mapping(s)) return false;
                    nb::object set = nb::getattr(nb::handle(Py_TYPE(self.ptr())), "set_state");
                    for (const nb::object& own : logged_setters())
                        if (set.is(own))
                            return state::restore_logged(self, s, keys(self), module, event);
                    nb::getattr(self, "set_state")(s);
                    return true;
                },
                nb::arg("utility").none());
        } else {
            raise(RuntimeError(), Message() << "no state method " << name);
        }
    }
}

// ---------------------------------------------------------------- columns resized

nb::object columns_resized(nb::handle old, nb::handle new_n, nb::handle fill, nb::handle dtype) {
    if (PyObject_Length(old.ptr()) < 0) throw nb::python_error();
    nb::object a = numpy().attr("asarray")(old);
    nb::list dims = nb::steal<nb::list>(PySequence_List(a.attr("shape").ptr()));
    if (!dims.is_valid()) throw nb::python_error();
    const std::size_t last = dims.size() - 1;  // a value with a length has an axis
    const Py_ssize_t cols = nb::cast<Py_ssize_t>(dims[last]);
    dims[last] = new_n;
    nb::object arr = numpy().attr("full")(nb::tuple(dims), fill, nb::arg("dtype") = dtype);
    nb::object k = nb::int_(std::min<Py_ssize_t>(cols, nb::cast<Py_ssize_t>(nb::int_(new_n))));
    nb::object upto = nb::make_tuple(nb::ellipsis(), nb::slice(nb::none(), k, nb::none()));
    arr[upto] = a[upto];
    return arr;
}

}  // namespace brindlecap::py::streaming
