#pragma once

#include <napi.h>

#include <string>
#include <vector>

#include "DriveHelper.h"
#include "EnvironmentRecord.h"
#include "SafeAsyncWorker.h"

namespace platterly {

// Platterly keeps nothing of its own per environment: its record is there
// for the ended flag that its workers settle by.
class PlatterlyRecord : public mixloom::EnvironmentRecord {};

// Runs one DriveHelper call on the host's worker pool and settles the
// promise with plain JavaScript objects. Execute touches only the members
// below; the JavaScript values are built in OnOK alone, and only while the
// environment that made the call is still there.
class DriveInformationWorker : public mixloom::SafeAsyncWorker {
 public:
  enum Operation { ListDrives = 0, DescribeVolume = 1 };

  DriveInformationWorker(Napi::Env env, Napi::Promise::Deferred deferred, Operation operation,
                         std::string volumePath);

  // getDrives() and getDriveInfo(volumePath): JavaScript thread.
  static Napi::Value GetDrives(const Napi::CallbackInfo& info);
  static Napi::Value GetDriveInfo(const Napi::CallbackInfo& info);

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;

 private:
  void resolveWithResult();

  Napi::Promise::Deferred deferred;
  Operation operation;
  DriveHelper driveHelper;
  std::string volumePath;
  std::vector<DriveHelper::DriveInfo> drives;
  DriveHelper::DriveInfo driveInfo;
};

}  // namespace platterly
