// The host key's file and the proofs each end makes of it, the proofs
// checked against the openssl command line's HMAC.
#include "HostKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

namespace hostkey = mixloom::hostkey;

// Runs a shell command and returns what it prints to standard output. The exit status is dropped
// and a pipe that fails to open gives an empty string, so callers must judge success by the text.
// Arguments pass through the shell and need their own quoting.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The signed text is the side's label, the lane nonce and the host nonce joined by bars, in that
// order for both sides. Only the label differs, which is what keeps one side's proof from serving
// as the other's.
TEST(HostKeyProof, IsTheHmacSha256OfTheSideAndBothNoncesUnderTheKey) {
  const auto key = hostkey::generate();
  const auto lane = hostkey::makeNonce();
  const auto host = hostkey::makeNonce();
  ASSERT_TRUE(hostkey::isNonce(lane) && hostkey::isNonce(host));
  for (const auto& [side, label] : {std::pair{hostkey::Side::host, "velarium host proof"},
                                    std::pair{hostkey::Side::lane, "velarium lane proof"}}) {
    // printf '%s' adds no newline, which would change the digest. The key is used as the
    // characters of its text, and -r puts the hex digest first on the line.
    const auto expected = run("printf '%s' '" + std::string(label) + "|" + lane.toStdString() + "|" +
                              host.toStdString() + "' | openssl dgst -sha256 -hmac '" + key.toStdString() + "' -r");
    // A SHA-256 digest is 32 bytes, so 64 hex digits. Checking the length first makes a missing
    // openssl fail here with its output shown instead of as a puzzling mismatch.
    ASSERT_GE(expected.size(), 64u) << expected;
    EXPECT_EQ(hostkey::proof(key, side, lane, host).toStdString(), expected.substr(0, 64)) << label;
  }
}

TEST(HostKeyProof, ProvesOnlyItsOwnSideNoncesAndKey) {
  const auto key = hostkey::generate();
  const auto lane = hostkey::makeNonce();
  const auto host = hostkey::makeNonce();
  const auto proof = hostkey::proof(key, hostkey::Side::lane, lane, host);
  // The untouched combination has to pass first; otherwise the refusals below would prove nothing.
  EXPECT_TRUE(hostkey::proves(key, hostkey::Side::lane, lane, host, proof));
  struct Case {
    const char* what;
    juce::String key, lane, host, proof;
    hostkey::Side side;
  };
  // Three rows carry a proof computed from the very values they pass: the empty key, the lane
  // nonce in capitals and the empty host nonce. Comparing digests alone would accept them, so the
  // refusal has to come from checking the form of the key and nonces.
  const Case cases[] = {
      {"the other side's proof", key, lane, host, proof, hostkey::Side::host},
      {"nonces swapped", key, host, lane, proof, hostkey::Side::lane},
      {"another host nonce", key, lane, hostkey::makeNonce(), proof, hostkey::Side::lane},
      {"another key", hostkey::generate(), lane, host, proof, hostkey::Side::lane},
      {"an empty key and its proof", "", lane, host, hostkey::proof("", hostkey::Side::lane, lane, host),
       hostkey::Side::lane},
      {"the proof in capitals", key, lane, host, proof.toUpperCase(), hostkey::Side::lane},
      {"the proof cut short", key, lane, host, proof.dropLastCharacters(1), hostkey::Side::lane},
      {"the key as the proof", key, lane, host, key, hostkey::Side::lane},
      {"a lane nonce of another form", key, lane.toUpperCase(), host,
       hostkey::proof(key, hostkey::Side::lane, lane.toUpperCase(), host), hostkey::Side::lane},
      {"an empty host nonce", key, lane, "", hostkey::proof(key, hostkey::Side::lane, lane, ""), hostkey::Side::lane},
  };
  for (const auto& c : cases) EXPECT_FALSE(hostkey::proves(c.key, c.side, c.lane, c.host, c.proof)) << c.what;
}

// Gives each test its own temporary folder with HOME pointing into it, so that key files never
// land in the real configuration. The environment belongs to the whole process, so both variables
// are saved and put back afterwards.
class HostKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/hostkey-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    // Values are copied into strings before setenv runs, because it may invalidate the pointers
    // getenv returned.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
      if (const char* value = std::getenv(name)) saved[name] = value;
    ::setenv("HOME", (folder + "/home").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      // A variable that was unset before is removed again, since an empty value is not the same as
      // none.
      if (saved.count(name))
        ::setenv(name, saved[name].c_str(), 1);
      else
        ::unsetenv(name);
    }
    run("rm -rf '" + folder + "'");
  }
  std::string folder;
  std::map<std::string, std::string> saved;
};

TEST_F(HostKeyFile, LiesWhereXdgConfigHomeSaysWhenItIsAnAbsolutePath) {
  struct Case {
    const char* what;
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"absolute", "/abs/config", "/abs/config/Mixloom/velarium-5002.key"},
      {"relative: ignored", "rel/config", folder + "/home/.config/Mixloom/velarium-5002.key"},
      {"empty: ignored", "", folder + "/home/.config/Mixloom/velarium-5002.key"},
      {"unset", nullptr, folder + "/home/.config/Mixloom/velarium-5002.key"},
  };
  // The path is worked out afresh from the environment on each call. Only the name is compared, so
  // none of these folders has to exist.
  for (const auto& c : cases) {
    if (c.value == nullptr)
      ::unsetenv("XDG_CONFIG_HOME");
    else
      ::setenv("XDG_CONFIG_HOME", c.value, 1);
    EXPECT_EQ(hostkey::fileFor(5002).getFullPathName().toStdString(), c.expected) << c.what;
  }
}

TEST_F(HostKeyFile, IsRemovedOnlyWhileItIsStillTheFileThisProgramWrote) {
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  const auto key = hostkey::generate();
  const auto path = hostkey::fileFor(5002).getFullPathName().toStdString();

  // Another program's file in its place, with the same key even: kept.
  auto written = hostkey::createFileFor(5002, key);
  ASSERT_TRUE(written.valid);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second name keeps our inode taken, so the new file cannot reuse its number.
  ASSERT_EQ(::link(path.c_str(), (path + ".held").c_str()), 0);
  // Puts a new file at the same path while `written` still describes the first one. The keys
  // match, so only the file's identity can tell them apart.
  ASSERT_TRUE(hostkey::createFileFor(5002, key).valid);
  hostkey::removeFileFor(5002, key, written);
  EXPECT_EQ(hostkey::readFor(5002), key);

  // Our own file, its key since replaced in place: kept.
  written = hostkey::createFileFor(5002, key);
  const auto other = hostkey::generate();
  // Mode "w" empties the existing file without replacing it, so its identity still matches
  // `written` and only the content differs.
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(other.toRawUTF8(), file);
  std::fclose(file);
  hostkey::removeFileFor(5002, key, written);
  EXPECT_EQ(hostkey::readFor(5002), other);

  // Our own file as we wrote it: removed.
  written = hostkey::createFileFor(5002, key);
  // Identity and key both match now, the one combination that removes the file.
  hostkey::removeFileFor(5002, key, written);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
