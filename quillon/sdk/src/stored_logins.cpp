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

std::string load(const Keys& keys, const std::string& path) {
    return crypto::aes::cbc256::decrypt_from_file(keys, path);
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
    unsigned char id_bytes[8];
    uint64_t id = static_cast<uint64_t>(user_id);
    for (int i = 0; i < 8; ++i) id_bytes[i] = static_cast<unsigned char>(id >> (8 * i));
    unsigned char key[32];
    unsigned char a[32];
    unsigned char b[32];
    if (!derive_key(details, key) || !crypto::sha256(id_bytes, 8, a) ||
        !crypto::sha256(details.device_id.data(), details.device_id.size(), b))
        return keys;
    std::memcpy(keys.key, key, 32);
    fold_iv(a, b, keys.iv);
    return keys;
}

bool save_last_user(const LoginFileDetails& details, const std::string& text) {
    return crypto::aes::cbc256::encrypt_to_file(KeyGenerator::get_last_user_keys(details),
                                                os::file::join(details.data_folder, "u.txt"), text);
}

std::string load_last_user(const LoginFileDetails& details) {
    return load(KeyGenerator::get_last_user_keys(details), os::file::join(details.data_folder, "u.txt"));
}

bool save_refresh_token(const LoginFileDetails& details, const std::string& text) {
    return crypto::aes::cbc256::encrypt_to_file(KeyGenerator::get_refresh_token_keys(details, details.user_id),
                                                os::file::join(details.user_folder, "r.txt"), text);
}

std::string load_refresh_token(const LoginFileDetails& details, int64_t user_id) {
    std::string folder = os::file::join(details.data_folder, std::to_string(user_id));
    return load(KeyGenerator::get_refresh_token_keys(details, user_id), os::file::join(folder, "r.txt"));
}

bool save_latest_version(const LoginFileDetails& details, const std::string& text) {
    return crypto::aes::cbc256::encrypt_to_file(KeyGenerator::get_last_user_keys(details),
                                                os::file::join(details.data_folder, "v.txt"), text);
}

std::string load_latest_version(const LoginFileDetails& details) {
    return load(KeyGenerator::get_last_user_keys(details), os::file::join(details.data_folder, "v.txt"));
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
