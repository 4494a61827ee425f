#pragma once

#include <napi.h>

#include <string>
#include <vector>

#include "DriveHelper.h"

namespace platterly {

// Runs one DriveHelper call on the host's worker pool and settles the
// promise with plain JavaScript objects. Execute touches only the members
// below; the JavaScript values are built in OnOK alone.
class DriveInformationWorker : public Napi::AsyncWorker {
 public:
  enum Operation { ListDrives = 0, DescribeVolume = 1 };

  DriveInformationWorker(Napi::Env env, Napi::Promise::Deferred deferred, Operation operation,
                         std::string volumePath);

  // getDrives() and getDriveInfo(volumePath): JavaScript thread.
  static Napi::Value GetDrives(const Napi::CallbackInfo& info);
  static Napi::Value GetDriveInfo(const Napi::CallbackInfo& info);

 protected:
  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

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
