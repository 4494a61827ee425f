#include <napi.h>

#include "DriveInformationWorker.h"

namespace platterly {

// Sets getDrives, then getDriveInfo. A failure to set either is thrown into
// JavaScript by node-addon-api's module wrapper, and the module then has no
// exports.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("getDrives", Napi::Function::New(env, DriveInformationWorker::GetDrives, "getDrives"));
  exports.Set("getDriveInfo", Napi::Function::New(env, DriveInformationWorker::GetDriveInfo, "getDriveInfo"));
  return exports;
}

}  // namespace platterly

static Napi::Object InitPlatterly(Napi::Env env, Napi::Object exports) { return platterly::Init(env, exports); }

NODE_API_MODULE(platterly, InitPlatterly)
