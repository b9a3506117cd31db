/*
 * Reads a whole file into memory through a descriptor owned by WholeFileRead, and turns bytes into
 * lowercase SHA-256 text and checks such text. open must succeed before read; it records a size
 * hint that read_file_bytes uses for its first buffer, and whatever does not fit arrives in a
 * second string. Failures come back as errno values, with 0 for success.
 */
#include "brindlecap/core/runtime/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brindlecap/crypto/sha256.hpp"

namespace brindlecap::runtime {

WholeFileRead::~WholeFileRead() {
    if (fd_ >= 0) ::close(fd_);
}

int WholeFileRead::open(const std::string& path) {
    // Reusing the object drops the earlier file first, or its descriptor would leak.
    if (fd_ >= 0) ::close(fd_);
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return errno;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    // Opening a directory read-only succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    size_hint_ = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    return 0;
}

namespace {

// Reads until the end of the file or until `capacity` bytes are in `buf`.
int fill(int fd, char* buf, std::size_t capacity, std::size_t* used) {
    *used = 0;
    while (*used < capacity) {
        ssize_t got = ::read(fd, buf + *used, capacity - *used);
        if (got < 0) {
            // A signal before any data arrived is no failure; the read is repeated.
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        *used += static_cast<std::size_t>(got);
    }
    return 0;
}

}  // namespace

int WholeFileRead::read(char* buf, std::size_t capacity, std::size_t* used, std::string& rest) {
    rest.clear();
    if (fd_ < 0) return EBADF;
    if (int err = fill(fd_, buf, capacity, used)) return err;
    // A short fill means the end was reached. A full buffer leaves that open, even when the hint
    // was exact, so reading goes on.
    if (*used < capacity) return 0;
    // The size is a hint only: a file that grew while it is read is read to
    // its end, whatever its length turns out to be.
    std::size_t more = 0;
    while (true) {
        // Room grows by about half plus 4096 each round: 4096, then 10240, then 19456 bytes if
        // each is filled.
        rest.resize(more + 4096 + more / 2);
        std::size_t got = 0;
        if (int err = fill(fd_, &rest[more], rest.size() - more, &got)) return err;
        more += got;
        if (more < rest.size()) break;
    }
    rest.resize(more);
    return 0;
}

int read_file_bytes(const std::string& path, std::string& out) {
    WholeFileRead file;
    if (int err = file.open(path)) return err;
    // From here on a failure can leave out resized or partly filled.
    out.resize(file.size_hint());
    std::size_t used = 0;
    std::string rest;
    if (int err = file.read(out.data(), out.size(), &used, rest)) return err;
    out.resize(used);
    out += rest;
    return 0;
}

// Writes exactly 64 characters and no terminator; a byte 0xa3 becomes 'a' then '3'.
void sha256_hex(const void* data, std::size_t length, char hex[64]) noexcept {
    std::uint8_t digest[crypto::kSha256DigestSize];
    crypto::sha256(static_cast<const std::uint8_t*>(data), length, digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < crypto::kSha256DigestSize; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
}

bool is_sha256_hex(const char* text, std::size_t length) noexcept {
    // Checked first, so text is read only when it has 64 characters. Uppercase digits are refused
    // below.
    if (length != 64) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace brindlecap::runtime
