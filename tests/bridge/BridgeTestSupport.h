// Test support for the UI bridge: a temporary folder, a bridge over a manual main queue that the
// test drives, and a UI-side client that speaks the bridge's frames over a real socket.
//
// Waiting: the bridge reads and writes when the main queue runs, so a wait polls the client socket
// in short slices while running the main queue's due tasks and sources, up to a bounded deadline.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge/UIBridge.h"
#include "platform/codec/StandardCodec.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/flutter/MethodChannel.h"
#include "platform/io/Frame.h"
#include "platform/io/Socket.h"

namespace bridge_test {

using flutter::Value;
using platform::io::UniqueFd;

inline constexpr auto kDeadline = std::chrono::seconds(10);

class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "frw-bridge-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A bridge at `socketPath` whose calls go to `table` on `queue`, as the engine wires it.
inline platform::Expected<std::unique_ptr<platform::bridge::UIBridgeServer>, std::string>
startBridge(std::string socketPath, flutter::ChannelTable& table, DispatchQueue& queue,
            platform::bridge::UIBridgeOptions options = {}) {
  options.socketPath = std::move(socketPath);
  return platform::bridge::UIBridgeServer::start(
      std::move(options),
      [&table](const std::string& channel, std::span<const uint8_t> message,
               platform::bridge::BridgeReply reply) {
        table.deliver(channel, message, std::move(reply));
      },
      queue);
}

// Runs the queue's due tasks until `done` holds or the deadline passes.
inline bool pumpUntil(DispatchQueue& queue, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    queue.runDueTasks();
    if (done())
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    ::poll(nullptr, 0, 1);
  }
}

inline std::vector<uint8_t> callFrame(int64_t id, const std::string& channel,
                                      std::vector<uint8_t> message) {
  flutter::ValueList list;
  list.emplace_back(int64_t{0});
  list.emplace_back(id);
  list.emplace_back(channel);
  list.emplace_back(std::move(message));
  return platform::io::encodeFrame(Value(std::move(list)));
}

inline std::vector<uint8_t> methodCall(const std::string& method, Value arguments = Value()) {
  return flutter::StandardMethodCodec::encodeMethodCall({method, std::move(arguments)});
}

// One reply as the UI layer sees it.
struct Reply {
  int64_t id = 0;
  std::optional<std::vector<uint8_t>> envelope;  // nullopt: null reply

  std::optional<flutter::Envelope> decoded() const {
    if (!envelope)
      return std::nullopt;
    auto result = flutter::StandardMethodCodec::decodeEnvelope(*envelope);
    if (!result)
      return std::nullopt;
    return *result;
  }
};

class TestClient {
 public:
  explicit TestClient(const std::string& path) {
    auto fd = platform::io::connectUnix(path);
    EXPECT_TRUE(fd.has_value()) << (fd ? "" : fd.error());
    if (fd)
      fd_ = std::move(*fd);
  }

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  void sendBytes(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(platform::io::writeAll(fd_.get(), bytes));
  }
  void sendCall(int64_t id, const std::string& channel, const std::string& method,
                Value arguments = Value()) {
    sendBytes(callFrame(id, channel, methodCall(method, std::move(arguments))));
  }

  // The next frame from the bridge while the queue runs; nullopt when the bridge closed the
  // connection (or the deadline passed, which fails the test).
  std::optional<Value> nextFrame(DispatchQueue& queue) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      std::vector<uint8_t> payload;
      if (reader_.next(payload) == platform::io::FrameReader::Status::kFrame) {
        auto value = flutter::StandardMessageCodec::decode(payload);
        EXPECT_TRUE(value.has_value());
        if (!value)
          return std::nullopt;
        return *value;
      }
      queue.runDueTasks();
      pollfd readable{fd_.get(), POLLIN, 0};
      if (::poll(&readable, 1, 1) > 0) {
        uint8_t buffer[64 * 1024];
        const ssize_t n = ::read(fd_.get(), buffer, sizeof(buffer));
        if (n <= 0)
          return std::nullopt;
        reader_.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no frame from the bridge within the deadline";
        return std::nullopt;
      }
    }
  }

  std::optional<Reply> nextReply(DispatchQueue& queue) {
    auto frame = nextFrame(queue);
    if (!frame)
      return std::nullopt;
    const auto* list = frame->getIf<flutter::ValueList>();
    EXPECT_TRUE(list != nullptr && list->size() == 3);
    if (list == nullptr || list->size() != 3)
      return std::nullopt;
    EXPECT_EQ((*list)[0], Value(int64_t{1}));
    Reply reply;
    reply.id = *(*list)[1].getIf<int64_t>();
    if (const auto* bytes = (*list)[2].getIf<std::vector<uint8_t>>()) {
      reply.envelope = *bytes;
    } else {
      EXPECT_TRUE((*list)[2].isNull());
    }
    return reply;
  }

  // True when the bridge closes the connection (end of stream) within the deadline.
  bool closedByPeer(DispatchQueue& queue) { return !nextFrame(queue).has_value(); }

 private:
  UniqueFd fd_;
  platform::io::FrameReader reader_;
};

}  // namespace bridge_test
