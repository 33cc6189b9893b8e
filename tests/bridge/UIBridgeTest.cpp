/*
 * Exercises UIBridgeServer over a real Unix socket: a TestClient writes call frames that carry an
 * id, a channel name and an encoded method call, the server hands each call to a MethodChannel
 * handler on the main DispatchQueue, and a reply frame carrying the same id comes back. queue_
 * runs on a manual clock, so handlers run only while a test pumps it through nextReply, pumpUntil,
 * closedByPeer or runDueTasks. The fixture starts a server with default options in SetUp. A test
 * that needs other options resets server_ and calls start again.
 */
#include "platform/bridge/UIBridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <memory>

#include "tests/bridge/BridgeTestSupport.h"

namespace {

using namespace bridge_test;
using flutter::ErrorEnvelope;
using flutter::MethodCall;
using flutter::MethodResult;
using flutter::SuccessEnvelope;
using platform::bridge::UIBridgeOptions;
using platform::bridge::UIBridgeServer;
using ::testing::HasSubstr;

// Sets only the socket path and leaves every other option at its default, for servers started
// directly through UIBridgeServer::start rather than through the fixture.
UIBridgeOptions optionsAt(std::string path) {
  UIBridgeOptions options;
  options.socketPath = std::move(path);
  return options;
}

// Never answers its BridgeReply; the socket-file tests only check whether a server starts.
void ignoreCalls(const std::string&, std::span<const uint8_t>, platform::bridge::BridgeReply) {}

// Member order matters: queue_ is built on clock_ and scope_ on queue_, and because members are
// destroyed in reverse, server_ goes first, while the channels, table and queue it uses still
// exist.
class UIBridgeTest : public ::testing::Test {
 protected:
  UIBridgeTest() : queue_(clock_), scope_(queue_) {}

  void SetUp() override { start(); }

  // The ASSERT inside this void helper returns only from start, and server_ keeps its previous
  // value if startBridge fails.
  void start(UIBridgeOptions options = {}) {
    auto server = startBridge(socketPath(), table_, queue_, std::move(options));
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }

  std::string socketPath() const { return dir_.path() + "/ui.sock"; }

  // A channel whose handler answers with `answer`, recording the calls it sees.
  void addChannel(const std::string& name,
                  std::function<void(const MethodCall&, MethodResult)> answer) {
    // Kept in channels_ so the channel lives as long as the fixture.
    channels_.push_back(std::make_unique<flutter::MethodChannel>(table_, name));
    channels_.back()->setMethodCallHandler(
        [this, answer = std::move(answer)](const MethodCall& call, MethodResult result) {
          // Recorded before the handler answers, so tests can check which calls reached a handler
          // and in what order, even when the result is stashed.
          seen_.push_back(call.method);
          answer(call, std::move(result));
        });
  }

  // A channel that answers every call with its arguments.
  void addEcho(const std::string& name = "echo") {
    addChannel(name,
               [](const MethodCall& call, MethodResult result) { result.success(call.arguments); });
  }

  // A channel that keeps every result unanswered in stash_.
  void addStash(const std::string& name = "stash") {
    addChannel(name, [this](const MethodCall&, MethodResult result) {
      stash_.push_back(std::move(result));
    });
  }

