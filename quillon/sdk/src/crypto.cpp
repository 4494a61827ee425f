/*
 * Wraps OpenSSL's EVP calls for hashing, key derivation and AES-256-CBC, and adds a base64 codec
 * that uses '-' and '_' as its last two characters. Both AES directions go through run, which
 * reports failure by a non-zero status instead of an exception. The file helpers chain the parts:
 * writing encrypts and then encodes, reading decodes and then decrypts, so the file on disk holds
 * ASCII text.
 */
#include "dudovozi/crypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <climits>
#include <cstring>
#include <memory>

#include "dudovozi/os_file.h"

namespace dudovozi {
namespace crypto {

const std::string& get_base64_chars() {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    return chars;
}

// The caller must provide 32 bytes at out; the check on written confirms that a whole digest
// arrived.
bool sha256(const unsigned char* bytes, size_t length, unsigned char* out) {
    unsigned int written = 0;
    return EVP_Digest(bytes, length, out, &written, EVP_sha256(), nullptr) == 1 && written == 32;
}

bool sha256(const char* text, size_t length, unsigned char* out) {
    return sha256(reinterpret_cast<const unsigned char*>(text), length, out);
}

// Fills exactly length bytes or returns false. The && chain keeps the order OpenSSL needs,
// derive_init before the setters and derive last, and stops at the first failure. HKDF over
// SHA-256 yields at most 255 * 32 = 8160 bytes, so a longer request fails.
bool hkdf_sha256(const std::string& secret, const std::string& salt, const std::string& info, unsigned char* out,
                 size_t length) {
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                EVP_PKEY_CTX_free);
    auto bytes = [](const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); };
    size_t written = length;
    return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), int(salt.size())) == 1 &&
           EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(secret), int(secret.size())) == 1 &&
           EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), int(info.size())) == 1 &&
           EVP_PKEY_derive(ctx.get(), out, &written) == 1 && written == length;
}

std::string base64_encode(const unsigned char* bytes, size_t length) {
    const std::string& chars = get_base64_chars();
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += chars[(group >> 18) & 63];
        out += chars[(group >> 12) & 63];
        out += chars[(group >> 6) & 63];
        out += chars[group & 63];
    }
    // Up to two bytes remain. Missing bits count as zero and '=' fills the group to four
    // characters: the single byte 77 gives the group 0x4D0000, indexes 19 and 16, and so "TQ==".
    size_t rest = length - i;
    if (rest > 0) {
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (rest == 2) group |= uint32_t(bytes[i + 1]) << 8;
        out += chars[(group >> 18) & 63];
        out += chars[(group >> 12) & 63];
        out += rest == 2 ? chars[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

std::string base64_decode(const char* text, size_t length) {
    std::string out;
    out.reserve(length / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (size_t i = 0; i < length; ++i) {
        int value = base64_value(text[i]);
        if (value < 0) break;  // '=' and every foreign byte end the text
        group = (group << 6) | uint32_t(value);
        if (++count == 4) {
            out += char((group >> 16) & 0xff);
            out += char((group >> 8) & 0xff);
            out += char(group & 0xff);
            group = 0;
            count = 0;
        }
    }
    // Two leftover characters hold 12 bits, the upper 8 being the byte: "TQ" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 is 77. Three hold 18 bits and give two bytes. A single one is too short
    // for a byte and is dropped.
    if (count == 2) {
        out += char((group >> 4) & 0xff);
    } else if (count == 3) {
        out += char((group >> 10) & 0xff);
        out += char((group >> 2) & 0xff);
    }
    return out;
}

namespace aes {
namespace cbc256 {

bool Keys::empty() const {
    for (unsigned char b : key)
        if (b) return false;
    for (unsigned char b : iv)
        if (b) return false;
    return true;
}

namespace {
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// The status tells where it stopped: 1 no context, 2 setup, 3 input too long or update failed, 4
// the final block. With padding off, an input that is not a multiple of 16 bytes ends in 4.
Result run(const Keys& keys, const unsigned char* input, size_t length, bool encrypting, bool padding) {
    Result result;
    // EVP counts in int; texts this large are no login or event.
    if (length > size_t(INT_MAX - 32)) {
        result.status = 3;
        return result;
    }
    CipherContext cipher;
    if (!cipher.ctx) {
        result.status = 1;
        return result;
    }
    if (EVP_CipherInit_ex(cipher.ctx, EVP_aes_256_cbc(), nullptr, keys.key, keys.iv, encrypting ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher.ctx, padding ? 1 : 0) != 1) {
        result.status = 2;
        return result;
    }
    // Padding can add a whole block, so 16 bytes of text become 32; decryption needs one more byte
    // for the closing zero.
    result.bytes.resize(length + 16 + 1);
    int written = 0;
    if (EVP_CipherUpdate(cipher.ctx, result.bytes.data(), &written, input, int(length)) != 1) {
        result.status = 3;
        result.bytes.clear();
        return result;
    }
    int last = 0;
    if (EVP_CipherFinal_ex(cipher.ctx, result.bytes.data() + written, &last) != 1) {
        result.status = 4;
        result.bytes.clear();
        return result;
    }
    result.length = written + last;
    result.bytes.resize(size_t(result.length) + (encrypting ? 0 : 1));
    // This zero is not counted in result.length; it lets decrypt_from_file read the bytes as a C
    // string.
    if (!encrypting) result.bytes[size_t(result.length)] = 0;
    return result;
}
}  // namespace

Result encrypt(const Keys& keys, const std::string& text) {
    return run(keys, reinterpret_cast<const unsigned char*>(text.data()), text.size(), true, true);
}

Result decrypt(const Keys& keys, const unsigned char* bytes, size_t length, bool padding) {
    return run(keys, bytes, length, false, padding);
}

bool encrypt_to_file(const Keys& keys, const std::string& path, const std::string& text) {
    if (keys.empty()) return false;
    Result sealed = encrypt(keys, text);
    if (sealed.status != 0) return false;
    std::string encoded = base64_encode(sealed.bytes.data(), size_t(sealed.length));
    return os::file::dump(path, encoded, "wb") > 0;
}

// Every failure gives an empty string, as does an empty text, so callers cannot tell them apart.
std::string decrypt_from_file(const Keys& keys, const std::string& path) {
    if (keys.empty()) return {};
    os::file::read_result file = os::file::read(path);
    if (!file.buffer || file.count == 0) return {};
    std::string sealed = base64_decode(file.buffer.get(), size_t(file.count));
    Result opened = decrypt(keys, reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), true);
    if (opened.status != 0) return {};
    return std::string(reinterpret_cast<const char*>(opened.bytes.data()));
}

}  // namespace cbc256
}  // namespace aes
}  // namespace crypto
}  // namespace dudovozi
