#pragma once
// Digests, long-format reconstruction, result views and the local transform
// road of the runtime module, callable from the other areas.

#include "../synced/shared.hpp"

namespace brindlecap::runtime {

// digests.cpp
nb::object normalized_sha256(nb::handle value);
nb::object manifest_sha256(nb::handle entry, nb::handle path);
void init_transforms_digests(nb::module_& m);

// coordinates.cpp
// An Arrow table read from the bytes of an IPC file; with `stream_fallback`
// an invalid file is read again as an IPC stream, and a file that is neither
// gives None. Without it Arrow's error propagates.
nb::object read_arrow_table_bytes(nb::handle data, bool stream_fallback);
nb::object reconstruction_state(nb::handle raw_backtester);
// (hash_ids as contiguous uint64, values as float64) of a long-format table.
nb::tuple long_columns_of(nb::handle table);
nb::tuple coordinate_arrays(nb::handle raw_backtester, nb::handle state, nb::handle hash_ids,
                            nb::handle expected_shape);
void init_transforms_coordinates(nb::module_& m);

// reconstruct.cpp
// The dense matrix of a long-format file whose bytes were already read (and
// checked against their digest when one is expected).
nb::object reconstruct_matrix_from_bytes(nb::handle raw_backtester, nb::handle path,
                                         nb::handle data, nb::handle expected_shape);
nb::object reconstruct_feature_matrix(nb::handle raw_backtester, nb::handle path,
                                      nb::handle expected_shape, nb::handle expected_sha256);
nb::tuple reconstruct_arg_values(nb::handle args, nb::handle kwargs,
                                 nb::handle default_named_universe);
void trim_process_heap();
void init_transforms_reconstruct(nb::module_& m);

// result_view.cpp
void init_transforms_result_view(nb::module_& m);

// port.cpp
void init_transforms_port(nb::module_& m);

// local.cpp
void init_transforms_local(nb::module_& m);

}  // namespace brindlecap::runtime
