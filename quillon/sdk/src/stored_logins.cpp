#include "dudovozi/stored_logins.h"

#include <algorithm>
#include <cstring>

#include "dudovozi/os_file.h"
#include "dudovozi/random.h"

namespace dudovozi {

namespace {

using crypto::aes::cbc256::Keys;

constexpr size_t kBlobOffset = 289;
constexpr size_t kBlobMinimum = 321;

// The key both kinds share: blob bytes 289..320 masked with the client id,
// then a chain of 1001 SHA-256 rounds, reversed.
bool derive_key(const LoginFileDetails& details, unsigned char* key) {
    if (details.client_id.size() < 32 || details.key_blob.size() < kBlobMinimum) return false;
    unsigned char m[32];
    unsigned char h[32];
    for (size_t i = 0; i < 32; ++i)
        m[i] = static_cast<unsigned char>(details.key_blob[kBlobOffset + i] ^ details.client_id[i]);
    if (!crypto::sha256(m, 32, h)) return false;
    for (int round = 0; round < 500; ++round) {
        if (!crypto::sha256(h, 32, m) || !crypto::sha256(m, 32, h)) return false;
    }
    std::reverse_copy(h, h + 32, key);
    return true;
}

// Bytes 16..31 of a xor b, the last combination first.
void fold_iv(const unsigned char* a, const unsigned char* b, unsigned char* iv) {
    for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(a[31 - i] ^ b[31 - i]);
}

// What a file enciphered under the derived keys begins with. A file of the
// first scheme opened with these keys fails its padding check almost always,
// but one time in about 256 it passes with noise; the tag tells the two apart.
constexpr char kDerivedTag[] = "hkdf1:";

Keys derived_keys(const LoginFileDetails& details, const std::string& context) {
    Keys keys;
    if (details.key_blob.size() < kBlobMinimum || details.device_id.empty()) return keys;
    unsigned char material[48];
    // The client id goes last so that no two inputs give the same context.
    if (!crypto::hkdf_sha256(details.key_blob, details.device_id, context + '\0' + details.client_id, material, 48))
        return keys;
    std::memcpy(keys.key, material, 32);
    std::memcpy(keys.iv, material + 32, 16);
    return keys;
}

std::string little_endian(int64_t value) {
    std::string bytes(8, '\0');
    const uint64_t id = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) bytes[size_t(i)] = static_cast<char>(id >> (8 * i));
    return bytes;
}

bool save(const Keys& keys, const std::string& path, const std::string& text) {
    return crypto::aes::cbc256::encrypt_to_file(keys, path, kDerivedTag + text);
}

// Files are written under the derived keys; those written before under the
// first scheme (client ids of 32 bytes and more) are still read, and the next
// save of each rewrites it under the derived keys.
std::string load(const Keys& derived, const Keys& first, const std::string& path) {
    const size_t tag = sizeof(kDerivedTag) - 1;
    const std::string text = crypto::aes::cbc256::decrypt_from_file(derived, path);
    if (text.compare(0, tag, kDerivedTag) == 0) return text.substr(tag);
    return crypto::aes::cbc256::decrypt_from_file(first, path);
}

}  // namespace

Keys KeyGenerator::get_last_user_keys(const LoginFileDetails& details) {
    Keys keys;
    if (details.device_id.size() < 20) return keys;
    unsigned char key[32];
    unsigned char a[32];
    unsigned char b[32];
    if (!derive_key(details, key) || !crypto::sha256(details.device_id.data(), 10, a) ||
        !crypto::sha256(details.device_id.data() + 10, 10, b))
        return keys;
    std::memcpy(keys.key, key, 32);
    fold_iv(a, b, keys.iv);
    return keys;
}

Keys KeyGenerator::get_refresh_token_keys(const LoginFileDetails& details, int64_t user_id) {
    Keys keys;
    if (details.device_id.empty() || user_id == 0) return keys;
    const std::string id_bytes = little_endian(user_id);
    unsigned char key[32];
    unsigned char a[32];
    unsigned char b[32];
    if (!derive_key(details, key) || !crypto::sha256(id_bytes.data(), 8, a) ||
        !crypto::sha256(details.device_id.data(), details.device_id.size(), b))
        return keys;
    std::memcpy(keys.key, key, 32);
    fold_iv(a, b, keys.iv);
    return keys;
}

Keys KeyGenerator::derive_last_user_keys(const LoginFileDetails& details) {
    return derived_keys(details, "mixloom last user");
}

Keys KeyGenerator::derive_refresh_token_keys(const LoginFileDetails& details, int64_t user_id) {
    if (user_id == 0) return Keys();
    return derived_keys(details, "mixloom refresh token " + little_endian(user_id));
}

bool save_last_user(const LoginFileDetails& details, const std::string& text) {
    return save(KeyGenerator::derive_last_user_keys(details), os::file::join(details.data_folder, "u.txt"), text);
}

std::string load_last_user(const LoginFileDetails& details) {
    return load(KeyGenerator::derive_last_user_keys(details), KeyGenerator::get_last_user_keys(details),
                os::file::join(details.data_folder, "u.txt"));
}

bool save_refresh_token(const LoginFileDetails& details, const std::string& text) {
    return save(KeyGenerator::derive_refresh_token_keys(details, details.user_id),
                os::file::join(details.user_folder, "r.txt"), text);
}

std::string load_refresh_token(const LoginFileDetails& details, int64_t user_id) {
    std::string folder = os::file::join(details.data_folder, std::to_string(user_id));
    return load(KeyGenerator::derive_refresh_token_keys(details, user_id),
                KeyGenerator::get_refresh_token_keys(details, user_id), os::file::join(folder, "r.txt"));
}

bool save_latest_version(const LoginFileDetails& details, const std::string& text) {
    return save(KeyGenerator::derive_last_user_keys(details), os::file::join(details.data_folder, "v.txt"), text);
}

std::string load_latest_version(const LoginFileDetails& details) {
    return load(KeyGenerator::derive_last_user_keys(details), KeyGenerator::get_last_user_keys(details),
                os::file::join(details.data_folder, "v.txt"));
}
std::string load_or_create_device_id(const std::string& data_folder) {
    std::string path = os::file::join(data_folder, "d.txt");
    os::file::read_result file = os::file::read(path);
    if (file.buffer) return std::string(file.buffer.get());
    std::string id = create_uuid();
    os::file::dump(path, id, "wb");
    return id;
}

}  // namespace dudovozi
