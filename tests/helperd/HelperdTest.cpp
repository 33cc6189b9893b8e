// The stand-in helper daemon as a real process on a real socket: what it answers, how it
// misbehaves on request, what it logs, and how it treats bad clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/StandardCodec.h"
#include "platform/codec/Value.h"
#include "platform/foundation/NSBundle.h"
#include "platform/io/Frame.h"
#include "platform/io/Socket.h"
#include "platform/security/Authorization.h"
#include "platform/security/SMJobBlessInternal.h"
#include "tests/security/Fixtures.h"

// Read by start() to copy this process's environment into the daemon's.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using flutter::Value;
using flutter::ValueList;
using platform::io::UniqueFd;
using Clock = std::chrono::steady_clock;

// Bounds each connect retry loop, each wait for a frame, for exit and for a log line.
constexpr auto kDeadline = std::chrono::seconds(10);
constexpr char kDylib[] = "/Applications/Ferrowan.app/Contents/Frameworks/core.dylib";

// Falls back to the current directory when the build-directory variable is unset.
std::string helperPath() {
  const char* build = std::getenv("FERROWAN_BUILD_DIR");
  return std::string(build ? build : ".") +
         "/Ferrowan.app/Contents/Library/LaunchServices/com.ferrowan.mac.helper";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A request is the list [id, selector, argument strings]; the malformed-request test shows the
// daemon rejects any other shape, a non-positive id on a completion selector, and a wrong argument
// count.
Value request(int64_t id, const std::string& selector, std::vector<std::string> args) {
  ValueList list;
  for (auto& arg : args)
    list.emplace_back(std::move(arg));
  return Value(ValueList{Value(id), Value(selector), Value(std::move(list))});
}

// A reply is [id, values], the values being what the selector's completion receives.
Value reply(int64_t id, ValueList values) {
  return Value(ValueList{Value(id), Value(std::move(values))});
}

// One client connection with a bounded wait for each frame.
class Client {
 public:
  enum class Outcome { kFrame, kClosed, kTimedOut };

  // Retries every 10 ms because the daemon may not have created its socket yet; on timeout it
  // records a failure and returns a client without a descriptor instead of aborting the test.
  static Client connectTo(const std::string& path) {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      auto fd = platform::io::connectUnix(path);
      if (fd)
        return Client(std::move(*fd));
      if (Clock::now() > until) {
        ADD_FAILURE() << "cannot connect to " << path << ": " << fd.error();
        return Client(UniqueFd());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void sendRaw(const std::vector<uint8_t>& bytes) {
    // An ASSERT inside this helper returns only from the helper, so the test continues after a
    // failed write.
    ASSERT_TRUE(platform::io::writeAll(fd_.get(), bytes)) << std::strerror(errno);
  }
  void send(const Value& value) { sendRaw(platform::io::encodeFrame(value)); }
  void sendPayload(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame;
    platform::io::appendFrame(frame, payload);
    sendRaw(frame);
  }

  Outcome receive(Value& out) {
    const auto until = Clock::now() + kDeadline;
    std::vector<uint8_t> payload;
    for (;;) {
      // Frames already buffered are handed out before reading, since one read can bring several
      // frames; a frame that fails to decode still counts as kFrame with out left unchanged.
      if (reader_.next(payload) == platform::io::FrameReader::Status::kFrame) {
        auto decoded = flutter::StandardMessageCodec::decode(payload);
        EXPECT_TRUE(decoded);
        if (decoded)
          out = *decoded;
        return Outcome::kFrame;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0)
        return Outcome::kTimedOut;
      pollfd p{fd_.get(), POLLIN, 0};
      // A poll that times out or is interrupted loops back, and the deadline check above then ends
      // the wait.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      uint8_t buffer[4096];
      const ssize_t n = ::read(fd_.get(), buffer, sizeof(buffer));
      // End of stream and a read error both count as the daemon having closed the connection.
      if (n <= 0)
        return Outcome::kClosed;
      reader_.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
  }

  // The next reply, expected to be there.
  Value next() {
    Value out;
    EXPECT_EQ(receive(out), Outcome::kFrame);
    return out;
  }

  Value call(const Value& value) {
    send(value);
    return next();
  }

  int fd() const { return fd_.get(); }

 private:
  explicit Client(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  platform::io::FrameReader reader_;
};

// A folder for the socket, the log and the behaviour file, and the daemon process, killed if the
// test leaves it running.
class HelperdTest : public testing::Test {
 protected:
  HelperdTest() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "frw-helperd-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    socket_ = dir_ + "/helper.socket";
    log_ = dir_ + "/helper.log";
    behaviour_ = dir_ + "/behaviour";
  }
  ~HelperdTest() override {
    // Killed and reaped so no daemon or zombie outlives the test; the folder with socket, log and
    // behaviour file goes with it.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the daemon with `args`. With `listener`, it gets that socket as descriptor 3 with
  // LISTEN_FDS=1 and LISTEN_PID set to its own pid (or to another pid, `foreignListenPid`).
  void start(std::vector<std::string> args, int listener = -1, bool foreignListenPid = false) {
    // The override lets a test run a helper installed elsewhere instead of the built one.
    const std::string program = helperOverride_.empty() ? helperPath() : helperOverride_;
    ASSERT_TRUE(fs::exists(program)) << program;
    std::vector<std::string> argStorage{program};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argStorage)
      argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStorage;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Inherited socket-activation variables are dropped, so only the listener argument decides
      // whether the daemon sees a passed socket.
      if (!entry.starts_with("LISTEN_FDS=") && !entry.starts_with("LISTEN_PID=")) {
        envStorage.emplace_back(entry);
      }
    }
    if (listener >= 0) {
      envStorage.emplace_back("LISTEN_FDS=1");
      // Pid 1 is never the child, so it names another process; the 24 spaces reserve room for the
      // child's pid, which is known only after fork, when the child must not allocate.
      envStorage.emplace_back(foreignListenPid ? "LISTEN_PID=1"
                                               : "LISTEN_PID=" + std::string(24, ' '));
    }
    std::vector<char*> envp;
    for (auto& entry : envStorage)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Offset 11 is the length of "LISTEN_PID="; the pointer is taken after envStorage has stopped
    // growing, so it stays valid, and envp points at the same buffer, so the child's digits reach
    // execve.
    char* listenPid = listener >= 0 && !foreignListenPid ? envStorage.back().data() + 11 : nullptr;

    // Appending keeps the output of every start in one log; close-on-exec keeps the parent's copy
    // out of other children, while the copies dup2 makes in the child do not inherit that flag.
    const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (listenPid != nullptr) {
        // Digits come out least significant first and are copied back reversed: pid 4321 fills
        // digits with "1234" and writes "4321" then a terminator over the spaces.
        char digits[24];
        int n = 0;
        for (pid_t self = ::getpid(); self > 0; self /= 10)
          digits[n++] = static_cast<char>('0' + self % 10);
        for (int i = 0; i < n; ++i)
          listenPid[i] = digits[n - 1 - i];
        listenPid[n] = '\0';
      }
      // Standard input comes from /dev/null and both output streams go to the log, which is what
      // logContains() and readFile(log_) inspect; status 127 marks a failure before exec.
      const int devNull = ::open("/dev/null", O_RDONLY);
      if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(logFd, 1) < 0 || ::dup2(logFd, 2) < 0) {
        ::_exit(127);
      }
      if (listener == 3) {
        ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      } else if (listener >= 0 && ::dup2(listener, 3) < 0) {
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(logFd);
    // Stored so waitExit(), the SIGHUP test and the destructor can reach the daemon.
    pid_ = pid;
  }

  // The exit status, or -1 when the daemon is still running at the deadline.
  int waitExit() {
    const auto until = Clock::now() + kDeadline;
    while (Clock::now() < until) {
      int status = 0;
      // Polled with WNOHANG so a daemon that never exits costs only the deadline.
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        // A death by signal maps to 128 plus its number, so SIGKILL gives 137; on success pid_ is
        // cleared so the destructor does not kill a reaped pid.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ is kept on timeout, so the destructor still kills the daemon.
    return -1;
  }

  // The daemon writes its log on its own schedule, so the file is reread every 10 ms until the
  // text shows or the deadline passes.
  bool logContains(const std::string& text) {
    const auto until = Clock::now() + kDeadline;
    while (Clock::now() < until) {
      if (readFile(log_).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void setBehaviour(const std::string& text) {
    // Written beside and renamed, so the daemon never reads half a file.
    std::ofstream(behaviour_ + ".new") << text;
    // Renaming onto the old name replaces it in one step, so a reader sees either the old or the
    // new file.
    fs::rename(behaviour_ + ".new", behaviour_);
  }

  std::string dir_, socket_, log_, behaviour_;
  std::string helperOverride_;  // another helper executable to start than the built one
  pid_t pid_ = -1;
};

TEST_F(HelperdTest, ReportsTheVersionAndBuildItWasStartedWith) {
  // Versions passed on the command line are reported as given and written to the start line of the
  // log.
  start({"--socket", socket_, "--version", "2.5.0", "--build", "250"});
  Client client = Client::connectTo(socket_);
  EXPECT_EQ(client.call(request(7, "getVersionWithCompletion:", {})),
            reply(7, {Value("2.5.0"), Value("250")}));
  EXPECT_TRUE(logContains("started version 2.5.0 build 250"));
}

TEST_F(HelperdTest, WithoutVersionArgumentsReportsTheBuildsHelperVersion) {
  start({"--socket", socket_});
  Client client = Client::connectTo(socket_);
  EXPECT_EQ(client.call(request(1, "getVersionWithCompletion:", {})),
            reply(1, {Value(FERROWAN_HELPER_VERSION), Value(FERROWAN_HELPER_BUILD)}));
}

TEST_F(HelperdTest, AnswersEveryOperationWithItsCompletionShape) {
  start({"--socket", socket_, "--version", "3.1"});
  Client client = Client::connectTo(socket_);
  struct Case {
    std::string selector;
    std::vector<std::string> args;
    ValueList values;
  };
  // The default answers: access succeeds with two null fields, getTunnelVersion returns the
  // version the daemon was started with, and every other operation completes with no values.
  const std::vector<Case> cases = {
      {"access:completion:", {kDylib}, {Value(true), Value(), Value()}},
      {"tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
       {kDylib, "app", "name", "brand", "model", "14.1"},
       {}},
      {"getTunnelVersion:completion:", {kDylib}, {Value("3.1")}},
      {"iosOn::completion:", {kDylib, "0"}, {}},
      {"iosOff:completion:", {kDylib}, {}},
      {"setHive:ip:port:hive:ipv6Enable:completion:", {kDylib, "10.0.0.1", "443", "h", "1"}, {}},
      {"setToken:app:uid:token:device:version:completion:",
       {kDylib, "app", "uid", "tok", "dev", "1.0"},
       {}},
      {"setForce:state:completion:", {kDylib, "1"}, {}},
      {"setRule:rules:completion:", {kDylib, "[]"}, {}},
  };
  // Ids rise from 100 per case, so a reply can match only its own request.
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(client.call(request(id, c.selector, c.args)), reply(id, c.values));
    ++id;
  }
}

TEST_F(HelperdTest, ExitHelperEndsTheDaemonAtOnceAndRemovesItsSocket) {
  // Every operation is delayed by a minute, so the iosOff reply is still pending when exitHelper
  // arrives.
  start({"--socket", socket_, "--set", "delay_ms.*=60000"});
  Client client = Client::connectTo(socket_);
  client.send(request(1, "iosOff:completion:", {kDylib}));  // a reply still pending
  // Id 0 sends exitHelper as an order rather than a call; the daemon exits with status 0 without
  // sending the pending reply and removes its socket.
  client.send(request(0, "exitHelper", {}));
  EXPECT_EQ(waitExit(), 0);
  Value ignored;
  EXPECT_EQ(client.receive(ignored), Client::Outcome::kClosed);
  EXPECT_NE(readFile(log_).find("exiting (exitHelper)"), std::string::npos);
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(HelperdTest, ADelayedReplyHoldsUpNeitherLaterRequestsNorOtherClients) {
  // Only iosOn is delayed, by 300 ms, so the version request sent after it on the same connection
  // must be answered first.
  setBehaviour("delay_ms.iosOn::completion:=300\n");
  start({"--socket", socket_, "--behaviour", behaviour_, "--version", "1", "--build", "2"});
  Client slow = Client::connectTo(socket_);
  Client other = Client::connectTo(socket_);
  slow.send(request(1, "iosOn::completion:", {kDylib, "1"}));
  slow.send(request(2, "getVersionWithCompletion:", {}));
  // Answered while the slow client's iosOn is still held back, so one client's delay does not
  // block another.
  EXPECT_EQ(other.call(request(9, "iosOff:completion:", {kDylib})), reply(9, {}));
  EXPECT_EQ(slow.next(), reply(2, {Value("1"), Value("2")}));
  EXPECT_EQ(slow.next(), reply(1, {}));
}

TEST_F(HelperdTest, BehaviourFileChangesApplyFromTheNextRequest) {
  struct Case {
    std::string behaviour;
    Value sent;
    Value answer;
  };
  const std::vector<Case> cases = {
      {"fail.access=E_DENIED:Access denied\n", request(1, "access:completion:", {kDylib}),
       reply(1, {Value(false), Value("E_DENIED"), Value("Access denied")})},
      {"fail.access=E_X:null\n", request(2, "access:completion:", {kDylib}),
       reply(2, {Value(false), Value("E_X"), Value()})},
      {"# back to normal\n", request(3, "access:completion:", {kDylib}),
       reply(3, {Value(true), Value(), Value()})},
      {"tunnel_version=null\n", request(4, "getTunnelVersion:completion:", {kDylib}),
       reply(4, {Value()})},
      {"tunnel_version=tunnel 7.2\n", request(5, "getTunnelVersion:completion:", {kDylib}),
       reply(5, {Value("tunnel 7.2")})},
  };
  // Created before start so the daemon finds the behaviour file from its first request.
  setBehaviour("");
  start({"--socket", socket_, "--behaviour", behaviour_});
  Client client = Client::connectTo(socket_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // Each case rewrites the whole file, so the rules of the previous case no longer apply; a
    // comment-only file restores the default answers.
    setBehaviour(c.behaviour);
    EXPECT_EQ(client.call(c.sent), c.answer);
  }
}

TEST_F(HelperdTest, AnIgnoredOperationIsNeverAnsweredWhileOthersAre) {
  setBehaviour("ignore.iosOff:completion:=1\n");
  start({"--socket", socket_, "--behaviour", behaviour_});
  Client client = Client::connectTo(socket_);
  client.send(request(1, "iosOff:completion:", {kDylib}));
  // The daemon keeps answering other operations while request 1 goes unanswered.
  EXPECT_EQ(client.call(request(2, "setForce:state:completion:", {kDylib, "0"})), reply(2, {}));
  // Clearing the rule before request 3 shows the ignore applies to a request when it is read, not
  // to the selector from then on.
  setBehaviour("");
  // Had 1 been answered late, it would come before 3.
  EXPECT_EQ(client.call(request(3, "iosOff:completion:", {kDylib})), reply(3, {}));
  EXPECT_TRUE(logContains("not answering iosOff:completion: id=1 (ignore)"));
}

TEST_F(HelperdTest, CloseAfterReadClosesTheClientWithoutAnAnswer) {
  // The daemon reads and logs the request, then closes the connection without answering.
  start({"--socket", socket_, "--set", "close_after_read=1"});
  Client client = Client::connectTo(socket_);
  client.send(request(1, "access:completion:", {kDylib}));
  Value ignored;
  EXPECT_EQ(client.receive(ignored), Client::Outcome::kClosed);
  EXPECT_TRUE(logContains("access:completion: id=1"));
}

TEST_F(HelperdTest, CrashOnStartExitsWithStatusOneBeforeListening) {
  setBehaviour("crash_on_start=1\n");
  start({"--socket", socket_, "--behaviour", behaviour_});
  // Status 1 before listening, so the socket file is never created.
  EXPECT_EQ(waitExit(), 1);
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(HelperdTest, StalledReadsResumeAfterTheBehaviourIsReloadedOnSighup) {
  setBehaviour("stall_reads=1\n");
  start({"--socket", socket_, "--behaviour", behaviour_});
  Client client = Client::connectTo(socket_);
  // With reads stalled the request stays unread in the socket until reads resume.
  client.send(request(1, "iosOn::completion:", {kDylib, "2"}));
  // The file is changed before the signal so the reload reads the new setting.
  setBehaviour("stall_reads=0\n");
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  EXPECT_EQ(client.next(), reply(1, {}));
  EXPECT_TRUE(logContains("behaviour reloaded (SIGHUP)"));
}

TEST_F(HelperdTest, TheTokenNeverReachesTheLog) {
  start({"--socket", socket_});
  Client client = Client::connectTo(socket_);
  // A value containing a space is quoted in the log, others are written bare, and the token is
  // replaced by <redacted>.
  EXPECT_EQ(client.call(request(4, "setToken:app:uid:token:device:version:completion:",
                                {kDylib, "my app", "u-17", "SECRET-TOKEN-42", "mac", "1.2"})),
            reply(4, {}));
  EXPECT_TRUE(logContains("setToken:app:uid:token:device:version:completion: id=4"));
  const std::string log = readFile(log_);
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_NE(log.find("app=\"my app\" uid=u-17 token=<redacted> device=mac version=1.2"),
            std::string::npos)
      << log;
}

TEST_F(HelperdTest, AValueCannotForgeALogLine) {
  start({"--socket", socket_});
  Client client = Client::connectTo(socket_);
  EXPECT_EQ(
      client.call(request(1, "setRule:rules:completion:", {kDylib, "x\nhelperd[1] exitHelper"})),
      reply(1, {}));
  // The newline is escaped as \x0a, so a value cannot start a log line that looks like one the
  // daemon wrote itself.
  EXPECT_TRUE(logContains("rules=\"x\\x0ahelperd[1] exitHelper\""));
  EXPECT_EQ(readFile(log_).find("\nhelperd[1]"), std::string::npos);
}

TEST_F(HelperdTest, AMalformedRequestDropsThatClientOnlyAndOthersKeepBeingServed) {
  // Encodes a message without the length prefix; sendPayload() adds the frame header.
  auto encoded = [](const Value& value) { return flutter::StandardMessageCodec::encode(value); };
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  };
  // The cases cover bytes that do not decode, trailing bytes after a valid message, a wrong shape
  // or field type, a wrong argument count, an unknown selector, and ids that are zero or negative
  // on a completion selector.
  const std::vector<Case> cases = {
      {"undecodable", {0xff, 0x00}},
      {"trailing bytes",
       [&] {
         auto bytes = encoded(request(1, "iosOff:completion:", {kDylib}));
         bytes.push_back(0);
         return bytes;
       }()},
      {"not a list", encoded(Value("access:completion:"))},
      {"two fields", encoded(Value(ValueList{Value(1), Value("iosOff:completion:")}))},
      {"id not an integer", encoded(Value(ValueList{Value("1"), Value("iosOff:completion:"),
                                                    Value(ValueList{Value(kDylib)})}))},
      {"selector not a string",
       encoded(Value(ValueList{Value(1), Value(3), Value(ValueList{Value(kDylib)})}))},
      {"args not a list",
       encoded(Value(ValueList{Value(1), Value("iosOff:completion:"), Value(kDylib)}))},
      {"argument not a string", encoded(Value(ValueList{Value(1), Value("iosOff:completion:"),
                                                        Value(ValueList{Value(5)})}))},
      {"too few arguments", encoded(request(1, "iosOn::completion:", {kDylib}))},
      {"too many arguments", encoded(request(1, "iosOff:completion:", {kDylib, "x"}))},
      {"unknown selector", encoded(request(1, "rmrf:completion:", {kDylib}))},
      {"completion without an id", encoded(request(0, "iosOff:completion:", {kDylib}))},
      {"negative id", encoded(request(-4, "iosOff:completion:", {kDylib}))},
      // exitHelper sent as a call is not an order to exit.
      {"exitHelper with an id", encoded(request(5, "exitHelper", {}))},
  };
  start({"--socket", socket_});
  Client good = Client::connectTo(socket_);
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bad payload goes on a fresh connection, so a closed connection shows that this payload
    // alone caused it.
    Client bad = Client::connectTo(socket_);
    bad.sendPayload(c.payload);
    Value ignored;
    EXPECT_EQ(bad.receive(ignored), Client::Outcome::kClosed);
    // The good client, connected throughout, is still served after each drop, with a new id every
    // time.
    EXPECT_EQ(good.call(request(id, "iosOff:completion:", {kDylib})), reply(id, {}));
    ++id;
  }
  // An announced frame over the size limit is dropped before its bytes arrive.
  Client oversized = Client::connectTo(socket_);
  // Only the length prefix is sent and no payload follows.
  oversized.sendRaw({0xff, 0xff, 0xff, 0xff});
  Value ignored;
  EXPECT_EQ(oversized.receive(ignored), Client::Outcome::kClosed);
  EXPECT_EQ(good.call(request(id, "iosOff:completion:", {kDylib})), reply(id, {}));
  EXPECT_TRUE(logContains("malformed request"));
}

TEST_F(HelperdTest, ServesTheSocketLaunchdPassesAsDescriptorThree) {
  auto listener = platform::io::listenUnix(socket_, 0600);
  ASSERT_TRUE(listener) << listener.error();
  // The listener reaches the daemon as descriptor 3 together with LISTEN_FDS=1 and its own pid in
  // LISTEN_PID.
  start({}, listener->get());
  listener->reset();  // the daemon holds its own copy
  Client client = Client::connectTo(socket_);
  EXPECT_EQ(client.call(request(1, "access:completion:", {kDylib})),
            reply(1, {Value(true), Value(), Value()}));
  client.send(request(0, "exitHelper", {}));
  EXPECT_EQ(waitExit(), 0);
  EXPECT_TRUE(fs::exists(socket_));  // launchd's socket file is left to launchd
}

TEST_F(HelperdTest, ASocketMeantForAnotherProcessIsNotTaken) {
  auto listener = platform::io::listenUnix(socket_, 0600);
  ASSERT_TRUE(listener) << listener.error();
  // LISTEN_PID names pid 1, so the daemon refuses the socket and exits with status 2 without
  // serving.
  start({}, listener->get(), /*foreignListenPid=*/true);
  EXPECT_EQ(waitExit(), 2);
}

TEST_F(HelperdTest, ClientsOfOtherUsersAreClosedBeforeAnythingIsRead) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  // Letting other users traverse the folder and connect to the socket leaves the daemon itself as
  // the only thing that refuses them.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  auto listener = platform::io::listenUnix(socket_, 0666);
  ASSERT_TRUE(listener) << listener.error();
  start({}, listener->get());
  listener->reset();
  // One connection as root just to wait until the daemon serves; the temporary client closes at
  // once.
  Client::connectTo(socket_);  // the daemon is up

  const std::vector<uint8_t> frame =
      platform::io::encodeFrame(request(1, "getVersionWithCompletion:", {}));
  // The child drops to user and group 65534; exit codes 10, 11 and 12 tell apart a failed switch,
  // a failed connect and an answer that came back.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As "nobody": connect, ask, and report whether anything came back (0: closed unanswered).
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(10);
    auto fd = platform::io::connectUnix(socket_);
    if (!fd)
      ::_exit(11);
    platform::io::writeAll(fd->get(), frame);
    uint8_t byte;
    // Reading one byte: 0 is an orderly close, and a reset also counts as being closed unanswered.
    const ssize_t n = ::read(fd->get(), &byte, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(logContains("refused a client of user 65534"));
  // The request never appears in the log, so the daemon refused the client before reading anything
  // from it.
  EXPECT_EQ(readFile(log_).find("getVersionWithCompletion:"), std::string::npos);
}

TEST_F(HelperdTest, TheBuiltBundleBlessesIntoAJobThatRunsTheInstalledHelper) {
  const char* build = std::getenv("FERROWAN_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string root = dir_ + "/root";
  // Both variables are restored when the test ends; the system root puts the installed job and
  // helper under root inside the test folder.
  testing_support::ScopedEnv rootEnv("FERROWAN_SYSTEM_ROOT", root);
  testing_support::ScopedEnv agentEnv("FERROWAN_AUTHORIZATION", "allow");
  // A single item requesting the bless right, with no value and no flags.
  AuthorizationItem item{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  AuthorizationRef auth = nullptr;
  ASSERT_EQ(AuthorizationCreate(&rights, nullptr,
                                kAuthorizationFlagInteractionAllowed |
                                    kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize,
                                &auth),
            errAuthorizationSuccess);
  CFErrorRef error;
  const bool blessed = platform::security::blessFromBundle(std::string(build) + "/Ferrowan.app",
                                                           kSMDomainSystemLaunchd,
                                                           "com.ferrowan.mac.helper", auth, &error);
  // Freed before the result is asserted, so a failed blessing does not leak the reference.
  AuthorizationFree(auth, kAuthorizationFlagDefaults);
  ASSERT_TRUE(blessed) << CFErrorCopyDescription(error);

  // The installed job names its label, the Mach service, and the installed helper as its program.
  auto job = readPropertyList(root + "/Library/LaunchDaemons/com.ferrowan.mac.helper.plist");
  ASSERT_TRUE(job) << job.error();
  // Each at() below throws when a key is missing, which fails the test.
  const PlistDictionary& dict = *job->dictionary();
  EXPECT_EQ(*dict.at("Label").string(), "com.ferrowan.mac.helper");
  const PlistValue& service = dict.at("MachServices").dictionary()->at("com.ferrowan.mac.helper");
  EXPECT_EQ(std::get<bool>(service.value), true);
  const std::string program = *dict.at("ProgramArguments").array()->at(0).string();
  EXPECT_EQ(program, root + "/Library/PrivilegedHelperTools/com.ferrowan.mac.helper");

  // And that program is a working helper.
  const std::vector<std::string> arguments{"--socket", socket_};
  // The installed copy is started instead of the built one, showing that the file the job names is
  // a working helper.
  helperOverride_ = program;
  start(arguments);
  Client client = Client::connectTo(socket_);
  EXPECT_EQ(client.call(request(1, "getVersionWithCompletion:", {})),
            reply(1, {Value(FERROWAN_HELPER_VERSION), Value(FERROWAN_HELPER_BUILD)}));
}

}  // namespace
