/*
 * Gives the XPC tests a throwaway system root, an event log for callbacks, and a server side the
 * test drives by hand. A global gtest environment creates a temporary directory, exports it as
 * FERROWAN_SYSTEM_ROOT and removes it at the end. connectClient builds a connection on the helper
 * protocol whose handlers write into Events, and the test thread waits on that log.
 * ServiceListener listens at the launchd service socket path, and each accepted Peer reads
 * StandardMessageCodec frames of [id, selector, args] and answers with [id, values]. The
 * descriptor and thread counters read /proc/self.
 */
#include "tests/xpc/XPCTestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/codec/StandardCodec.h"
#include "platform/io/Frame.h"
#include "platform/io/Socket.h"
#include "platform/launchd/Launchd.h"

namespace xpctest {
namespace {

// Every test process gets its own system root, set before any connection thread exists.
class SystemRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/frw-xpc-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern holds the created path afterwards. On
    // failure ASSERT_NE returns from SetUp before root_ or the variable is set.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("FERROWAN_SYSTEM_ROOT", root_.c_str(), 1);
    // These calls take no error_code, so they throw if a directory cannot be made.
    std::filesystem::create_directories(root_ + "/var/run");
    std::filesystem::create_directories(root_ + "/var/log");
    std::filesystem::create_directories(root_ + "/Library/LaunchDaemons");
    // A sanitizer may start a helper thread of its own at the first thread creation; let that
    // happen before any test counts the process's threads.
    std::thread([] {}).join();
  }
  void TearDown() override {
    // The error_code overload keeps a failing removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::string root_;
};

// Registration runs during static initialisation. gtest takes ownership of the environment and
// calls SetUp before the first test.
[[maybe_unused]] ::testing::Environment* const systemRootEnvironment =
    ::testing::AddGlobalTestEnvironment(new SystemRootEnvironment);

// True only when poll reports one ready descriptor: readable, or hung up, since poll also reports
// that. A timeout (0) or error (-1) gives false. A limit of 0 makes it a check that does not
// block.
bool waitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

// Skips names starting with '.', which drops "." and "..". A directory that cannot be opened
// counts as 0.
size_t countEntries(const char* dir) {
  size_t count = 0;
  DIR* stream = ::opendir(dir);
  if (stream == nullptr)
    return 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_name[0] != '.')
      ++count;
  }
  ::closedir(stream);
  return count;
}

}  // namespace

// The selectors are those the test server answers. access:completion: lists a bool and two
// optional strings, the shape of the server's [true, "ok", null].
XPCProtocol helperProtocol() {
  using K = XPCValueKind;
  return XPCProtocol{
      "FRWHelperProtocol",
      {
          {"exitHelper", 0, false, {}},
          {"getVersionWithCompletion:", 0, true, {K::kOptionalString, K::kOptionalString}},
          {"access:completion:", 1, true, {K::kBool, K::kOptionalString, K::kOptionalString}},
          {"getTunnelVersion:completion:", 1, true, {K::kOptionalString}},
          {"iosOff:completion:", 1, true, {}},
      }};
}

// Values are joined with single spaces. A bool prints as true or false, and any other alternative
// is read as an optional string, with "null" when it is empty.
std::string describe(const std::vector<XPCReplyValue>& values) {
  std::string out;
  for (const XPCReplyValue& value : values) {
    if (!out.empty())
      out += ' ';
    if (const bool* flag = std::get_if<bool>(&value)) {
      out += *flag ? "true" : "false";
    } else {
      const auto& text = std::get<std::optional<std::string>>(value);
      out += text ? *text : "null";
    }
  }
  return out;
}

// The event and its thread id are pushed under one lock, so threads()[i] is the thread that added
// events[i]. notify_all wakes every waiter in waitFor.
void Events::add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  threads_.push_back(std::this_thread::get_id());
  changed_.notify_all();
}

// The predicate guards against spurious wakeups. On timeout the copy may hold fewer than count
// events, so callers must check its size.
std::vector<std::string> Events::waitFor(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  return events_;
}

std::vector<std::string> Events::snapshot() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::thread::id> Events::threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

// The condition is tested before the deadline, so one that already holds returns true even with a
// zero limit. After that it polls every 2 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::shared_ptr<NSXPCRemoteObjectProxy> makeProxy(NSXPCConnection& connection, Events& events,
                                                  const std::string& tag) {
  // tag is copied, but events is held by reference, so the Events must outlive every callback the
  // connection can still deliver.
  return connection.remoteObjectProxyWithErrorHandler([&events, tag](const NSError& error) {
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    events.add(tag + " error " + std::to_string(error.code));
  });
}

