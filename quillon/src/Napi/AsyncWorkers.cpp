/*
 * Turns a JavaScript call into a promise that an SDK query settles. Init lets a subclass read its
 * arguments on the JavaScript thread through the GetArgument overloads. Execute then runs on a
 * thread of its own, where runQuery starts the query, waits for the report in the shared `data`
 * record and turns a bad one into an error; OnOKSafe or OnErrorSafe settles the promise. An error
 * set while arguments were read carries over, so Execute checks HasError before anything is sent.
 * Guest queries take the same path once guest mode is on.
 */
#include "AsyncWorkers.h"

#include <climits>

#include "ArgumentGuards.h"

#include <random>
#include <sstream>

#include "NapiJson.h"
#include "SentryManager.h"
#include "SecretsManager.h"
#include "dudovozi/guest_client.h"

// Draws six numbers from 0 to 15 and maps each to a character, so 10, 3, 0, 15, 7, 1 give
// "a30f71". There are 16^6, about 16.8 million, values, so an id can repeat: it serves to match
// log lines, not as a unique key.
std::string makeRequestId() {
  std::random_device device("/dev/urandom");
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> digit(0, 15);
  static const char* const kDigits = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 6; ++i) id.push_back(kDigits[digit(generator)]);
  return id;
}

// Runs on the JavaScript thread, since it creates the promise. getInstance throws when the
// receiver carries no context, and then no worker comes into being. `callbackInfo` keeps just the
// address of `info`, which lives as long as the native call, so arguments must be read before that
// call returns and not from Execute.
DudovoziAsyncWorker::DudovoziAsyncWorker(const Napi::CallbackInfo& info, const std::string& workerName)
    : FastAsyncWorker(info.Env()),
      context(BaseContext::getInstance(info)),
      requestId(makeRequestId()),
      callbackInfo(&info),
      deferred(Napi::Promise::Deferred::New(info.Env())),
      name(workerName) {
  log(INFO, "DudovoziAsyncWorker", "DudovoziAsyncWorker " + name + " requestId: " + requestId);
}

void DudovoziAsyncWorker::log(LogLevel level, const std::string& caller, const std::string& message) {
  context->getLogger()->Log(level, ExtractClassNameAndMethodName(caller), message);
}

void DudovoziAsyncWorker::Init() {
  log(INFO, "Init", "Init");
  try {
    ProcessArguments();
  } catch (const Napi::Error&) {
    // Napi::Error is itself a std::exception, so this clause has to come first. Rethrowing lets
    // the error reach JavaScript as an exception of the call, whereas the clauses below end in a
    // rejected promise.
    throw;
  } catch (const std::exception& failure) {
    SentryManager::captureException(failure, __FILE__, __LINE__);
    SetError(failure.what());
  } catch (...) {
    SentryManager::captureException(std::runtime_error("Unknown error"), __FILE__, __LINE__);
    SetError("Unknown error");
  }
}

Napi::Promise DudovoziAsyncWorker::GetPromise() {
  log(INFO, "GetPromise", "GetPromise " + name + " requestId: " + requestId);
  return deferred.Promise();
}

void DudovoziAsyncWorker::OnErrorSafe(const Napi::Error& error) {
  log(WARNING, "OnError", "OnError " + name + " requestId: " + requestId);
  deferred.Reject(error.Value());
}

// Only the first refusal becomes the pending exception; ReadWholeNumber shares the flag for its
// RangeError. The C++ code carries on after this returns, so callers still have to produce a
// value.
void DudovoziAsyncWorker::ThrowTypeError(const std::string& text) {
  if (typeErrorRaised) return;
  typeErrorRaised = true;
  Napi::TypeError::New(Env(), text).ThrowAsJavaScriptException();
}

