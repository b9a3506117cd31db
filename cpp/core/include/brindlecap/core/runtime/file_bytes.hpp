#pragma once
// Whole-file reads for synced era files. A synced file is hashed and parsed
// from one buffer read through one descriptor, so the bytes that passed the
// digest check are exactly the bytes that are used: a file replaced between a
// check and a second open can never slip through.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecap/core/export.hpp"

namespace brindlecap::runtime {

// Reads the whole file at `path` into `out` (resized to the file's length).
// Returns 0, or the errno of the failing open/fstat/read (EISDIR for a
// directory, as the interpreter's open() reports it).
BRINDLECAP_CORE_API int read_file_bytes(const std::string& path, std::string& out);

// The lower-case hexadecimal SHA-256 of `length` bytes at `data`.
BRINDLECAP_CORE_API void sha256_hex(const void* data, std::size_t length, char hex[64]) noexcept;

// True when `text` is exactly 64 lower-case hexadecimal digits.
BRINDLECAP_CORE_API bool is_sha256_hex(const char* text, std::size_t length) noexcept;

}  // namespace brindlecap::runtime
