// Stored login files: round trips, wrong keys, short inputs, damaged files,
// and the files checked against hashlib and the openssl tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <set>
#include <vector>
#include <string>

#include "TestSupport.h"
#include "dudovozi/crypto.h"
#include "dudovozi/os_file.h"
#include "dudovozi/stored_logins.h"

using namespace dudovozi;
using dudovozi_test::freshFolder;
using dudovozi_test::readText;
using dudovozi_test::hex;
using dudovozi_test::runTool;

namespace {

// Fills 400 bytes with a fixed pattern, so keys come out the same in each run. Byte 0 is 11, byte
// 1 is 48, and byte 7 wraps from 270 to 14.
std::string blob() {
    std::string b(400, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = char((i * 37 + 11) & 0xff);
    return b;
}

// Builds a complete set of inputs for the tests to use or spoil. The folder of user 12 is made
// here because the refresh token file goes into it.
LoginFileDetails details(const std::string& folder) {
    LoginFileDetails d;
    d.client_id = "abcdefghijklmnopqrstuvwxyz012345-rest";
    d.key_blob = blob();
    d.device_id = "0f8c2b1e-77aa-4c1d-9e3f-5b6a7c8d9e0f";
    d.data_folder = folder;
    d.user_folder = os::file::join(folder, "12");
    d.user_id = 12;
    os::file::create_dir(d.user_folder, 0700);
    return d;
}

std::string hex(const unsigned char* bytes, size_t n) { return dudovozi_test::hex(std::string(reinterpret_cast<const char*>(bytes), n)); }

// Deciphers a file with the openssl tool, the URL-safe alphabet turned back
// into the standard one first.
std::string opensslDecrypt(const std::string& path, const std::string& keyHex, const std::string& ivHex) {
    // The -- keeps tr from taking the leading dash of its first set as an option. With -A openssl
    // reads the base64 as one line, and -K and -iv give the key and IV directly, so no password is
    // involved.
    return runTool("tr -- '-_' '+/' < '" + path + "' | openssl enc -d -aes-256-cbc -A -a -K " + keyHex + " -iv " +
                   ivHex);
}

}  // namespace

// The rows cover no padding, one sign and two signs. The last one splits into the 6-bit values 62,
// 63, 62, 63, the two places where the URL-safe alphabet differs from the standard one.
TEST(Base64, EncodesAndDecodesTheUrlSafeAlphabet) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"\xfb\xff\xbf", "-_-_"}};
    for (const Case& c : cases) {
        EXPECT_EQ(crypto::base64_encode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
                  c.text);
        EXPECT_EQ(crypto::base64_decode(c.text.data(), c.text.size()), c.bytes) << c.text;
    }
    // The standard alphabet's extra characters end the text.
    EXPECT_EQ(crypto::base64_decode("YWJj+YWJj", 9), "abc");
    EXPECT_EQ(crypto::base64_decode("YWJj/YWJj", 9), "abc");
    // The padding sign is not among the 64 characters, which is why the file check in the next
    // test adds it.
    EXPECT_EQ(crypto::get_base64_chars().size(), 64u);
}

