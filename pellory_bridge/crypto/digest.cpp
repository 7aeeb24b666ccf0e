/*
 * Computes SHA-256 and SHA-1 digests through OpenSSL's EVP interface and writes SHA-256 results as
 * hex text. The hex functions go through digest(), which pairs an algorithm shared by the whole
 * process with a context owned by the calling thread. A failure in OpenSSL surfaces as
 * std::runtime_error.
 */
#include "pellory_bridge/crypto/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <initializer_list>
#include <stdexcept>

#include "pellory_bridge/text/hex.hpp"

namespace pellory_bridge {

namespace {

// OpenSSL 3 looks the algorithm up on every one-shot call and allocates a context for it: each
// algorithm is fetched once, and each thread keeps one context that it initialises per digest.
const EVP_MD* fetched_md(const char* name) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr)
        throw std::runtime_error(std::string("digest unavailable: ") + name);
    return md;
}

const EVP_MD* algorithm_of(DigestKind kind) {
    // Initialisation of a function-local static is thread-safe, and one that throws is tried again
    // on the next call. The fetched algorithms are kept until the process ends.
    static const EVP_MD* const SHA256 = fetched_md("SHA256");
    static const EVP_MD* const SHA1 = fetched_md("SHA1");
    return kind == DigestKind::SHA256 ? SHA256 : SHA1;
}

class DigestContext {
  public:
    DigestContext() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr)
            throw std::runtime_error("cannot allocate a digest context");
    }
    ~DigestContext() { EVP_MD_CTX_free(ctx_); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;

    // The digest of the concatenated pieces, written to `out`.
    void digest(const EVP_MD* md, std::initializer_list<std::string_view> pieces,
                unsigned char* out) {
        // Initialising resets the context, so nothing from an earlier digest, even a failed one,
        // carries over. After the first failing step the later ones are skipped through `ok`.
        bool ok = EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
        for (const std::string_view piece : pieces) {
            // No separator goes between pieces: {"ab", "c"} and {"a", "bc"} give the same digest.
            ok = ok && EVP_DigestUpdate(ctx_, piece.data(), piece.size()) == 1;
        }
        ok = ok && EVP_DigestFinal_ex(ctx_, out, nullptr) == 1;
        if (!ok)
            throw std::runtime_error("digest failed");
    }

  private:
    EVP_MD_CTX* ctx_;
};

void write_hex(const unsigned char* bytes, std::size_t count, char* out) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        // The high half of the byte comes first: 0xA7 takes digits 10 and 7. No terminating null
        // is written, so `out` needs exactly 2 * count characters.
        out[2 * k] = HEX_DIGITS[bytes[k] >> 4];
        out[2 * k + 1] = HEX_DIGITS[bytes[k] & 0x0F];
    }
}

}  // namespace

void digest(DigestKind kind, std::initializer_list<std::string_view> pieces, unsigned char* out) {
    thread_local DigestContext context;
    context.digest(algorithm_of(kind), pieces, out);
}

void append_sha256_hex(std::string& out, std::string_view data) {
    unsigned char bytes[SHA256_DIGEST_LENGTH];
    digest(DigestKind::SHA256, {data}, bytes);
    char hex[2 * SHA256_DIGEST_LENGTH];
    write_hex(bytes, SHA256_DIGEST_LENGTH, hex);
    out.append(hex, sizeof hex);
}

std::string sha256_hex(std::string_view data) {
    std::string out;
    out.reserve(2 * SHA256_DIGEST_LENGTH);
    append_sha256_hex(out, data);
    return out;
}

}  // namespace pellory_bridge
