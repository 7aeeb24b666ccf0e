#pragma once
// SHA-256 over OpenSSL libcrypto, as lower-case hex text.

#include <initializer_list>
#include <string>
#include <string_view>

namespace pellory_bridge {

enum class DigestKind { SHA256, SHA1 };

// The digest of the concatenated pieces, written to `out` (32 bytes for SHA-256, 20 for SHA-1).
// Each thread keeps one context: no allocation per call.
void digest(DigestKind kind, std::initializer_list<std::string_view> pieces, unsigned char* out);

std::string sha256_hex(std::string_view data);
// Appends the 64 hex digits of sha256_hex(data) to `out`.
void append_sha256_hex(std::string& out, std::string_view data);

}  // namespace pellory_bridge
