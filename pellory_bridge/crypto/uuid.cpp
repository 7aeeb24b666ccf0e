/*
 * Builds version 4 UUIDs from OpenSSL's random bytes and version 5 UUIDs from a SHA-1 digest. Both
 * paths overwrite the version and variant bits in bytes 6 and 8, then share one formatter for the
 * text.
 */
#include "pellory_bridge/crypto/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "pellory_bridge/crypto/digest.hpp"
#include "pellory_bridge/text/hex.hpp"

namespace pellory_bridge {

namespace {

void append_uuid_text(std::string& out, const std::uint8_t* b) {
    char text[36];
    std::size_t at = 0;
    for (int k = 0; k < 16; ++k) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens
        // fill the 36 characters.
        if (k == 4 || k == 6 || k == 8 || k == 10)
            text[at++] = '-';
        text[at++] = HEX_DIGITS[b[k] >> 4];
        text[at++] = HEX_DIGITS[b[k] & 0x0F];
    }
    out.append(text, sizeof text);
}

std::string uuid_text(const std::uint8_t* b) {
    std::string out;
    out.reserve(36);
    append_uuid_text(out, b);
    return out;
}

}  // namespace

std::string uuid4() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        throw std::runtime_error("cannot generate random bytes");
    }
    // The top four bits become the version, so 0x3C turns into 0x4C; below, the top two become
    // binary 10, so 0xFF turns into 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return uuid_text(b.data());
}

void append_uuid5(std::string& out, const std::array<std::uint8_t, 16>& name_space,
                  std::string_view name) {
    // SHA-1 writes 20 bytes, so the buffer holds them all, though only the first 16 reach the
    // text.
    std::array<std::uint8_t, 20> d{};
    digest(DigestKind::SHA1,
            {std::string_view(reinterpret_cast<const char*>(name_space.data()), name_space.size()),
             name},
            d.data());
    d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x50);
    d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
    append_uuid_text(out, d.data());
}

std::string uuid5(const std::array<std::uint8_t, 16>& name_space, std::string_view name) {
    std::string out;
    out.reserve(36);
    append_uuid5(out, name_space, name);
    return out;
}

}  // namespace pellory_bridge
