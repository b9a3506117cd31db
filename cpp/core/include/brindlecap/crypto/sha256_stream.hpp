#pragma once
// SHA-256 of a message that arrives in pieces (a file read block by block):
// the same digest as sha256() of the whole message, with memory independent
// of its length.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::crypto {

class BRINDLECAP_CORE_API Sha256Stream {
  public:
    Sha256Stream() noexcept;
    // Appends `length` bytes to the message.
    void update(const std::uint8_t* data, std::size_t length) noexcept;
    // The digest of everything appended; the stream is not usable afterwards.
    void finish(std::uint8_t digest[32]) noexcept;
    // The digest as 64 lowercase hexadecimal characters (no terminator).
    void finish_hex(char hex[64]) noexcept;

  private:
    std::uint32_t state_[8];
    std::uint8_t pending_[64];
    std::size_t pending_length_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace brindlecap::crypto

// The digest of a message fed to a stream in the given piece sizes (then the
// rest in one piece), for checks from any language as with brindlecap_sha256.
extern "C" BRINDLECAP_CORE_API void brindlecap_sha256_stream(const unsigned char* message,
                                                             std::size_t length,
                                                             const std::size_t* pieces,
                                                             std::size_t count,
                                                             unsigned char* digest);
