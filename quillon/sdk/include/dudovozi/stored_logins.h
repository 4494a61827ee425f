#pragma once
// The enciphered files that let a client resume a session: the last loaded
// user ("u.txt"), the SDK version marker ("v.txt") in the data folder and
// the user's refresh token ("r.txt") in the user folder; and the plain
// device-id file ("d.txt") the keys are partly made from. All are 0600.
// The keys come from the client id, the key blob and the device id, which
// the program itself holds: this keeps tokens from being read in passing,
// it does not withstand someone who has the program.

#include <cstdint>
#include <string>

#include "dudovozi/crypto.h"

namespace dudovozi {

// What the login files need of a client's record.
struct LoginFileDetails {
    std::string client_id;
    std::string key_blob;  // bytes, at least 321
    std::string device_id;
    std::string data_folder;
    std::string user_folder;  // the loaded user's folder
    int64_t user_id = 0;      // the loaded user
};

// Two schemes: the derived keys (HKDF-SHA256 over the whole key blob, salted
// with the device id, the client id and, for a refresh token, the user id in
// the context) work with any client id and are the ones written with; the
// first scheme's keys (get_*: at least 32 bytes of client id and 20 of device
// id) are only read with, so files written before stay valid. Either gives
// all-zero keys when its inputs are missing (a key blob under 321 bytes, an
// empty device id, user id 0).
struct KeyGenerator {
    static crypto::aes::cbc256::Keys derive_last_user_keys(const LoginFileDetails& details);
    static crypto::aes::cbc256::Keys derive_refresh_token_keys(const LoginFileDetails& details, int64_t user_id);
    static crypto::aes::cbc256::Keys get_last_user_keys(const LoginFileDetails& details);
    static crypto::aes::cbc256::Keys get_refresh_token_keys(const LoginFileDetails& details, int64_t user_id);
};

bool save_last_user(const LoginFileDetails& details, const std::string& text);
std::string load_last_user(const LoginFileDetails& details);
bool save_refresh_token(const LoginFileDetails& details, const std::string& text);
// Reads the user's folder under the data folder, so a user who is not loaded can be read.
std::string load_refresh_token(const LoginFileDetails& details, int64_t user_id);
bool save_latest_version(const LoginFileDetails& details, const std::string& text);
std::string load_latest_version(const LoginFileDetails& details);

// "d.txt" of the data folder up to its first zero byte, even when empty; when
// it cannot be opened a new UUID is written there and returned (a write that
// fails leaves the id for this run only).
std::string load_or_create_device_id(const std::string& data_folder);

}  // namespace dudovozi
