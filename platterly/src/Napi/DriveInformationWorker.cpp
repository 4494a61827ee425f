/*
 * Answers the two JavaScript calls for drive data with promises. A static entry point reads its
 * arguments and hands over to queue, which creates the promise and a worker; Execute then fills
 * either drives or driveInfo off the JavaScript thread, and OnOKSafe turns that result into
 * JavaScript values. The operation chosen at construction decides both which DriveHelper call runs
 * and which member is read afterwards, so the branches in Execute and resolveWithResult must stay
 * in step.
 */
#include "DriveInformationWorker.h"

#include "ArgumentGuards.h"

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
  const auto* record = mixloom::findEnvironmentRecord<PlatterlyRecord>(env);
  // Thrown before any promise exists, so the caller gets an exception from the call itself and not
  // a rejection.
  if (record == nullptr) throw Napi::Error::New(env, "Platterly is not loaded in this environment");
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  Napi::Promise promise = deferred.Promise();
  auto* worker = new DriveInformationWorker(env, deferred, operation, std::move(volumePath));
  worker->Queue();
  return promise;
}

}  // namespace

DriveInformationWorker::DriveInformationWorker(Napi::Env env, Napi::Promise::Deferred deferred,
                                               Operation operation, std::string volumePath)
    : mixloom::SafeAsyncWorker(env),
      deferred(std::move(deferred)),
      operation(operation),
      driveHelper(false),
      volumePath(std::move(volumePath)) {}

Napi::Value DriveInformationWorker::GetDrives(const Napi::CallbackInfo& info) {
  return queue(info.Env(), ListDrives, {});
}

Napi::Value DriveInformationWorker::GetDriveInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // The path is copied into a std::string here because Execute runs off the JavaScript thread,
  // where info and its values may not be used.
  return queue(env, DescribeVolume,
               mixloom::stringArgument(env, info[0], "Expected a string argument for volumePath"));
}

void DriveInformationWorker::Execute() {
  runGuarded(
      [this] {
        if (operation == ListDrives) {
          drives = driveHelper.getMacOSDrives();
        } else {
          driveInfo = driveHelper.getMacOSDriveInfo(volumePath);
        }
      },
      "Unknown error occurred while getting drive information");
}

void DriveInformationWorker::resolveWithResult() {
  Napi::Env env = Env();
  if (operation == ListDrives) {
    Napi::Array array = Napi::Array::New(env, drives.size());
    for (size_t i = 0; i < drives.size(); ++i) array.Set(static_cast<uint32_t>(i), toJavaScript(env, drives[i]));
    deferred.Resolve(array);
  } else if (!driveInfo.volumePath.empty()) {
    // An empty volumePath is how DriveHelper reports that no mount matched, so it decides between
    // resolving and rejecting.
    deferred.Resolve(toJavaScript(env, driveInfo));
  } else {
    // The reason is a bare string, while OnOKSafe rejects with an Error object.
    deferred.Reject(Napi::String::New(env, "Drive not found"));
  }
}

// A caller must never wait forever: whatever stops the result from being
// built (a failing Node-API call, a setter the host put on a prototype, an
// allocation) rejects the promise instead, with the texts the host knows.
void DriveInformationWorker::OnOKSafe() {
  std::string what;
  try {
    resolveWithResult();
    return;
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
  }
  // An exception with an empty text and one not derived from std::exception both leave what empty
  // and share the first message.
  const std::string message = what.empty() ? "Unknown error occurred in OnOK" : "Error in OnOK: " + what;
  deferred.Reject(Napi::Error::New(Env(), message).Value());
}

void DriveInformationWorker::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

}  // namespace platterly
