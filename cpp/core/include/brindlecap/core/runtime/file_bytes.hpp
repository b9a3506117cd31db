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

// The same read in two steps, for a caller that reads straight into a buffer
// of its own: open() gives the file's size as a hint, read() fills the buffer
// and puts whatever the file holds beyond it (a file that grew since) into
// `rest`. Closes the file when it goes.
class BRINDLECAP_CORE_API WholeFileRead {
  public:
    WholeFileRead() = default;
    ~WholeFileRead();
    WholeFileRead(const WholeFileRead&) = delete;
    WholeFileRead& operator=(const WholeFileRead&) = delete;

    // 0, or the errno of the failing open/fstat (EISDIR for a directory).
    int open(const std::string& path);
    // The file's length when it was opened.
    std::size_t size_hint() const noexcept { return size_hint_; }
    // Reads into buf[0, capacity) up to the end of the file; *used is what it
    // holds. When the buffer fills, the rest of the file goes to `rest`.
    // 0 or the errno of the failing read.
    int read(char* buf, std::size_t capacity, std::size_t* used, std::string& rest);

  private:
    int fd_ = -1;
    std::size_t size_hint_ = 0;
};

// The lower-case hexadecimal SHA-256 of `length` bytes at `data`.
BRINDLECAP_CORE_API void sha256_hex(const void* data, std::size_t length, char hex[64]) noexcept;

// True when `text` is exactly 64 lower-case hexadecimal digits.
BRINDLECAP_CORE_API bool is_sha256_hex(const char* text, std::size_t length) noexcept;

}  // namespace brindlecap::runtime
