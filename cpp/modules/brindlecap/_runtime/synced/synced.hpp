#pragma once
// The synced-file readers of the runtime module, callable from the adapter
// and transform areas without a module lookup.

#include <functional>

#include "shared.hpp"

namespace brindlecap::runtime {

// paths.cpp
nb::object validate_shuffle_blob(nb::handle blob);
// `rel_path` joined under the data directory, links followed, refused unless
// it stays inside: runtime_resolved_path(data_dir, runtime_relative_path(rel_path), rel_path).
nb::object runtime_local_path(nb::handle data_dir, nb::handle rel_path);
// Its two halves. The checks of the text alone (a relative path without
// NUL, traversal or the agent's own names), giving its segments joined by
// "/"; they depend on nothing but the text, so a reader that checks one
// path again and again may keep their answer. And the resolution under the
// data directory, which depends on the file system and runs on every use.
nb::str runtime_relative_path(nb::handle rel_path);
nb::object runtime_resolved_path(nb::handle data_dir, nb::handle relative, nb::handle rel_path);
nb::object validate_runtime_signal_id(nb::handle signal_id);
nb::object load_runtime_shuffle_blob(nb::handle data_dir);
// The error that names the seed envelope damaged when `blob`, the bytes read
// from it, do not carry the digest the synced manifest of `data_dir` gives
// it; None when they do, or when no such digest is to be had.
nb::object seed_envelope_damage(nb::handle data_dir, nb::handle blob);
void init_synced_paths(nb::module_& m);

// manifest.cpp
nb::object load_json(nb::handle path);
nb::dict manifest_files(nb::handle manifest);
nb::object manifest_entry_checksum(nb::handle entry);
nb::object read_manifest_payload(nb::handle data_dir);
void init_synced_manifest(nb::module_& m);

// features.cpp
nb::str feature_epoch_for_expression_type(nb::handle expression_type);
nb::object manifest_feature_entry(nb::handle manifest, nb::handle feature_name,
                                  nb::handle expression_type, nb::handle named_universe);
nb::object manifest_feature_file_path(nb::handle data_dir, nb::handle manifest,
                                      nb::handle feature_name, nb::handle expression_type,
                                      nb::handle named_universe);
nb::object manifest_feature_dir(nb::handle data_dir, nb::handle manifest,
                                nb::handle expression_type, nb::handle named_universe);
bool mask_has_returns_filter_metadata(nb::handle entry);
nb::object coerce_positive_int(nb::handle value);
void init_synced_features(nb::module_& m);

// found_signals.cpp
// The runtime's found-signal PnL loader (`_load_found_signal_pnl_factory`).
struct FoundSignalPnlLoader;
// The loader behind `loader`, or nullptr when it is another callable.
FoundSignalPnlLoader* native_found_signal_loader(nb::handle loader);
// A sync manager's current manifest for a reader that changes and keeps
// nothing of it: the package's own manager lends the manifest it holds
// (`held`: that very object, never changed in place, so the same object is
// the same version); any other manager is asked its get_manifest().
struct ReadManifest {
    nb::object manifest;
    bool held = false;
};
ReadManifest manifest_to_read(nb::handle sync_manager);
// What the loader's call gives for one signal (its ids checked, then read
// under its sync manager's current manifest), lent as the loader holds it: a
// read-only array that the caller must not keep beyond its use.
nb::object found_signal_loader_load(FoundSignalPnlLoader* loader, nb::handle signal_id,
                                    nb::handle pool_name);
void init_synced_found_signals(nb::module_& m);

// vault.cpp
// Runs a vault initialisation; a refusal saying "vault already initialized"
// is accepted (None returned) only when the re-initialisation rule confirms,
// from `target`, that the vault is ready.
nb::object accept_already_initialized(nb::handle target, const std::function<nb::object()>& call);
nb::object runtime_market_id(nb::handle epochspec, nb::handle manifest);
nb::object call_vault_initialize(nb::handle initialize, nb::handle shuffle_blob,
                                 nb::handle wallet_secret, nb::handle market_id,
                                 nb::handle era_number);
// Tells `target` that a synced file was refreshed: its refresh_data_artifact,
// else its invalidate_data_cache, when callable.
void notify_refresh(nb::handle target, nb::handle relative_path, nb::handle expected_sha256);
void init_synced_vault(nb::module_& m);

// proxies.cpp
nb::object runtime_wallet_secret_from_auth(nb::handle auth);
void init_synced_proxies(nb::module_& m);

// liveterms.cpp
void init_synced_liveterms(nb::module_& m);

}  // namespace brindlecap::runtime
