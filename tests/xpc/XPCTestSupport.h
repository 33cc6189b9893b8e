// Test support for the XPC connection and launchd stand-ins: a temporary system root for the test
// process, an event log that callbacks on the delivery thread write to, and a service listener
// that the test thread drives by hand as the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/Value.h"
#include "platform/io/Fd.h"
#include "platform/xpc/NSXPCConnection.h"

namespace xpctest {

using namespace std::chrono_literals;

// The protocol the tests speak: the shapes of the helper's operations.
XPCProtocol helperProtocol();

// "true ok null": the values of a completion, for comparing.
std::string describe(const std::vector<XPCReplyValue>& values);

// Callbacks append lines; the test thread waits for them with a bounded deadline.
class Events {
 public:
  void add(std::string event);
  // Waits up to `limit` until at least `count` events are in, and returns them all.
  std::vector<std::string> waitFor(size_t count, std::chrono::milliseconds limit = 5000ms);
  std::vector<std::string> snapshot();
  // The threads the callbacks ran on, one per event.
  std::vector<std::thread::id> threads();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms);

// A connection resumed with handlers that log "invalidated" and "interrupted", and a proxy whose
// error handler logs "<tag> error <code>".
struct Client {
  std::shared_ptr<NSXPCConnection> connection;
  std::shared_ptr<NSXPCRemoteObjectProxy> proxy;
};
Client connectClient(const std::string& service, Events& events,
                     NSXPCConnectionOptions options = NSXPCConnectionPrivileged);
std::shared_ptr<NSXPCRemoteObjectProxy> makeProxy(NSXPCConnection& connection, Events& events,
                                                  const std::string& tag);

struct Request {
  int64_t id = -1;
  std::string selector;
  std::vector<std::string> arguments;
};

// The server's end of one connection.
class Peer {
 public:
  explicit Peer(platform::io::UniqueFd fd) : fd_(std::move(fd)) {}
  // The next request; fails the test when none arrives in time or it is malformed.
  Request readRequest();
  void reply(int64_t id, flutter::ValueList values);
  void sendValue(const flutter::Value& value);
  void sendBytes(const std::vector<uint8_t>& bytes);
  // True when the client closes without having sent anything more.
  bool seesEndOfStream();
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  platform::io::UniqueFd fd_;
};

// Listens at the service's socket under the test's system root.
class ServiceListener {
 public:
  explicit ServiceListener(const std::string& service);
  Peer accept();  // fails the test when no client connects in time
  bool hasWaitingClient();

 private:
  platform::io::UniqueFd fd_;
};

// Descriptors and threads of this process.
size_t openDescriptorCount();
size_t threadCount();

}  // namespace xpctest
