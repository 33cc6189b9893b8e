// The UI bridge: the UI runtime engine's socket server, through which the UI layer calls the
// channels of the host.
//
// Socket: a Unix stream socket (mode 0600) at socketPath(); a stale socket file is replaced.
// Every accepted peer's user id is checked (SO_PEERCRED) before anything is read from it; a peer
// of another user is closed at once with one line on standard error.
// Frames (4-byte little-endian length, then one value of the standard message codec):
//   UI -> host  [0, id, channel, message]   id an integer, channel a string, message a byte array
//   host -> UI  [1, id, reply]              reply a byte array, or null for "not implemented"
// A payload of any other shape, a frame that does not decode, or a frame over 16 MiB is reported
// on standard error and closes that connection only. A connection whose unread replies pile up
// beyond maxPendingOutput (default kMaxPendingOutput) is closed the same way.
//
// Threads: everything runs on the main queue given at start, as sources of its run loop: the
// listener and every connection are watched there, read without blocking (a bounded number of
// reads per readiness, so one busy connection cannot starve the others or the queue's tasks).
// Each call is handed to `deliver` as a task of its own on that queue, in arrival order across all
// connections. The reply callback may be called on any thread, at most once; when nothing waits
// on its connection it writes the reply frame itself (never blocking), and whatever the socket does
// not take at once waits in the connection's output buffer until the main queue finds the socket
// writable. Frames are written whole, in the order of the reply calls, so two replies never
// interleave. A reply for a connection that has closed, or after the server was destroyed, is
// dropped.
// Lifetime: created and destroyed on the main queue's thread. The destructor closes every
// connection and removes the socket file; calls still waiting on the main queue are then dropped
// unanswered.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Expected.h"
#include "platform/base/UniqueFunction.h"
#include "platform/io/Socket.h"

class DispatchQueue;

namespace platform::bridge {

inline constexpr size_t kMaxPendingOutput = 64u * 1024u * 1024u;

// The reply of one call: the encoded envelope, or nullopt for "not implemented" (sent as null).
// Any thread, at most once.
using BridgeReply = platform::UniqueFunction<void(std::optional<std::vector<uint8_t>>)>;
// Receives each call on the main queue.
using BridgeDelivery = std::function<void(const std::string& channel,
                                          std::span<const uint8_t> message, BridgeReply reply)>;
// Decides whether a connected peer may talk to the bridge. Runs on the main queue.
using PeerCheck = std::function<bool(const platform::io::PeerCredentials& peer)>;

// FERROWAN_UI_SOCKET when set; else $XDG_RUNTIME_DIR/ferrowan/ui.sock; else
// /tmp/ferrowan-<uid>/ui.sock.
std::string defaultSocketPath();

struct UIBridgeOptions {
  std::string socketPath = defaultSocketPath();
  // Default: only peers with the host's own effective user id.
  PeerCheck acceptPeer;
  // A connection whose unwritten replies exceed this is closed.
  size_t maxPendingOutput = kMaxPendingOutput;
};

class UIBridgeServer {
 public:
  // Creates the socket's folder when missing (mode 0700), listens, and watches the socket on
  // `mainQueue`, whose thread this must be called on. Calls go to `deliver` there.
  static Expected<std::unique_ptr<UIBridgeServer>, std::string> start(UIBridgeOptions options,
                                                                      BridgeDelivery deliver,
                                                                      DispatchQueue& mainQueue);
  ~UIBridgeServer();
  UIBridgeServer(const UIBridgeServer&) = delete;
  UIBridgeServer& operator=(const UIBridgeServer&) = delete;

  const std::string& socketPath() const;
  // Connections currently open (accepted and not yet closed). Any thread.
  size_t connectionCount() const;

  class Impl;

 private:
  explicit UIBridgeServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::bridge