// The caller has already checked that the argument is a number. Read with the int bounds,
// 2147483647 is returned, while 2147483648 lies above INT32_MAX: the RangeError becomes pending
// and the 0 returned is a placeholder, not the argument.
int64_t DudovoziAsyncWorker::ReadWholeNumber(size_t index, int64_t minimum, int64_t maximum) {
  const Napi::Value value = (*callbackInfo)[index];
  const double number = value.As<Napi::Number>().DoubleValue();
  if (const auto whole = mixloom::wholeNumberWithin(number, minimum, maximum)) return *whole;
  const std::string text =
      mixloom::outOfRangeText({"Argument " + std::to_string(index), minimum, maximum}, number);
  log(WARNING, "GetArgument", "GetArgument[" + std::to_string(index) + "] is out of range");
  if (!typeErrorRaised) {
    typeErrorRaised = true;
    Napi::RangeError::New(Env(), text).ThrowAsJavaScriptException();
  }
  return 0;
}

namespace {

template <typename T>
std::string describe(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The template above cannot stream a vector, so lists need this overload: {4, 7, 9} becomes
// "4,7,9" and an empty list an empty text.
std::string describe(const std::vector<long long>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text;
}

}  // namespace

// One reading for every kind: `present` tests the JavaScript kind, `read`
// converts; a required argument of the wrong kind raises its TypeError and
// yields the kind's zero.
#define QUILLON_GET_ARGUMENT(TYPE, ISKIND, READ, MESSAGE, ZERO)                                      \
  const Napi::CallbackInfo& info = *callbackInfo;                                                    \
  const std::string prefix = "GetArgument[" + std::to_string(index) + "]";                           \
  if (index < info.Length() && info[index].ISKIND()) {                                               \
    TYPE value = READ;                                                                               \
    log(INFO, "GetArgument", prefix + " = " + describe(value));                                      \
    return value;                                                                                    \
  }                                                                                                  \
  if (required) {                                                                                    \
    log(WARNING, "GetArgument", prefix + " is missing or of incorrect type");                        \
    ThrowTypeError("Argument " + std::to_string(index) + MESSAGE);                                   \
    TYPE zero = ZERO;                                                                                \
    log(INFO, "GetArgument", prefix + " = " + describe(zero) + " (default)");                        \
    return zero;                                                                                     \
  }                                                                                                  \
  log(INFO, "GetArgument", prefix + " = " + describe(fallback) + " (default)");                      \
  return fallback;

// A required argument that fails yields 0 and not `fallback`: with fallback 50 and `required` set,
// a missing argument raises the TypeError and returns 0. An optional one that is missing or of the
// wrong kind takes the 50 without an error. The cast to int loses nothing because the range was
// checked first.
int DudovoziAsyncWorker::GetArgument(size_t index, int fallback, bool required) {
  QUILLON_GET_ARGUMENT(int, IsNumber, static_cast<int>(ReadWholeNumber(index, INT32_MIN, INT32_MAX)),
                       " is missing or of incorrect type", 0)
}

bool DudovoziAsyncWorker::GetArgument(size_t index, bool fallback, bool required) {
  // `info` is the local that the macro declares. The conversion is expanded inside the kind test,
  // so it runs only on a real boolean; numbers and strings are not coerced.
  QUILLON_GET_ARGUMENT(bool, IsBoolean, info[index].As<Napi::Boolean>().Value(), " is missing or not a boolean",
                       false)
}

std::string DudovoziAsyncWorker::GetArgument(size_t index, const std::string& fallback, bool required) {
  QUILLON_GET_ARGUMENT(std::string, IsString, info[index].As<Napi::String>().Utf8Value(),
                       " is missing or not a string", std::string())
}

long long DudovoziAsyncWorker::GetArgument(size_t index, long long fallback, bool required) {
  // JavaScript numbers are doubles, which cannot hold every long long exactly, so the bounds are
  // the largest exact whole number in both directions and not the limits of the type.
  QUILLON_GET_ARGUMENT(long long, IsNumber,
                       ReadWholeNumber(index, -mixloom::kLargestExactWholeNumber, mixloom::kLargestExactWholeNumber),
                       " is missing or not a number", 0)
}

namespace {

// One bad element refuses the entire list, so no partial list is returned. The failure is a
// std::runtime_error and not a pending JavaScript exception: thrown under Init it ends as a
// rejected promise, unlike a required argument that is no array at all, which raises a TypeError.
std::vector<long long> readIds(const Napi::Value& value) {
  Napi::Array array = value.As<Napi::Array>();
  std::vector<long long> ids;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    if (!element.IsNumber()) throw std::runtime_error("Array elements must be numbers");
    const double id = element.As<Napi::Number>().DoubleValue();
    const auto whole =
        mixloom::wholeNumberWithin(id, -mixloom::kLargestExactWholeNumber, mixloom::kLargestExactWholeNumber);
    if (!whole) throw std::runtime_error("Array elements must be whole numbers (got " + mixloom::numberText(id) + ")");
    ids.push_back(*whole);
  }
  return ids;
}

}  // namespace

