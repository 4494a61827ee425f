/*
 * Builds a client, answers its small state and locker calls, and takes it down again. The public
 * constructors all go through build, which makes the details record with the lock, the networking,
 * the device id and the loaded user. The state and locker calls take the record's lock and must
 * check owns_lock, because a stopped lock hands out an empty hold. Teardown has a fixed order: the
 * lock is stopped, the guest goes, then the record, whose destructor purges the user and waits for
 * running requests.
 */
#include "dudovozi/client.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "dudovozi/backend_callback.h"
#include "dudovozi/client_details.h"
#include "dudovozi/guest_client.h"
#include "dudovozi/login.h"
#include "dudovozi/os_file.h"
#include "dudovozi/os_thread.h"
#include "dudovozi/state_change.h"

namespace dudovozi {

// The key blob is copied by its length, so zero bytes inside it survive; a null pointer or a
// length of 0 or less gives an empty string. Null texts become empty strings too. The services get
// config without a move, since guest_settings takes it over further down.
client::details::details(client* owner, StateField& state, const char* client_id, const void* key_blob,
                         int32_t key_length, partnerEventCallback callback, void* user_data,
                         const char* redirect_uri, const char* data_folder, PartnerConfig config)
    : state(state),
      services(config),
      page_parser(services.config.get(Config::api_url, std::string())),
      sdk_client(owner),
      client_id(client_id ? client_id : ""),
      key_blob(key_blob && key_length > 0 ? std::string(static_cast<const char*>(key_blob), size_t(key_length))
                                          : std::string()),
      redirect_uri(redirect_uri ? redirect_uri : ""),
      data_folder(data_folder ? data_folder : "") {
    // Thrown from inside the constructor, so the destructor and its purge do not run; just the
    // members built so far are destroyed.
    if (!callback) throw std::invalid_argument("a client needs a partner-event callback");
    partner_event = [owner, callback, user_data](partnerEvent event, const char* message) {
        callback(owner, user_data, event, message);
    };
    guest_settings = GuestSettings{callback, user_data, owner, std::move(config)};
    // The member is meant here, as the parameter of the same name may be null. The folder is made
    // before the device id is looked up in it.
    os::file::create_dir(this->data_folder, 0777);
    device_id = load_or_create_device_id(this->data_folder);
    services.networking.set_low_speed_rate(services.config.get(Config::http_low_speed_rate, 0UL));
    services.networking.set_low_speed_timeout(services.config.get(Config::http_low_speed_timeout, 0UL));
    services.networking.add_header(fmt::format("User-Agent: devadurerur/{}", kSdkVersion));
    services.networking.add_header("X-LINK-DEVICE-ID", device_id);
    services.networking.set_ca_bundle_path(services.config.get(Config::ca_bundle_path, std::string()));
    ClientDetails* record = this;
    services.networking.set_unauthorized_handler(
        [record](request& answered, Response&, CompletionCallback& done) {
            return refresh_behind_401(*record, answered, done);
        });
}

client::details::~details() {
    // Nobody else holds the mutex now that the client stopped its lock; the
    // purge gives this one hold up while it waits for the threads.
    lock.recursive_mutex::lock();
    StateChange::purge_user_data(*this);
    lock.recursive_mutex::unlock();
    // A request still in flight reads its body from this record's strings
    // (the client id, the device id): it is stopped and has ended before
    // they go. A stopped transfer ends within moments; the bound only keeps
    // a wedged one from holding the host's exit for good.
    services.networking.kill_requests();
    // Polls in steps of 5 up to 10000, so at most 2000 sleeps; with no request left it does not
    // sleep at all.
    for (int waited = 0; services.networking.num_requests() > 0 && waited < 10000; waited += 5) os::sleep(5);
}

// Copies the fields into a record that stands on its own. It takes no lock, so the user must not
// change while it runs.
LoginFileDetails client::details::login_files() const {
    LoginFileDetails files;
    files.client_id = client_id;
    files.key_blob = key_blob;
    files.device_id = device_id;
    files.data_folder = data_folder;
    files.user_folder = user.user_folder;
    files.user_id = user.id;
    return files;
}

client::client(bool staging, const char* clientId, const void* keyBlob, int32_t keyLength,
               partnerEventCallback callback, void* userData, const char* redirectUri, const char* dataFolder) {
    build(PartnerConfig{staging ? DudovoziStaging : DudovoziProduction, {}}, clientId, keyBlob, keyLength, callback,
          userData, redirectUri, dataFolder);
}

client::client(Environment environment, const char* clientId, const void* keyBlob, int32_t keyLength,
               partnerEventCallback callback, void* userData, const char* redirectUri, const char* dataFolder) {
    build(PartnerConfig{environment, {}}, clientId, keyBlob, keyLength, callback, userData, redirectUri, dataFolder);
}

client::client(PartnerConfig config, const char* clientId, const void* keyBlob, int32_t keyLength,
               partnerEventCallback callback, void* userData, const char* redirectUri, const char* dataFolder) {
    build(std::move(config), clientId, keyBlob, keyLength, callback, userData, redirectUri, dataFolder);
}

void client::build(PartnerConfig config, const char* clientId, const void* keyBlob, int32_t keyLength,
                   partnerEventCallback callback, void* userData, const char* redirectUri, const char* dataFolder) {
    // The record keeps a reference to state, so the field gets its value first. An exception from
    // the record leaves the client's constructor, and no half-built client remains.
    state = SignedOut;
    details = std::make_unique<ClientDetails>(this, state, clientId, keyBlob, keyLength, callback, userData,
                                                redirectUri, dataFolder, std::move(config));
}

void client::stop() {
    // Declared outside the locked block, so that what is moved into them is answered or destroyed
    // after the lock is released. A second stop finds no lock to own and moves nothing, so a retry
    // is not answered twice.
    std::unique_ptr<backendClientdata> pending;
    std::vector<RefreshWaiter> waiting;
    {
        auto held = details->lock.lock();
        if (held.owns_lock) {
            pending = std::move(details->pending_retry);
            waiting.swap(details->refresh_waiters);
            details->released_login_files = known_user_login_files(*details);
            details->stopped_for_release = true;
            // Stopped last, while still held: nobody can get in between taking the pending work
            // and closing the lock.
            details->lock.stop();
        }
    }
    // Replies still on their way find the lock stopped and send nothing
    // more (no profile after a refresh, no query sent again); new requests
    // are dropped.
    details->services.networking.kill_requests();
    if (pending) {
        // The request is taken out first because pending itself is moved into the call; kept holds
        // it alive until the report returns.
        std::unique_ptr<request> kept = std::move(pending->retry);
        report_unanswered(std::move(pending), kept.get(), query::LoginRequired);
    }
}

client::~client() {
    details->lock.stop();
    {
        // An enable still waiting for its token ends first.
        std::lock_guard<std::mutex> serial(details->guest_mode);
        // The guest_mode mutex is part of the record, so this block has to end before the record
        // is reset.
        destroy_guest();
    }
    details.reset();
}

userState client::getState() const {
    auto held = details->lock.lock();
    return held.owns_lock ? state.load() : SignedOut;
}

bool client::goOnline() {
    auto held = details->lock.lock();
    if (!held.owns_lock) return false;
    // Switches between Online and Offline only. While SignedOut or Updating the state stays as it
    // is and the call returns false.
    if (state == Online || state == Offline) state = Online;
    return state == Online;
}

bool client::goOffline() {
    auto held = details->lock.lock();
    if (!held.owns_lock) return false;
    if (state == Online || state == Offline) state = Offline;
    return state == Offline;
}

bool client::addOfflineFile(int64_t trackId, loadCallback callback, void* userData) {
    auto held = details->lock.lock();
    // Without a loaded user nothing is queued, and false is the whole answer: the callback is not
    // called from here.
    if (!held.owns_lock || !details->user.assets) return false;
    return details->user.assets->add_to_locker(trackId, PartnerLoadCallback{this, callback, userData, trackId});
}

void client::removeOfflineFile(int64_t trackId) {
    auto held = details->lock.lock();
    if (!held.owns_lock || !details->user.assets) return;
    details->user.assets->remove_from_locker(trackId);
}

}  // namespace dudovozi
