#include "StandInService.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace dudovozi_test {
namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning any other count
// would abort the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

StandInService::StandInService(const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> words = {DUDOVOZI_NODE, DUDOVOZI_SERVICE_SCRIPT};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must not change until the spawn is done.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end before reading. Otherwise a child that exits without
    // printing would never cause an end of file, and the read loop would hang.
    close(out[1]);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start node");
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) throw std::runtime_error("the stand-in service printed no port");
    const auto banner = nlohmann::json::parse(line);
    port_ = banner.at("port").get<int>();
    url_ = banner.at("url").get<std::string>();
}

StandInService::~StandInService() {
    // The check matters because kill with -1, the initial value, would signal every process the
    // user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string StandInService::control(const std::string& method, const std::string& path, const std::string& body) {
    CURL* curl = curl_easy_init();
    std::string reply;
    const std::string target = url_ + path;
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CURLOPT_POSTFIELDS does not copy the body, so it must live until the transfer ends. The
    // custom request above still decides the method sent.
    if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // The control channel of a TLS stand-in is read without checking its certificate.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    const CURLcode result = curl_easy_perform(curl);
    // Cleaning up before the check frees the handle on the throwing path too.
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) throw std::runtime_error(std::string("stand-in control: ") + curl_easy_strerror(result));
    return reply;
}

nlohmann::json StandInService::requests() { return nlohmann::json::parse(control("GET", "/__requests", "")); }

void StandInService::clearRequests() { control("DELETE", "/__requests", ""); }

void StandInService::script(const nlohmann::json& entry) { control("POST", "/__script", entry.dump()); }

void StandInService::clearScripts() { control("DELETE", "/__script", ""); }

void StandInService::setState(const nlohmann::json& change) { control("POST", "/__state", change.dump()); }

std::string StandInService::header(const nlohmann::json& record, const std::string& name) {
    for (const auto& pair : record.at("headers")) {
        if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
    }
    return "";
}

int unusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the system picks a free one and getsockname tells
    // which. The socket never listens.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace dudovozi_test
