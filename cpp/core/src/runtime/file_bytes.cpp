#include "brindlecap/core/runtime/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brindlecap/crypto/sha256.hpp"

namespace brindlecap::runtime {

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int read_file_bytes(const std::string& path, std::string& out) {
    Descriptor file;
    do {
        file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) return errno;
    struct stat st;
    if (::fstat(file.fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    out.clear();
    // The size is a hint only: a file that grows or shrinks while it is read
    // is read to its end, whatever its length turns out to be.
    std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    out.resize(capacity + 1);
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) out.resize(out.size() * 2 + 4096);
        ssize_t got = ::read(file.fd, &out[used], out.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    out.resize(used);
    return 0;
}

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
    if (length != 64) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace brindlecap::runtime
