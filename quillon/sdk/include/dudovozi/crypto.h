#pragma once
// The cipher helpers behind the stored login files and the event files:
// SHA-256, the URL-safe base64 text form and AES-256-CBC with PKCS#7 padding
// over OpenSSL's EVP interface. The keys are derived from values the client
// itself holds, so what these files get is obfuscation against casual
// reading, not protection against someone who has the program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dudovozi {
namespace crypto {

// RFC 4648 section 5: A-Z, a-z, 0-9, '-', '_'; '=' pads.
const std::string& get_base64_chars();

// True when the 32-byte digest was written to out.
bool sha256(const unsigned char* bytes, size_t length, unsigned char* out);
bool sha256(const char* text, size_t length, unsigned char* out);

// HKDF (RFC 5869) with SHA-256: length bytes of output key material from a
// secret, a salt and a context text. False when the derivation failed (the
// output is then undefined); length is at most 8160.
bool hkdf_sha256(const std::string& secret, const std::string& salt, const std::string& info, unsigned char* out,
                 size_t length);

std::string base64_encode(const unsigned char* bytes, size_t length);
// Stops at the end, the first '=' or the first byte outside the alphabet; a
// trailing partial group of two or three characters gives one or two bytes.
std::string base64_decode(const char* text, size_t length);

namespace aes {
namespace cbc256 {

struct Keys {
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    // All 48 bytes zero: no keys could be derived, nothing may be written.
    bool empty() const;
};

struct Result {
    // 0 success, 1 no cipher context, 2 initialisation, 3 update, 4 finalisation failed.
    int status = 0;
    int32_t length = 0;
    // length bytes; a decryption adds one zero byte behind them.
    std::vector<unsigned char> bytes;
};

Result encrypt(const Keys& keys, const std::string& text);
Result decrypt(const Keys& keys, const unsigned char* bytes, size_t length, bool padding);

// The base64 text of the ciphertext replaces the file (created 0600). False,
// with nothing written, for empty keys or a failed encryption.
bool encrypt_to_file(const Keys& keys, const std::string& path, const std::string& text);
// The plaintext up to its first zero byte; empty on any failure.
std::string decrypt_from_file(const Keys& keys, const std::string& path);

}  // namespace cbc256
}  // namespace aes
}  // namespace crypto
}  // namespace dudovozi
