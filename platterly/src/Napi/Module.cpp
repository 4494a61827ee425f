#include <napi.h>

#include "DriveInformationWorker.h"
#include "EnvironmentRecord.h"
#include "NapiExports.h"

namespace platterly {

// Sets getDrives, then getDriveInfo. A failure to set either is thrown into
// JavaScript by node-addon-api's module wrapper, and the module then has no
// exports.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  mixloom::installEnvironmentRecord<PlatterlyRecord>(env);
  static const mixloom::NapiExport functions[] = {
      {"getDrives", DriveInformationWorker::GetDrives},
      {"getDriveInfo", DriveInformationWorker::GetDriveInfo},
  };
  return mixloom::setExports(env, exports, functions);
}

}  // namespace platterly

static Napi::Object InitPlatterly(Napi::Env env, Napi::Object exports) { return platterly::Init(env, exports); }

MIXLOOM_REGISTER_ADDON(InitPlatterly)