  TempDir dir_;
  ManualDispatchClock clock_;
  DispatchQueue queue_;
  ScopedMainQueue scope_;
  flutter::ChannelTable table_;
  std::vector<std::unique_ptr<flutter::MethodChannel>> channels_;
  std::vector<std::string> seen_;
  // Results left unanswered so that a test can answer them later, from another thread or after the
  // connection or server is gone.
  std::vector<MethodResult> stash_;
  // Null after a test resets it, which stops the server.
  std::unique_ptr<UIBridgeServer> server_;
};

// The ids 41, -3 and 2^40 (1099511627776, too large for 32 bits) show that ids round-trip as
// signed 64-bit values.
TEST_F(UIBridgeTest, AReplyCarriesTheCallsIdAndTheHandlersEnvelope) {
  addEcho();
  addChannel("fails", [](const MethodCall&, MethodResult result) {
    result.error("bad", "went wrong", Value(int64_t{7}));
  });
  addChannel("absent", [](const MethodCall&, MethodResult result) { result.notImplemented(); });
  TestClient client(socketPath());

  client.sendCall(41, "echo", "m", Value("payload"));
  auto success = client.nextReply(queue_);
  ASSERT_TRUE(success);
  EXPECT_EQ(success->id, 41);
  EXPECT_EQ(success->decoded(), flutter::Envelope(SuccessEnvelope{Value("payload")}));

  client.sendCall(-3, "fails", "m");
  auto error = client.nextReply(queue_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->id, -3);
  EXPECT_EQ(error->decoded(),
            flutter::Envelope(ErrorEnvelope{"bad", "went wrong", Value(int64_t{7})}));

  client.sendCall(int64_t{1} << 40, "absent", "m");
  auto notImplemented = client.nextReply(queue_);
  ASSERT_TRUE(notImplemented);
  EXPECT_EQ(notImplemented->id, int64_t{1} << 40);
  // notImplemented produces a reply with no envelope at all, the same as a channel without a
  // handler.
  EXPECT_FALSE(notImplemented->envelope.has_value());
}

// The outer frame is valid but its message bytes do not decode as a method call, so the connection
// stays open, an error envelope with code malformed_call and null details is sent back, and no
// handler runs.
TEST_F(UIBridgeTest, AMessageThatIsNotAMethodCallIsAnsweredMalformedCall) {
  addEcho();
  TestClient client(socketPath());
  // A method name that is not a string, then a truncated string.
  for (std::vector<uint8_t> message :
       {std::vector<uint8_t>{0x03, 1, 0, 0, 0, 0x00}, std::vector<uint8_t>{0x07, 0x05, 'h'}}) {
    client.sendBytes(callFrame(9, "echo", message));
    auto reply = client.nextReply(queue_);
    ASSERT_TRUE(reply);
    auto envelope = reply->decoded();
    ASSERT_TRUE(envelope);
    const auto* error = std::get_if<ErrorEnvelope>(&*envelope);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "malformed_call");
    EXPECT_TRUE(error->message.has_value());
    EXPECT_TRUE(error->details.isNull());
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(UIBridgeTest, ACallOnAChannelWithoutHandlerGetsANullReply) {
  TestClient client(socketPath());
  client.sendCall(5, "nobody.listens", "m");
  auto reply = client.nextReply(queue_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 5);
  EXPECT_FALSE(reply->envelope.has_value());
}

// All 50 frames go out in one write, so the server likely reads several frames at once and must
// still split them and dispatch them in order.
TEST_F(UIBridgeTest, CallsReachHandlersInArrivalOrderAndLateRepliesKeepTheirIds) {
  addStash();
  TestClient client(socketPath());
  std::vector<uint8_t> burst;
  for (int i = 0; i < 50; ++i) {
    auto frame = callFrame(i, "stash", methodCall("m" + std::to_string(i)));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  client.sendBytes(burst);
  // pumpUntil runs the main queue until the predicate holds.
  ASSERT_TRUE(pumpUntil(queue_, [&] { return stash_.size() == 50; }));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(seen_[static_cast<size_t>(i)], "m" + std::to_string(i));

  // Answered last to first, from another thread: every reply arrives whole, with its own id.
  std::thread answerer([this] {
    // Counts i from 49 down to 0, so the reply with id 49 is written first and the client reads
    // ids in descending order.
    for (size_t i = stash_.size(); i-- > 0;)
      stash_[i].success(Value(static_cast<int64_t>(i)));
  });
  answerer.join();
  for (int64_t expected = 49; expected >= 0; --expected) {
    auto reply = client.nextReply(queue_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, expected);
    EXPECT_EQ(reply->decoded(), flutter::Envelope(SuccessEnvelope{Value(expected)}));
  }
}

// Each malformed frame arrives on its own fresh connection, while the healthy connection opened
// once before the loop must keep receiving replies after every bad one.
TEST_F(UIBridgeTest, ABadFrameClosesOnlyItsOwnConnection) {
  addEcho();
  // Judging by the cases, a call frame is a four-item list of kind 0, an integer id, a string
  // channel and method-call bytes; each listOf case breaks exactly one of these.
  auto listOf = [](flutter::ValueList items) {
    return platform::io::encodeFrame(Value(std::move(items)));
  };
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"undecodable payload", {1, 0, 0, 0, 0xff}},
      {"trailing bytes", {2, 0, 0, 0, 0x00, 0x00}},
      {"not a list", platform::io::encodeFrame(Value("call"))},
      {"three items", listOf({Value(int64_t{0}), Value(int64_t{1}), Value("echo")})},
      {"reply kind",
       listOf({Value(int64_t{1}), Value(int64_t{1}), Value("echo"), Value(methodCall("m"))})},
      {"id not an integer",
       listOf({Value(int64_t{0}), Value("1"), Value("echo"), Value(methodCall("m"))})},
      {"channel not a string",
       listOf({Value(int64_t{0}), Value(int64_t{1}), Value(int64_t{2}), Value(methodCall("m"))})},
      {"message not bytes",
       listOf({Value(int64_t{0}), Value(int64_t{1}), Value("echo"), Value("m")})},
      {"frame over 16 MiB", {0x01, 0x00, 0x00, 0x01}},
  };
  TestClient healthy(socketPath());
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TestClient bad(socketPath());
    ::testing::internal::CaptureStderr();
    bad.sendBytes(bytes);
    // The bad connection is closed by the server, and the log names the reason.
    EXPECT_TRUE(bad.closedByPeer(queue_));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("ui bridge: closing"));

