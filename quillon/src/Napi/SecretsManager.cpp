/*
 * Looks up each setting by choosing a variable name, often by environment, and asking the process
 * environment for it. Where the variable is unset, the getters fall back on masked texts, a
 * generated key blob, the SDK's own address or an empty text. Nothing read from the environment is
 * cached, so two calls can differ if a variable changes in between; the built-in texts are
 * unmasked once and kept. The key blob alone is validated, and a bad value there throws instead of
 * falling back.
 */
#include "SecretsManager.h"

#include <cstdlib>
#include <stdexcept>

namespace DudovoziSecrets {

namespace {

// Built-in texts are kept masked so they do not stand in the binary as is.
constexpr uint8_t kMask = 0x5a;

// XOR with the same mask both hides and restores a byte: 0x41 is stored as 0x1b, and 0x1b ^ 0x5a
// gives 0x41 again. Changing kMask therefore means masking every table anew.
std::string unmask(std::initializer_list<uint8_t> masked) {
  std::string text;
  for (uint8_t byte : masked) text.push_back(static_cast<char>(byte ^ kMask));
  return text;
}

// The static is filled on the first call, which C++ makes thread-safe, and the returned reference
// stays valid until the program ends.
const std::string& builtInProductionId() {
  // "mixloom-desktop"
  static const std::string text = unmask({0x37, 0x33, 0x22, 0x36, 0x35, 0x35, 0x37, 0x77, 0x3e, 0x3f, 0x29, 0x31,
                                          0x2e, 0x35, 0x2a});
  return text;
}

const std::string& builtInStagingId() {
  // "mixloom-desktop-staging"
  static const std::string text = unmask({0x37, 0x33, 0x22, 0x36, 0x35, 0x35, 0x37, 0x77, 0x3e, 0x3f, 0x29, 0x31,
                                          0x2e, 0x35, 0x2a, 0x77, 0x29, 0x2e, 0x3b, 0x3d, 0x33, 0x34, 0x3d});
  return text;
}

const std::string& builtInSecret() {
  // "mixloom-guest-secret"
  static const std::string text = unmask({0x37, 0x33, 0x22, 0x36, 0x35, 0x35, 0x37, 0x77, 0x3d, 0x2f, 0x3f, 0x29,
                                          0x2e, 0x77, 0x29, 0x3f, 0x39, 0x28, 0x3f, 0x2e});
  return text;
}

// The built-in key blobs: 384 bytes each, drawn from a fixed xorshift seed
// per environment so the build carries no literal table.
std::vector<uint8_t> builtInKeyBlob(Environment environment) {
  // The sequence is fully determined by the seed, so every call yields the same blob. A changed
  // seed, shift or choice of byte would give another blob, one that no longer fits files stored
  // with the old one. The seed must not be 0, because xorshift would then produce zeros forever.
  uint32_t state = environment == Production ? 0x9e3779b9u : 0x7f4a7c15u;
  std::vector<uint8_t> blob(384);
  for (uint8_t& byte : blob) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return blob;
}

// The pointer leads into the process environment and may go stale when a variable is changed, so
// the getters copy the text into a string at once.
const char* variable(const char* name) { return std::getenv(name); }

// Accepts both cases, so f and F both give 15. The result -1 marks a character that is no hex
// digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SecretsManager::getClientId(Environment environment) {
  const char* name = environment == Production ? "DUDOVOZI_CLIENT_ID_PROD_MAC" : "DUDOVOZI_CLIENT_ID_STAGING";
  if (const char* value = variable(name)) return value;
  return environment == Production ? builtInProductionId() : builtInStagingId();
}

std::string SecretsManager::getClientSecret() {
  if (const char* value = variable("DUDOVOZI_CLIENT_SECRET_PROD_MAC")) return value;
  return builtInSecret();
}

// There is no built-in value for this one: unset and set to an empty text both come out as an
// empty string.
std::string SecretsManager::getSentryDsn() {
  const char* value = variable("DUDOVOZI_SENTRY_DSN");
  return value ? value : "";
}

std::vector<uint8_t> SecretsManager::getKeyBlob(Environment environment) {
  const char* name = environment == Production ? "DUDOVOZI_KEY_BLOB_PROD_MAC" : "DUDOVOZI_KEY_BLOB_STAGING";
  const char* value = variable(name);
  // Only an unset variable leads to the built-in blob. One set to an empty text goes on to the
  // length check below and throws.
  if (!value) return builtInKeyBlob(environment);
  const std::string text(value);
  std::vector<uint8_t> blob;
  // An odd number of digits skips the loop altogether, which also keeps text[i + 1] within the
  // text.
  bool valid = text.size() % 2 == 0;
  for (size_t i = 0; valid && i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    valid = high >= 0 && low >= 0;
    // Two digits make one byte: 1f gives 1 * 16 + 15 = 31. After a bad digit a meaningless byte is
    // still appended, but the loop then stops and the check below throws, so it is never returned.
    blob.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  // The minimum of 321 bytes corresponds to 642 hex digits. The error names the variable but not
  // its content, which keeps key material out of logs.
  if (!valid || blob.size() < kMinKeyBlobBytes) {
    throw std::runtime_error(std::string(name) + " must hold at least " + std::to_string(kMinKeyBlobBytes) +
                             " bytes as hexadecimal text");
  }
  return blob;
}

std::string SecretsManager::getApiBase(dudovozi::Environment environment) {
  const char* name = nullptr;
  switch (environment) {
    case dudovozi::DudovoziStaging: name = "QUILLON_API_URL_DUDOVOZI_STAGING"; break;
    case dudovozi::DudovoziProduction: name = "QUILLON_API_URL_DUDOVOZI_PRODUCTION"; break;
    case dudovozi::BeatsourceStaging: name = "QUILLON_API_URL_BEATSOURCE_STAGING"; break;
    case dudovozi::BeatsourceProduction: name = "QUILLON_API_URL_BEATSOURCE_PRODUCTION"; break;
  }
  // An environment outside the four cases leaves the name null, and getenv must not be called with
  // null.
  if (name != nullptr) {
    if (const char* value = variable(name)) return value;
  }
  const char* base = dudovozi::environment_api_url(environment);
  // A std::string may not be built from a null pointer, so an address unknown to the SDK becomes
  // an empty text.
  return base ? base : "";
}

}  // namespace DudovoziSecrets