TEST(StoredLogins, RoundTripsEachFileAndMakesItPrivate) {
    LoginFileDetails d = details(freshFolder("roundtrip"));
    ASSERT_TRUE(save_last_user(d, "12"));
    ASSERT_TRUE(save_latest_version(d, "v2.8.6"));
    ASSERT_TRUE(save_refresh_token(d, "refresh-token-\"quoted\""));
    EXPECT_EQ(load_last_user(d), "12");
    EXPECT_EQ(load_latest_version(d), "v2.8.6");
    EXPECT_EQ(load_refresh_token(d, 12), "refresh-token-\"quoted\"");
    for (const char* file : {"u.txt", "v.txt", "12/r.txt"}) {
        struct stat st {};
        ASSERT_EQ(stat(os::file::join(d.data_folder, file).c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        std::string text = readText(os::file::join(d.data_folder, file));
        // A length divisible by four and nothing outside the alphabet mean padded base64 without
        // line breaks.
        EXPECT_EQ(text.size() % 4, 0u) << file;
        EXPECT_EQ(text.find_first_not_of(crypto::get_base64_chars() + "="), std::string::npos) << file;
    }
    // The empty text still makes one padding block.
    ASSERT_TRUE(save_last_user(d, ""));
    // One block of 16 bytes takes six base64 groups of four characters, which makes 24.
    EXPECT_EQ(readText(os::file::join(d.data_folder, "u.txt")).size(), 24u);
    EXPECT_EQ(load_last_user(d), "");
}

TEST(StoredLogins, OtherKeysAndDamagedFilesLoadAsNothing) {
    LoginFileDetails d = details(freshFolder("wrongkeys"));
    ASSERT_TRUE(save_refresh_token(d, "token-of-twelve"));
    ASSERT_TRUE(save_last_user(d, "12"));
    // User 13 reading user 12's token in 12's folder.
    os::file::create_dir(os::file::join(d.data_folder, "13"), 0700);
    os::file::copy_file(os::file::join(d.user_folder, "r.txt"), os::file::join(d.data_folder, "13/r.txt"));
    // Shows that the copy is in place, so the empty result below comes from the keys and not from
    // a missing file.
    ASSERT_TRUE(os::file::is_reg_file(os::file::join(d.data_folder, "13/r.txt")));
    EXPECT_EQ(load_refresh_token(d, 13), "");
    LoginFileDetails otherDevice = d;
    otherDevice.device_id = "1f8c2b1e-77aa-4c1d-9e3f-5b6a7c8d9e0f";
    // The device id salts the derived keys and shapes the first scheme's IV:
    // neither opens the file.
    EXPECT_EQ(load_last_user(otherDevice), "");
    ASSERT_TRUE(save_last_user(d, "a long enough user id text to span blocks"));
    // Cut short in the middle: no whole last block.
    const std::string path = os::file::join(d.data_folder, "u.txt");
    std::string text = readText(path);
    // The 41 characters and the six of the hkdf1: prefix pad to 48 bytes, or 64 characters of
    // base64. Keeping 35 of them leaves 26 whole bytes, which is not a multiple of the block size.
    std::ofstream(path, std::ios::trunc) << text.substr(0, text.size() / 2 + 3);
    EXPECT_EQ(load_last_user(d), "");
    // An empty file and, further down, a missing one load as the empty text too, so callers cannot
    // tell these cases from damage.
    std::ofstream(path, std::ios::trunc) << "";
    EXPECT_EQ(load_last_user(d), "");
    os::file::delete_file(path);
    EXPECT_EQ(load_last_user(d), "");
}

TEST(StoredLogins, AnyClientIdWritesAndMissingInputsWriteNothing) {
    struct Case {
        const char* what;
        // Lambdas without captures convert to this pointer type. Each one changes a single input
        // of otherwise complete details.
        void (*spoil)(LoginFileDetails&);
        // The two flags tell whether each save is expected to work. A short key blob or an empty
        // device id stops both, while user id 0 stops only the refresh token, whose keys depend on
        // the user.
        bool lastUser;
        bool refresh;
    } cases[] = {
        {"client id of 15", [](LoginFileDetails& d) { d.client_id = "mixloom-desktop"; }, true, true},
        {"client id of 31", [](LoginFileDetails& d) { d.client_id.resize(31); }, true, true},
        {"empty client id", [](LoginFileDetails& d) { d.client_id.clear(); }, true, true},
        {"device id of 19", [](LoginFileDetails& d) { d.device_id.resize(19); }, true, true},
        {"blob of 320", [](LoginFileDetails& d) { d.key_blob.resize(320); }, false, false},
        {"empty device id", [](LoginFileDetails& d) { d.device_id.clear(); }, false, false},
        {"user id 0", [](LoginFileDetails& d) { d.user_id = 0; }, true, false},
    };
    for (const Case& c : cases) {
        // c refers into the array, so the subtraction gives the row number. A folder per row keeps
        // a file from an earlier row from passing the checks below.
        LoginFileDetails d = details(freshFolder(std::string("short-") + std::to_string(&c - cases)));
        c.spoil(d);
        EXPECT_EQ(save_last_user(d, "12"), c.lastUser) << c.what;
        // A refused save must also leave no file behind, not just return false.
        EXPECT_EQ(os::file::is_reg_file(os::file::join(d.data_folder, "u.txt")), c.lastUser) << c.what;
        EXPECT_EQ(load_last_user(d), c.lastUser ? "12" : "") << c.what;
        EXPECT_EQ(save_refresh_token(d, "tok"), c.refresh) << c.what;
        EXPECT_EQ(os::file::is_reg_file(os::file::join(d.user_folder, "r.txt")), c.refresh) << c.what;
        EXPECT_EQ(load_refresh_token(d, d.user_id), c.refresh ? "tok" : "") << c.what;
    }
}

TEST(StoredLogins, ShortClientIdsGetKeysOfTheirOwn) {
    // Ids that agree on their first bytes, or differ only in length, must
    // not share keys: each one names another registration.
    LoginFileDetails d = details(freshFolder("distinct"));
    // The list copies d.client_id before the loop starts to overwrite it. It pairs ids where one
    // is the beginning of another, which cutting or padding to a fixed length could confuse.
    std::vector<std::string> ids = {"", "a", "mixloom-desktop", "mixloom-desktop-staging", d.client_id,
                                    d.client_id + "x"};
    std::set<std::string> seen;
    for (const std::string& id : ids) {
        d.client_id = id;
        crypto::aes::cbc256::Keys last = KeyGenerator::derive_last_user_keys(d);
        crypto::aes::cbc256::Keys refresh = KeyGenerator::derive_refresh_token_keys(d, 12);
        ASSERT_FALSE(last.empty()) << id;
        seen.insert(hex(last.key, 32));
        seen.insert(hex(refresh.key, 32));
        seen.insert(hex(KeyGenerator::derive_refresh_token_keys(d, 13).key, 32));
    }
    // Six ids with three keys each, for the last user, user 12 and user 13, must give 18 different
    // keys. A single clash makes the set smaller.
    EXPECT_EQ(seen.size(), ids.size() * 3);
}

TEST(StoredLogins, FilesOfTheFirstSchemeAreStillRead) {
    LoginFileDetails d = details(freshFolder("first-scheme"));
    using crypto::aes::cbc256::encrypt_to_file;
    // The get_ functions give the keys of the first scheme, the derive_ functions those of the
    // current one. Encrypting with the former directly produces old files, and the version file
    // shares the last user's keys.
    ASSERT_TRUE(encrypt_to_file(KeyGenerator::get_last_user_keys(d), os::file::join(d.data_folder, "u.txt"), "12"));
    ASSERT_TRUE(encrypt_to_file(KeyGenerator::get_last_user_keys(d), os::file::join(d.data_folder, "v.txt"), "v2.8.6"));
    ASSERT_TRUE(encrypt_to_file(KeyGenerator::get_refresh_token_keys(d, 12), os::file::join(d.user_folder, "r.txt"),
                                "old-token"));
    EXPECT_EQ(load_last_user(d), "12");
    EXPECT_EQ(load_latest_version(d), "v2.8.6");
    EXPECT_EQ(load_refresh_token(d, 12), "old-token");
    // The next save writes the derived scheme, which the first keys cannot open.
    ASSERT_TRUE(save_refresh_token(d, "new-token"));
    EXPECT_EQ(load_refresh_token(d, 12), "new-token");
    // Decrypting with the wrong keys may give nothing or garbage, so the test only demands that
    // the token does not appear.
    EXPECT_EQ(crypto::aes::cbc256::decrypt_from_file(KeyGenerator::get_refresh_token_keys(d, 12),
                                                     os::file::join(d.user_folder, "r.txt"))
                  .find("new-token"),
              std::string::npos);
}

TEST(StoredLogins, FilesDecipherWithTheOpensslToolsKeys) {
    LoginFileDetails d = details(freshFolder("independent"));
    d.client_id = "mixloom-desktop";
    ASSERT_TRUE(save_last_user(d, "12"));
    ASSERT_TRUE(save_refresh_token(d, "rt-0123456789abcdef0123456789"));
    // HKDF-SHA256 by the openssl tool: 48 bytes, key then IV.
    auto opensslKeys = [&](const std::string& context) {
        // The key blob is the input key, the device id the salt and the context the info. All
        // three are passed as hex because they may hold bytes a command line cannot carry, and tr
        // strips the separators from the output.
        const std::string material =
            runTool("openssl kdf -keylen 48 -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(d.key_blob) +
                    " -kdfopt hexsalt:" + hex(d.device_id) + " -kdfopt hexinfo:" + hex(context) + " HKDF | tr -d ':\\n'");
        std::string lower;
        // Letter case is evened out, since the result is compared with the output of hex().
        for (char c : material) lower += char(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    };
    // The context is a label, a zero byte and the client id. The zero is added as a char because a
    // zero inside a literal would end the text there.
    const std::string lastUser = opensslKeys(std::string("mixloom last user") + '\0' + d.client_id);
    // The user id enters as eight bytes, lowest first: 12 is 0c followed by seven zero bytes.
    std::string id12(8, '\0');
    id12[0] = 12;
    const std::string refresh = opensslKeys("mixloom refresh token " + id12 + '\0' + d.client_id);
    // 48 bytes make 96 hex digits: the first 64 are the key, the other 32 the IV.
    ASSERT_EQ(lastUser.size(), 96u) << lastUser;
    crypto::aes::cbc256::Keys mine = KeyGenerator::derive_last_user_keys(d);
    EXPECT_EQ(lastUser, hex(mine.key, 32) + hex(mine.iv, 16));
    mine = KeyGenerator::derive_refresh_token_keys(d, 12);
    EXPECT_EQ(refresh, hex(mine.key, 32) + hex(mine.iv, 16));
    // The deciphered text starts with hkdf1:, which the save puts before the value and the load
    // takes off again.
    EXPECT_EQ(opensslDecrypt(os::file::join(d.data_folder, "u.txt"), lastUser.substr(0, 64), lastUser.substr(64)),
              "hkdf1:12");
    EXPECT_EQ(opensslDecrypt(os::file::join(d.user_folder, "r.txt"), refresh.substr(0, 64), refresh.substr(64)),
              "hkdf1:rt-0123456789abcdef0123456789");
}

TEST(StoredLogins, FirstSchemeKeysMatchHashlib) {
    LoginFileDetails d = details(freshFolder("hashlib"));
    const std::string script = std::string(DUDOVOZI_TEST_SOURCE_DIR) + "/login_keys.py";
    // The blob goes in as hex because its pattern includes a zero byte, which cannot be part of an
    // argument. The script's output is compared as key, space, IV.
    const std::string common = "/usr/bin/python3 '" + script + "' '" + d.client_id + "' " + hex(d.key_blob) + " '" +
                               d.device_id + "'";
    crypto::aes::cbc256::Keys mine = KeyGenerator::get_last_user_keys(d);
    EXPECT_EQ(runTool(common), hex(mine.key, 32) + " " + hex(mine.iv, 16));
    mine = KeyGenerator::get_refresh_token_keys(d, 12);
    // The extra argument is the user id, which selects the refresh token keys.
    EXPECT_EQ(runTool(common + " 12"), hex(mine.key, 32) + " " + hex(mine.iv, 16));
}

TEST(StoredLogins, DeviceIdFileIsKeptOrMadeOnce) {
    const std::string folder = freshFolder("device");
    const std::string id = load_or_create_device_id(folder);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(readText(os::file::join(folder, "d.txt")), id);
    // The second call must find the stored id. The file keys depend on it, so a new id would leave
    // saved logins unreadable.
    EXPECT_EQ(load_or_create_device_id(folder), id);
    struct stat st {};
    ASSERT_EQ(stat(os::file::join(folder, "d.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file that exists but is empty gives an empty id instead of a fresh one.
    std::ofstream(os::file::join(folder, "d.txt"), std::ios::trunc) << "";
    EXPECT_EQ(load_or_create_device_id(folder), "");
}