    healthy.sendCall(1, "echo", "m", Value(name));
    auto reply = healthy.nextReply(queue_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->decoded(), flutter::Envelope(SuccessEnvelope{Value(name)}));
  }
  // All the bad connections are gone and only the healthy one remains.
  EXPECT_TRUE(pumpUntil(queue_, [&] { return server_->connectionCount() == 1; }));
}

// acceptPeer refuses every peer, so the connection is closed before its frame is read: the
// callback is asked once with the test's own effective uid, no handler runs and nothing stays on
// the main queue.
TEST_F(UIBridgeTest, APeerOfAnotherUserIsClosedBeforeAnythingIsRead) {
  server_.reset();
  std::vector<uid_t> asked;
  UIBridgeOptions options;
  options.acceptPeer = [&asked](const platform::io::PeerCredentials& peer) {
    asked.push_back(peer.uid);
    return false;
  };
  start(std::move(options));
  addEcho();

  ::testing::internal::CaptureStderr();
  TestClient stranger(socketPath());
  // The bridge may already have closed the connection: the write's outcome does not matter.
  (void)platform::io::writeAll(stranger.fd(), callFrame(1, "echo", methodCall("m")));
  EXPECT_TRUE(stranger.closedByPeer(queue_));
  server_.reset();
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      HasSubstr("ui bridge: refused a connection from user id " + std::to_string(::geteuid())));
  EXPECT_EQ(asked, std::vector<uid_t>{::geteuid()});
  // A refused connection leaves no task behind on the main queue.
  EXPECT_EQ(queue_.pendingCount(), 0u);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(UIBridgeTest, AReplyAfterItsConnectionClosedIsDropped) {
  addStash();
  addEcho();
  {
    // The client disconnects at the end of this block, while its call's result is still held in
    // stash_.
    TestClient leaving(socketPath());
    leaving.sendCall(1, "stash", "m");
    ASSERT_TRUE(pumpUntil(queue_, [&] { return stash_.size() == 1; }));
  }
  ASSERT_TRUE(pumpUntil(queue_, [&] { return server_->connectionCount() == 0; }));
  // Answering into a connection that no longer exists must do nothing, and the next connection is
  // served normally.
  stash_[0].success(Value("late"));

  TestClient next(socketPath());
  next.sendCall(2, "echo", "m", Value("fresh"));
  auto reply = next.nextReply(queue_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 2);
  EXPECT_EQ(reply->decoded(), flutter::Envelope(SuccessEnvelope{Value("fresh")}));
}