Client connectClient(const std::string& service, Events& events, NSXPCConnectionOptions options) {
  Client client;
  client.connection = NSXPCConnection::initWithMachServiceName(service, options);
  client.connection->setRemoteObjectInterface(
      NSXPCInterface::interfaceWithProtocol(helperProtocol()));
  client.connection->setInvalidationHandler([&events] { events.add("invalidated"); });
  client.connection->setInterruptionHandler([&events] { events.add("interrupted"); });
  client.connection->resume();
  client.proxy = makeProxy(*client.connection, events, "proxy");
  return client;
}

// Any failure returns the default Request with id -1 after recording a test failure. A non-string
// argument is stored as "" so later arguments keep their positions.
Request Peer::readRequest() {
  Request request;
  if (!waitReadable(fd_.get(), 5000ms)) {
    ADD_FAILURE() << "no request arrived";
    return request;
  }
  auto payload = platform::io::readFrameBlocking(fd_.get());
  if (!payload) {
    ADD_FAILURE() << "the client closed instead of sending a request";
    return request;
  }
  auto value = flutter::StandardMessageCodec::decode(*payload);
  const flutter::ValueList* list = value ? value->getIf<flutter::ValueList>() : nullptr;
  if (list == nullptr || list->size() != 3 || !(*list)[0].getIf<int64_t>() ||
      !(*list)[1].getIf<std::string>() || !(*list)[2].getIf<flutter::ValueList>()) {
    ADD_FAILURE() << "a request is not [id, selector, args]";
    return request;
  }
  request.id = *(*list)[0].getIf<int64_t>();
  request.selector = *(*list)[1].getIf<std::string>();
  for (const flutter::Value& argument : *(*list)[2].getIf<flutter::ValueList>()) {
    const std::string* text = argument.getIf<std::string>();
    EXPECT_NE(text, nullptr) << "an argument is not a string";
    request.arguments.push_back(text ? *text : "");
  }
  return request;
}

// The reply frame is [id, values], the same shape the test server sends back.
void Peer::reply(int64_t id, flutter::ValueList values) {
  sendValue(
      flutter::Value(flutter::ValueList{flutter::Value(id), flutter::Value(std::move(values))}));
}

void Peer::sendValue(const flutter::Value& value) {
  sendBytes(platform::io::encodeFrame(value));
}

// EXPECT rather than ASSERT: a failed write marks the test failed but lets it go on.
void Peer::sendBytes(const std::vector<uint8_t>& bytes) {
  EXPECT_TRUE(platform::io::writeAll(fd_.get(), bytes));
}

// recv returns 0 only on an orderly close. If data arrives first, one byte is consumed and the
// result is false. A timeout is also false.
bool Peer::seesEndOfStream() {
  if (!waitReadable(fd_.get(), 5000ms))
    return false;
  uint8_t byte;
  return ::recv(fd_.get(), &byte, 1, 0) == 0;
}

// If listening fails, fd_ stays empty; poll ignores a negative descriptor, so accept later waits
// its 5 s and reports that no client connected.
ServiceListener::ServiceListener(const std::string& service) {
  auto listening = platform::io::listenUnix(platform::launchd::serviceSocketPath(service), 0600);
  EXPECT_TRUE(listening) << (listening ? "" : listening.error());
  if (listening)
    fd_ = std::move(*listening);
}

Peer ServiceListener::accept() {
  if (!waitReadable(fd_.get(), 5000ms)) {
    ADD_FAILURE() << "no client connected";
    return Peer(platform::io::UniqueFd());
  }
  // SOCK_CLOEXEC keeps the accepted descriptor from passing to programs the process execs. A
  // failed accept4 yields a Peer holding -1.
  return Peer(platform::io::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
}

// A zero timeout makes this an immediate check for a pending connection.
bool ServiceListener::hasWaitingClient() {
  return waitReadable(fd_.get(), 0ms);
}

size_t openDescriptorCount() {
  return countEntries("/proc/self/fd") - 1;
}  // minus opendir's own

// Each entry of /proc/self/task is one thread of this process.
size_t threadCount() {
  return countEntries("/proc/self/task");
}

}  // namespace xpctest
