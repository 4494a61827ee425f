#include "DriveInformationWorker.h"

#include <exception>
#include <utility>

namespace platterly {

namespace {

Napi::Object toJavaScript(Napi::Env env, const DriveHelper::DriveInfo& drive) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("name", drive.name);
  object.Set("volumePath", drive.volumePath.empty() ? env.Null() : Napi::String::New(env, drive.volumePath));
  object.Set("type", drive.type);
  object.Set("sizeBytes", Napi::BigInt::New(env, static_cast<int64_t>(drive.sizeBytes)));
  object.Set("sizeFormatted", drive.sizeFormatted);
  object.Set("freeBytes", static_cast<double>(drive.freeBytes));
  object.Set("freeFormatted", drive.freeFormatted);
  object.Set("availableBytes", static_cast<double>(drive.availableBytes));
  object.Set("availableFormatted", drive.availableFormatted);
  object.Set("isNetworkShare", drive.isNetworkShare);
  object.Set("isReadable", drive.isReadable);
  object.Set("isWriteable", drive.isWriteable);
  object.Set("isTimeMachine", drive.isTimeMachine);
  object.Set("isExternal", drive.isExternal);
  return object;
}

Napi::Value queue(Napi::Env env, DriveInformationWorker::Operation operation, std::string volumePath) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  Napi::Promise promise = deferred.Promise();
  auto* worker = new DriveInformationWorker(env, deferred, operation, std::move(volumePath));
  worker->Queue();
  return promise;
}

}  // namespace

DriveInformationWorker::DriveInformationWorker(Napi::Env env, Napi::Promise::Deferred deferred, Operation operation,
                                               std::string volumePath)
    : Napi::AsyncWorker(env),
      deferred(std::move(deferred)),
      operation(operation),
      driveHelper(false),
      volumePath(std::move(volumePath)) {}

Napi::Value DriveInformationWorker::GetDrives(const Napi::CallbackInfo& info) {
  return queue(info.Env(), ListDrives, {});
}

Napi::Value DriveInformationWorker::GetDriveInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) {
    throw Napi::TypeError::New(env, "Expected a string argument for volumePath");
  }
  return queue(env, DescribeVolume, info[0].As<Napi::String>().Utf8Value());
}

void DriveInformationWorker::Execute() {
  try {
    if (operation == ListDrives) {
      drives = driveHelper.getMacOSDrives();
    } else {
      driveInfo = driveHelper.getMacOSDriveInfo(volumePath);
    }
  } catch (const std::exception& e) {
    SetError(e.what());
  } catch (...) {
    SetError("Unknown error occurred while getting drive information");
  }
}

void DriveInformationWorker::resolveWithResult() {
  Napi::Env env = Env();
  if (operation == ListDrives) {
    Napi::Array array = Napi::Array::New(env, drives.size());
    for (size_t i = 0; i < drives.size(); ++i) array.Set(static_cast<uint32_t>(i), toJavaScript(env, drives[i]));
    deferred.Resolve(array);
  } else if (!driveInfo.volumePath.empty()) {
    deferred.Resolve(toJavaScript(env, driveInfo));
  } else {
    deferred.Reject(Napi::String::New(env, "Drive not found"));
  }
}

void DriveInformationWorker::OnOK() {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  // A caller must never wait forever: whatever stops the result from being
  // built (a failing Node-API call, a setter the host put on a prototype, an
  // allocation) rejects the promise instead.
  std::string text;
  try {
    resolveWithResult();
    return;
  } catch (const Napi::Error& e) {
    text = e.Message();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  const std::string message = text.empty() ? "Unknown error occurred in OnOK" : "Error in OnOK: " + text;
  deferred.Reject(Napi::Error::New(env, message).Value());
}

void DriveInformationWorker::OnError(const Napi::Error& error) { deferred.Reject(error.Value()); }

}  // namespace platterly