// The quit handler destroys the server from inside a handler call.
TEST_F(UIBridgeTest, AfterTheServerIsGoneQueuedCallsAndLateRepliesAreDropped) {
  addStash();
  addChannel("quit", [this](const MethodCall&, MethodResult) { server_.reset(); });
  TestClient client(socketPath());
  client.sendCall(1, "stash", "answered late");
  ASSERT_TRUE(pumpUntil(queue_, [&] { return stash_.size() == 1; }));
  // Read together, so the second call waits on the main queue when the first ends the server.
  std::vector<uint8_t> both = callFrame(2, "quit", methodCall("m"));
  const std::vector<uint8_t> queued = callFrame(3, "stash", methodCall("still queued"));
  both.insert(both.end(), queued.begin(), queued.end());
  client.sendBytes(both);
  ASSERT_TRUE(pumpUntil(queue_, [&] { return server_ == nullptr; }));
  // The call with id 3 was already read and queued, and running it now must not reach the stash
  // handler, so stash_ still holds only the first result.
  queue_.runDueTasks();
  EXPECT_EQ(stash_.size(), 1u);
  // A late answer after the server is destroyed must be harmless.
  stash_[0].success(Value("late"));
  EXPECT_TRUE(client.closedByPeer(queue_));
  struct stat info;
  // Destroying the server removes its socket file.
  EXPECT_NE(::stat(socketPath().c_str(), &info), 0) << "the socket file is removed";
}

// Six replies of 4 MiB each, 24 MiB in all, far more than a socket buffer holds. All six handlers
// run before the client reads anything, so writing replies does not stall the main queue.
TEST_F(UIBridgeTest, RepliesToAPeerThatIsNotReadingNeverBlockTheMainQueue) {
  const std::vector<uint8_t> big(4 * 1024 * 1024, 0xab);
  addChannel("big", [&big](const MethodCall&, MethodResult result) { result.success(Value(big)); });
  TestClient client(socketPath());
  for (int i = 0; i < 6; ++i)
    client.sendCall(i, "big", "m");
  // 24 MiB of replies are queued although the client reads nothing yet.
  ASSERT_TRUE(pumpUntil(queue_, [&] { return seen_.size() == 6; }));
  for (int64_t i = 0; i < 6; ++i) {
    auto reply = client.nextReply(queue_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, i);
    EXPECT_EQ(reply->decoded(), flutter::Envelope(SuccessEnvelope{Value(big)}));
  }
}

// With a 256 KiB limit on unsent output and 64 KiB replies, a few unread replies reach the limit.
// 200 calls would produce about 12.5 MiB, so the server must close the connection and log why.
TEST_F(UIBridgeTest, APeerWhoseRepliesPileUpIsClosed) {
  server_.reset();
  UIBridgeOptions options;
  options.maxPendingOutput = 256 * 1024;
  start(std::move(options));
  const std::vector<uint8_t> chunk(64 * 1024, 0x11);
  addChannel("big",
             [&chunk](const MethodCall&, MethodResult result) { result.success(Value(chunk)); });
  TestClient client(socketPath());
  // Far more than the socket buffers and the limit hold, unread.
  std::vector<uint8_t> burst;
  for (int i = 0; i < 200; ++i) {
    auto frame = callFrame(i, "big", methodCall("m"));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ::testing::internal::CaptureStderr();
  client.sendBytes(burst);
  ASSERT_TRUE(pumpUntil(queue_, [&] { return !seen_.empty(); }));
  const bool closed = pumpUntil(queue_, [&] { return server_->connectionCount() == 0; });
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("does not read its replies"));
  EXPECT_TRUE(closed);
}

// Four rounds of 250 clients make 1000 connections. Ids repeat in every round because each
// connection has its own ids, while the echoed value round*250+i stays unique, so round 2 and i 3
// give 503.
TEST_F(UIBridgeTest, StaysResponsiveThroughAThousandConnections) {
  addEcho();
  constexpr int kBatch = 250;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kBatch; ++i) {
      clients.push_back(std::make_unique<TestClient>(socketPath()));
      clients.back()->sendCall(i, "echo", "m", Value(static_cast<int64_t>(round * kBatch + i)));
    }
    for (int i = 0; i < kBatch; ++i) {
      auto reply = clients[static_cast<size_t>(i)]->nextReply(queue_);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->id, i);
      EXPECT_EQ(
          reply->decoded(),
          flutter::Envelope(SuccessEnvelope{Value(static_cast<int64_t>(round * kBatch + i))}));
    }
  }
  // Every client from the last round was destroyed at the end of its loop, so every connection
  // should be closed.
  EXPECT_TRUE(pumpUntil(queue_, [&] { return server_->connectionCount() == 0; }));
  TestClient last(socketPath());
  last.sendCall(7, "echo", "m");
  auto reply = last.nextReply(queue_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 7);
}

