#pragma once
// Where the OAuth2 client ids, the client secret, the key blobs of the stored
// login files and the API bases come from. Each is a setting: an environment
// variable, read at every call, wins when it is set (even to an empty text);
// otherwise the value built into the addon applies.

#include <cstdint>
#include <string>
#include <vector>

#include "dudovozi/config.h"

namespace DudovoziSecrets {

enum Environment : int32_t { Staging = 0, Production = 1 };

class SecretsManager {
 public:
  static std::string getClientId(Environment environment);
  static std::string getClientSecret();
  static std::string getSentryDsn();
  static int getCurrentPlatform() { return 0; }
  // DUDOVOZI_KEY_BLOB_PROD_MAC / DUDOVOZI_KEY_BLOB_STAGING as hexadecimal
  // text. Throws std::runtime_error for a value that is no hex text of at
  // least kMinKeyBlobBytes bytes.
  static std::vector<uint8_t> getKeyBlob(Environment environment);
  // The API base of an SDK environment: QUILLON_API_URL_<ENVIRONMENT> (for
  // example QUILLON_API_URL_DUDOVOZI_PRODUCTION), else the SDK's own base.
  static std::string getApiBase(dudovozi::Environment environment);

  static constexpr size_t kMinKeyBlobBytes = 321;
};

}  // namespace DudovoziSecrets
