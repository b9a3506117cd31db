#include "brindlecap/obfuscation/cell_cipher.hpp"

#include <cstring>

namespace brindlecap::obfuscation {

namespace {

// Identifiers are worked on this many at a time: the rounds of one identifier
// depend on each other, those of different identifiers do not, and the hashing
// interleaves independent compressions.
constexpr int kLanes = 3;

// F(r, x[j]) for the first `lanes` entries. The 64 key bytes are already
// folded into the context's state, so the inner hash has one block left: the
// 5 message bytes (r, then x big-endian), the 0x80 marker and the total length
// 69 bytes = 552 bits. The MAC's first four bytes, big-endian, are its first
// word.
struct RoundLanes {
    const HmacSha256Key& key;
    std::uint32_t blocks[kLanes][16];

    explicit RoundLanes(const HmacSha256Key& k) : key(k) {
        std::memset(blocks, 0, sizeof blocks);
        for (auto& b : blocks) b[15] = 552;
    }

    void operator()(std::uint8_t r, const std::uint32_t* x, std::uint32_t* f, int lanes) {
        for (int j = 0; j < lanes; ++j) {
            blocks[j][0] = (std::uint32_t(r) << 24) | (x[j] >> 8);
            blocks[j][1] = (x[j] << 24) | 0x00800000u;
        }
        std::uint32_t macs[kLanes][8];
        crypto::hmac_sha256_block_lanes(key, blocks, macs, lanes);
        for (int j = 0; j < lanes; ++j) f[j] = macs[j][0];
    }
};

void encrypt_lanes(RoundLanes& F, std::uint32_t* L, std::uint32_t* R, int lanes) {
    std::uint32_t f[kLanes];
    F(0x00, R, f, lanes);
    for (int j = 0; j < lanes; ++j) L[j] ^= f[j];
    F(0x01, L, f, lanes);
    for (int j = 0; j < lanes; ++j) R[j] ^= f[j];
    F(0x02, R, f, lanes);
    for (int j = 0; j < lanes; ++j) L[j] ^= f[j];
    F(0x03, L, f, lanes);
    for (int j = 0; j < lanes; ++j) R[j] ^= f[j];
}

void decrypt_lanes(RoundLanes& F, std::uint32_t* L, std::uint32_t* R, int lanes) {
    std::uint32_t f[kLanes];
    F(0x03, L, f, lanes);
    for (int j = 0; j < lanes; ++j) R[j] ^= f[j];
    F(0x02, R, f, lanes);
    for (int j = 0; j < lanes; ++j) L[j] ^= f[j];
    F(0x01, L, f, lanes);
    for (int j = 0; j < lanes; ++j) R[j] ^= f[j];
    F(0x00, R, f, lanes);
    for (int j = 0; j < lanes; ++j) L[j] ^= f[j];
}

inline std::uint64_t compose(std::uint32_t L, std::uint32_t R) {
    return (std::uint64_t(R) << 32) | std::uint64_t(L);
}

}  // namespace

std::uint32_t round_function(const HmacSha256Key& key, std::uint8_t round,
                             std::uint32_t x) noexcept {
    RoundLanes F(key);
    std::uint32_t f;
    F(round, &x, &f, 1);
    return f;
}

std::uint64_t feistel_encrypt(const HmacSha256Key& key, std::uint32_t t, std::uint32_t n) noexcept {
    RoundLanes F(key);
    std::uint32_t L = t, R = n;
    encrypt_lanes(F, &L, &R, 1);
    return compose(L, R);
}

void feistel_decrypt(const HmacSha256Key& key, std::uint64_t hash_id, std::int64_t* t,
                     std::int64_t* n) noexcept {
    RoundLanes F(key);
    std::uint32_t L = std::uint32_t(hash_id), R = std::uint32_t(hash_id >> 32);
    decrypt_lanes(F, &L, &R, 1);
    *t = std::int64_t(L);
    *n = std::int64_t(R);
}

void encrypt_records_in_order(const HmacSha256Key& key, std::uint64_t cols, std::uint64_t* order,
                              unsigned char* records, std::uint64_t total) noexcept {
    if (total == 0) return;
    constexpr std::uint64_t kRecord = 16, kValue = 8;
    // The gather first, in a loop of its own so that the processor keeps many
    // of its scattered reads in flight (inside the cipher loop each would
    // stall alone). Only value bytes are read, and all of them before any is
    // written: the gathered values wait in the spent entries of `order`, the
    // cell numbers in the identifier field, which is never read as a source.
    for (std::uint64_t k = 0; k < total; ++k) {
        const std::uint64_t cell = order[k];
        std::memcpy(order + k, records + cell * kRecord + kValue, 8);
        std::memcpy(records + k * kRecord, &cell, 8);
    }
    RoundLanes F(key);
    for (std::uint64_t i = 0; i < total; i += kLanes) {
        const int lanes = total - i < std::uint64_t(kLanes) ? int(total - i) : kLanes;
        std::uint32_t L[kLanes], R[kLanes];
        for (int j = 0; j < lanes; ++j) {
            unsigned char* rec = records + (i + j) * kRecord;
            std::uint64_t cell;
            std::memcpy(&cell, rec, 8);
            L[j] = std::uint32_t(cell / cols);
            R[j] = std::uint32_t(cell % cols);
            std::memcpy(rec + kValue, order + i + j, 8);
        }
        encrypt_lanes(F, L, R, lanes);
        for (int j = 0; j < lanes; ++j) {
            const std::uint64_t id = compose(L[j], R[j]);
            unsigned char* rec = records + (i + j) * kRecord;
            for (int b = 0; b < 8; ++b) rec[b] = static_cast<unsigned char>(id >> (8 * b));
        }
    }
}

void decrypt_many(const HmacSha256Key& key, const std::uint64_t* ids, std::size_t count,
                  std::int64_t* rows, std::int64_t* cols) noexcept {
    RoundLanes F(key);
    for (std::size_t i = 0; i < count; i += kLanes) {
        const int lanes = count - i < std::size_t(kLanes) ? int(count - i) : kLanes;
        std::uint32_t L[kLanes], R[kLanes];
        for (int j = 0; j < lanes; ++j) {
            // numpy hands over unaligned uint64 views without copying them.
            std::uint64_t id;
            std::memcpy(&id, ids + i + j, sizeof id);
            L[j] = std::uint32_t(id);
            R[j] = std::uint32_t(id >> 32);
        }
        decrypt_lanes(F, L, R, lanes);
        for (int j = 0; j < lanes; ++j) {
            rows[i + j] = std::int64_t(L[j]);
            cols[i + j] = std::int64_t(R[j]);
        }
    }
}

}  // namespace brindlecap::obfuscation