// Counts the entries in a folder, used on the Linux /proc/self folders to count open descriptors
// and threads.
size_t entriesIn(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
    ++count;
  return count;
}

// Baselines are taken with no server running, then compared after a server that had two live
// connections and two unanswered calls is stopped.
TEST_F(UIBridgeTest, StoppingReleasesEveryDescriptorAndThread) {
  server_.reset();
  const size_t descriptors = entriesIn("/proc/self/fd");
  const size_t threads = entriesIn("/proc/self/task");
  start();
  addStash();
  {
    TestClient first(socketPath());
    TestClient second(socketPath());
    first.sendCall(1, "stash", "m");
    second.sendCall(2, "stash", "m");
    ASSERT_TRUE(pumpUntil(queue_, [&] { return stash_.size() == 2; }));
    server_.reset();
  }
  // The results are destroyed only after the server is gone, so their replies go to closed
  // connections.
  stash_.clear();  // the unanswered results answer into closed connections
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

// --- the socket file ---

TEST_F(UIBridgeTest, TheSocketIsPrivateInAFolderCreatedPrivate) {
  server_.reset();
  // Neither nested folder exists yet, so the server has to create them.
  const std::string nested = dir_.path() + "/run/ferrowan/ui.sock";
  auto server = UIBridgeServer::start(optionsAt(nested), ignoreCalls, queue_);
  ASSERT_TRUE(server.has_value()) << server.error();
  struct stat socketInfo;
  struct stat folderInfo;
  ASSERT_EQ(::stat(nested.c_str(), &socketInfo), 0);
  ASSERT_EQ(::stat((dir_.path() + "/run/ferrowan").c_str(), &folderInfo), 0);
  EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
  // Only the owner may use the socket (0600), and the folder it created is owner-only (0700).
  EXPECT_EQ(socketInfo.st_mode & 0777, 0600u);
  EXPECT_EQ(folderInfo.st_mode & 0777, 0700u);
}

TEST_F(UIBridgeTest, AStaleSocketFileIsReplacedAndALiveOneIsNot) {
  // While the server lives, a second one on the same path fails.
  auto second = UIBridgeServer::start(optionsAt(socketPath()), ignoreCalls, queue_);
  // A server already listening on the path makes a second start fail instead of taking the path
  // over.
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error(), HasSubstr("already being listened on"));
  server_.reset();

  // A socket file nobody listens on any more.
  {
    // bind creates the socket file, and closing the descriptor at the end of the block leaves that
    // file behind with nobody listening on it.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops at size-1 characters, and the value-initialized address keeps the final zero.
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  start();
  addEcho();
  TestClient client(socketPath());
  client.sendCall(1, "echo", "m");
  EXPECT_TRUE(client.nextReply(queue_).has_value());
}

// Sets a variable, or unsets it when value is null, for one scope, and restores the earlier value
// or its absence on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      previous_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is stored, so the name has to outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> previous_;
};

// The path comes from the socket variable when it is set and non-empty, otherwise from a subfolder
// of XDG_RUNTIME_DIR when that is non-empty, otherwise from a /tmp folder named with the effective
// uid. An empty value counts as unset.
TEST(UIBridgeSocketPath, ComesFromTheEnvironmentInOrderOfPreference) {
  const std::string fallback = "/tmp/ferrowan-" + std::to_string(::geteuid()) + "/ui.sock";
  struct Case {
    const char* uiSocket;
    const char* runtimeDir;
    std::string expected;
  };
  for (const Case& c : {Case{"/x/ui.sock", "/run/user/7", "/x/ui.sock"},
                        Case{nullptr, "/run/user/7", "/run/user/7/ferrowan/ui.sock"},
                        Case{"", "/run/user/7", "/run/user/7/ferrowan/ui.sock"},
                        Case{nullptr, nullptr, fallback}, Case{nullptr, "", fallback}}) {
    // Both variables are set on every pass, so no case inherits the previous one; destruction in
    // reverse order restores them.
    ScopedEnv ui("FERROWAN_UI_SOCKET", c.uiSocket);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir);
    EXPECT_EQ(platform::bridge::defaultSocketPath(), c.expected);
  }
}

}  // namespace
