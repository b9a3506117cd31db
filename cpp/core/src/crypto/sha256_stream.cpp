/*
 * Computes a SHA-256 digest of a message that arrives in pieces of any size. update compresses
 * full blocks at once and holds the remainder in pending_; finish pads that remainder and writes
 * the digest. Call finish once and last, since it compresses the padding into state_ and resets
 * nothing.
 */
#include "brindlecap/crypto/sha256_stream.hpp"

#include <algorithm>
#include <cstring>

#include "brindlecap/crypto/sha256.hpp"

namespace brindlecap::crypto {

Sha256Stream::Sha256Stream() noexcept { std::memcpy(state_, kSha256Init, sizeof state_); }

void Sha256Stream::update(const std::uint8_t* data, std::size_t length) noexcept {
    total_ += length;
    if (pending_length_) {
        // With 10 bytes held and 100 arriving, 54 complete the block and 46 are held afterwards.
        // Input too short to complete the block returns early, so the code after this branch
        // starts with nothing pending.
        const std::size_t take = std::min(length, kSha256BlockSize - pending_length_);
        std::memcpy(pending_ + pending_length_, data, take);
        pending_length_ += take;
        data += take;
        length -= take;
        if (pending_length_ < kSha256BlockSize) return;
        sha256_compress(state_, pending_);
        pending_length_ = 0;
    }
    const std::size_t whole = length / kSha256BlockSize;
    sha256_compress_blocks(state_, data, whole);
    data += whole * kSha256BlockSize;
    length -= whole * kSha256BlockSize;
    if (length) {
        std::memcpy(pending_, data, length);
        pending_length_ = length;
    }
}

void Sha256Stream::finish(std::uint8_t digest[32]) noexcept {
    const std::uint64_t total_bits = total_ * 8u;
    std::uint8_t tail[128] = {};
    std::memcpy(tail, pending_, pending_length_);
    tail[pending_length_] = 0x80;
    // The 0x80 marker and the 8-byte length take 9 bytes, so 55 held bytes still fit one block and
    // 56 need two.
    const std::size_t tail_length = pending_length_ <= 55 ? 64 : 128;
    // The bit count is stored big-endian: a 3-byte message puts 24 in the last byte.
    for (int i = 0; i < 8; ++i) tail[tail_length - 1 - i] = std::uint8_t(total_bits >> (8 * i));
    sha256_compress_blocks(state_, tail, tail_length / kSha256BlockSize);
    sha256_state_bytes(state_, digest);
}

void Sha256Stream::finish_hex(char hex[64]) noexcept {
    static const char digits[] = "0123456789abcdef";
    std::uint8_t digest[32];
    finish(digest);
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
}

}  // namespace brindlecap::crypto

extern "C" void brindlecap_sha256_stream(const unsigned char* message, std::size_t length,
                                         const std::size_t* pieces, std::size_t count,
                                         unsigned char* digest) {
    brindlecap::crypto::Sha256Stream stream;
    std::size_t done = 0;
    for (std::size_t k = 0; k < count && done < length; ++k) {
        // The cap keeps a large piece inside the message: length 10 with pieces 4 and 20 takes 4,
        // then 6. Bytes the pieces do not cover go into the last update.
        const std::size_t take = std::min(pieces[k], length - done);
        stream.update(message + done, take);
        done += take;
    }
    stream.update(message + done, length - done);
    stream.finish(digest);
}