std::vector<long long> DudovoziAsyncWorker::GetArgument(size_t index, const std::vector<long long>& fallback,
                                                        bool required) {
  QUILLON_GET_ARGUMENT(std::vector<long long>, IsArray, readIds(info[index]), " is missing or not an array",
                       std::vector<long long>())
}

// `line` is kept as a pointer and not copied, so it must be a text that outlives the worker, such
// as a literal.
ContextWorker::ContextWorker(Napi::Env environment, BaseContext* owner, const char* line)
    : FastAsyncWorker(environment), context(owner), deferred(Napi::Promise::Deferred::New(environment)),
      errorLine(line) {}

void ContextWorker::log(const std::string& caller, const std::string& message) {
  context->getLogger()->Log(INFO, ExtractClassNameAndMethodName(caller), message);
}

void ContextWorker::OnErrorSafe(const Napi::Error& error) {
  log("OnError", errorLine + error.Message());
  deferred.Reject(error.Value());
}

QueryAsyncWorker::QueryAsyncWorker(const Napi::CallbackInfo& info, const std::string& workerName)
    : DudovoziAsyncWorker(info, workerName) {}

// Makes the handle on first use and hands out the same one afterwards. A non-null `handle` is also
// how runQuery learns that ExecuteQuery got as far as asking for the user data.
void* QueryAsyncWorker::queryUserData() {
  if (handle == nullptr) handle = new QueryCallbackHandle(data);
  return handle;
}

// Called when ExecuteQuery threw, which may be before or after the SDK reported. `done` tells the
// two apart; deleting the handle after a report would free it twice.
void QueryAsyncWorker::dropUnusedHandle() {
  if (handle == nullptr) return;
  bool reported;
  {
    std::lock_guard<std::mutex> hold(data->mutex);
    reported = data->done;
  }
  // A report already came and freed it; otherwise no query holds it.
  if (!reported) delete handle;
  handle = nullptr;
}

void QueryAsyncWorker::runQuery(const std::string& what) {
  // Arguments that failed to read send nothing.
  if (HasError()) return;
  const auto started = std::chrono::steady_clock::now();
  log(INFO, "ExecuteQuery", "Execute query");
  try {
    ExecuteQuery();
  } catch (...) {
    dropUnusedHandle();
    throw;
  }
  // No user data was asked for, so no report will come and waiting would merely run out the time
  // limit. An error that ExecuteQuery set itself is kept in place of the general text.
  if (handle == nullptr) {
    if (!HasError()) SetError("ExecuteQuery failed");
    return;
  }
  // Once ExecuteQuery took the user data, the SDK owns the handle and frees
  // it with its report, also when this worker has given up waiting; so the
  // report is awaited even when an error was set beside it.
  handle = nullptr;
  // The bound is 3 * 600 + 60 = 1860 seconds, or 31 minutes.
  if (!data->waitFor(kReportBound)) throw std::runtime_error("The service did not answer in time");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log(INFO, "Execute", what + " took " + std::to_string(took.count()) + "ms");
  std::lock_guard<std::mutex> hold(data->mutex);
  // NotModified still brings a page and so counts as an answer. Any other status than these two
  // fails the worker, with the SDK's message when there is one.
  if (data->status != dudovozi::query::Success && data->status != dudovozi::query::NotModified) {
    SetError(data->message.empty() ? "ExecuteQuery failed" : data->message);
  }
}

