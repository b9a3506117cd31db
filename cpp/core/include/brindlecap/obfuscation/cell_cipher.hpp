#pragma once
// The hashed identifier of a matrix cell: a keyed 4-round balanced Feistel
// cipher over the row (low half) and the column (high half), whose round
// function is the first four bytes of HMAC-SHA256(key, round byte || x).
// Every routine here is free of locks and allocation and never fails, so the
// batch loops run without the interpreter lock.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"
#include "brindlecap/crypto/sha256.hpp"

namespace brindlecap::obfuscation {

using crypto::HmacSha256Key;

// F(r, x): HMAC-SHA256 of the 5 bytes r, x (big-endian), first 4 bytes read
// big-endian.
BRINDLECAP_CORE_API std::uint32_t round_function(const HmacSha256Key& key, std::uint8_t round,
                                                 std::uint32_t x) noexcept;

// (t, n) -> hash_id, with the column half in the high 32 bits.
BRINDLECAP_CORE_API std::uint64_t feistel_encrypt(const HmacSha256Key& key, std::uint32_t t,
                                                  std::uint32_t n) noexcept;

// hash_id -> (t, n), each zero-extended. Every 64-bit value decodes.
BRINDLECAP_CORE_API void feistel_decrypt(const HmacSha256Key& key, std::uint64_t hash_id,
                                         std::int64_t* t, std::int64_t* n) noexcept;

// The shuffled long format of a grid with `cols` columns, in place. `records`
// holds `total` 16-byte records whose bytes 8..15 are the values of the cells
// in row-major order; `order` is a permutation of 0 .. total - 1. On return
// record k is (feistel_encrypt of cell order[k], little-endian, then the value
// bytes of cell order[k]), i.e. the records gathered by `order`. `order` is
// used as scratch space and left holding value bytes.
BRINDLECAP_CORE_API void encrypt_records_in_order(const HmacSha256Key& key, std::uint64_t cols,
                                                  std::uint64_t* order, unsigned char* records,
                                                  std::uint64_t total) noexcept;

// Decodes ids[i] into rows[i] and cols[i] for every i below count.
BRINDLECAP_CORE_API void decrypt_many(const HmacSha256Key& key, const std::uint64_t* ids,
                                      std::size_t count, std::int64_t* rows,
                                      std::int64_t* cols) noexcept;

}  // namespace brindlecap::obfuscation