dudovozi::client* QueryAsyncWorker::checkedClient(bool signedInRequired, const char* failure) {
  // Taken before the check, so the client checked is the one queried.
  heldClient = context->getClientManager()->getClient();
  // isClientValid looks the client up again, so a release that comes between the two lookups is
  // refused here too. Dropping the reference keeps a refused worker from holding a client alive.
  if (!heldClient || !context->isClientValid(signedInRequired)) {
    heldClient.reset();
    SetError(failure);
    return nullptr;
  }
  return heldClient.get();
}

void QueryAsyncWorker::Execute() {
  // A time-out, or an exception out of ExecuteQuery, leaves runQuery by throwing; `reported` turns
  // it into the worker's error, and so into a rejection.
  reported([this] { runQuery("ExecuteQuery (" + name + ")"); });
}

// Builds the answer on the JavaScript thread. Missing values are left out and not set to null: on
// a last page `next` is empty, so the object has no nextUrl property at all.
void QueryAsyncWorker::OnOKSafe() {
  Napi::Env env = Env();
  Napi::Object result = Napi::Object::New(env);
  std::lock_guard<std::mutex> hold(data->mutex);
  result.Set("status", Napi::Number::New(env, data->status));
  if (data->result) result.Set("result", NapiNlohmannJson::ConvertJsonToNapiValue(env, *data->result));
  result.Set("numResults", Napi::Number::New(env, data->numResults));
  result.Set("numResultsOnPage", Napi::Number::New(env, data->numResultsOnPage));
  result.Set("pageIndex", Napi::Number::New(env, data->pageIndex));
  result.Set("pageCount", Napi::Number::New(env, data->pageCount));
  if (!data->next.empty()) result.Set("nextUrl", Napi::String::New(env, data->next));
  if (!data->previous.empty()) result.Set("prevUrl", Napi::String::New(env, data->previous));
  deferred.Resolve(result);
}

// An outcome with `tookMs` still at -1 means that guest mode was on already. The outcome does not
// say whether a switch worked, so the caller has to ask isGuestModeEnabled afterwards.
GuestSwitch switchGuestModeOn(dudovozi::client& client) {
  GuestSwitch outcome;
  if (client.isGuestModeEnabled()) return outcome;
  const auto started = std::chrono::steady_clock::now();
  GuestClientCallbackData record;
  // The SDK bounds the switch at 30 s and reports before it returns, or
  // never (the client is stopping): there is nothing to wait for after it.
  client.enableGuestMode(DudovoziSecrets::SecretsManager::getClientSecret(), &record, dudovozi_guest_client_callback);
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    outcome.message = record.message;
  }
  outcome.tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return outcome;
}

void GuestClientQueryAsyncWorker::Execute() {
  // Arguments that failed to read send nothing, not even the switch.
  if (HasError()) return;
  if (context == nullptr) throw std::runtime_error("Context not initialized");
  heldClient = context->getClientManager()->getClient();
  if (!heldClient) throw std::runtime_error("Client is not valid.");
  const GuestSwitch outcome = switchGuestModeOn(*heldClient);
  // A switch that took less than a millisecond gives 0, so zero has to count as a switch; only -1
  // means that none was tried.
  if (outcome.tookMs >= 0) {
    log(INFO, "Execute", "Execute (" + name + ") getting GuestClient took " + std::to_string(outcome.tookMs) + "ms");
  }
  // A switch that failed is the call's failure: resolving would pass off
  // an unanswered query as an empty catalogue.
  if (!heldClient->isGuestModeEnabled()) {
    SetError(outcome.message.empty() ? kGuestModeOff : outcome.message);
    return;
  }
  // Taken only now because guest() fails while guest mode is off, and before runQuery because that
  // calls ExecuteQuery, which is where a guest query needs it.
  guestClient = &heldClient->guest();
  runQuery("Execute (" + name + ")");
}
