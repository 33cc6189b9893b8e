#include "platform/bridge/UIBridge.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/bridge/BridgeCall.h"
#include "platform/codec/StandardCodec.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/Frame.h"

namespace platform::bridge {
namespace {

using platform::io::UniqueFd;

constexpr uint64_t kFirstConnectionKey = 1;
constexpr size_t kReadChunk = 64 * 1024;
// Reads per readiness event, so that one busy connection cannot starve the others.
constexpr int kReadsPerEvent = 16;
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void report(const std::string& line) {
  std::fprintf(stderr, "ui bridge: %s\n", line.c_str());
}

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Looks at a connection on the main queue: writes what is left, or closes it. Main queue only.
using Attention = std::function<void(uint64_t key)>;

// One UI connection. Thread: read, flushed and closed on the main queue; replies from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(uint64_t key, UniqueFd fd, Attention attention, DispatchQueue& mainQueue,
             size_t maxPending)
      : key_(key),
        attention_(std::move(attention)),
        mainQueue_(mainQueue),
        maxPending_(maxPending),
        fd_(std::move(fd)) {}

  uint64_t key() const { return key_; }
  int fd() const { return fd_.get(); }

  // Any thread: sends one whole reply frame. On the main queue, the replies of one turn are
  // gathered and written together at its end. On another thread, when nothing waits before it,
  // the frame is written right here, without blocking. Whatever the socket does not take at once
  // waits for the main queue, which writes it when the socket is writable.
  void queue(std::vector<uint8_t> frame) {
    const bool onMainQueue = DispatchQueue::current() == &mainQueue_;
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return;
      if (output_.size() - sent_ + frame.size() > maxPending_) {
        overflowed_ = true;
      } else if (onMainQueue || !output_.empty()) {
        output_.insert(output_.end(), frame.begin(), frame.end());
        if (!onMainQueue)
          return;  // the main queue already knows this connection has output
      } else {
        size_t written = 0;
        if (!writeLocked(frame.data(), frame.size(), written))
          failed_ = true;
        if (written == frame.size() && !failed_)
          return;  // all out: nothing left to do
        output_ = std::move(frame);
        sent_ = written;
      }
      if (onMainQueue && std::exchange(endOfTurnFlush_, true))
        return;  // already to be looked at when the turn ends
    }
    if (onMainQueue) {
      mainQueue_.atEndOfTurn([self = shared_from_this()] {
        self->endOfTurnFlushDone();
        self->attention_(self->key_);
      });
    } else {
      mainQueue_.async([self = shared_from_this()] { self->attention_(self->key_); });
    }
  }

  // Main queue. Writes what it can without blocking. False when the connection must close;
  // `reason` is set when that needs a report.
  bool flush(bool& wantWrite, std::string& reason) {
    std::lock_guard lock(mutex_);
    // Checked on every flush: a peer that reads nothing never lets the output drain.
    if (overflowed_) {
      reason = "the peer does not read its replies (over " + std::to_string(maxPending_) +
               " bytes pending)";
      return false;
    }
    if (failed_)
      return false;  // the peer went away; nothing to report
    size_t written = 0;
    if (!writeLocked(output_.data() + sent_, output_.size() - sent_, written))
      return false;
    sent_ += written;
    wantWrite = sent_ < output_.size();
    dropWrittenLocked();
    return true;
  }

  // Main queue: from now on replies are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    output_.clear();
    output_.shrink_to_fit();
    fd_.reset();
  }

  platform::io::FrameReader reader;    // main queue
  DispatchQueue::SourceId source = 0;  // main queue
  bool writeArmed = false;             // main queue

 private:
  void endOfTurnFlushDone() {
    std::lock_guard lock(mutex_);
    endOfTurnFlush_ = false;
  }

  // Forgets the bytes already written: all of them once the output is out, else once they are
  // half of it, so that a peer that reads slowly but never quite catches up costs only what is
  // pending.
  void dropWrittenLocked() {
    if (sent_ == output_.size()) {
      output_.clear();
      sent_ = 0;
    } else if (sent_ >= output_.size() / 2) {
      output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(sent_));
      sent_ = 0;
    }
  }

  // Writes as much of [data, data + size) as the socket takes without blocking. False when the
  // peer went away.
  bool writeLocked(const uint8_t* data, size_t size, size_t& written) {
    while (written < size) {
      const ssize_t n =
          ::send(fd_.get(), data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      } else {
        return false;
      }
    }
    return true;
  }

  const uint64_t key_;
  const Attention attention_;
  DispatchQueue& mainQueue_;
  const size_t maxPending_;

  // Writes happen under the lock and never block, so a frame always goes out whole before the
  // next one starts, whichever thread writes it.
  std::mutex mutex_;
  UniqueFd fd_;  // written under mutex_, on the main queue alone; so it reads it freely
  std::vector<uint8_t> output_;  // guarded by mutex_: bytes not yet taken by the socket
  size_t sent_ = 0;              // guarded by mutex_: of output_, already written
  bool closed_ = false;          // guarded by mutex_
  bool overflowed_ = false;      // guarded by mutex_
  bool failed_ = false;          // guarded by mutex_: a direct write found the peer gone
  bool endOfTurnFlush_ = false;  // guarded by mutex_: a flush waits for the end of the turn
};

std::vector<uint8_t> replyFrame(int64_t id, std::optional<std::vector<uint8_t>> reply) {
  flutter::ValueList list;
  list.reserve(3);
  list.emplace_back(int64_t{1});
  list.emplace_back(id);
  if (reply) {
    list.emplace_back(std::move(*reply));
  } else {
    list.emplace_back();
  }
  return platform::io::encodeFrame(flutter::Value(std::move(list)));
}

// Creates the socket's folder (mode 0700) when it is missing. An existing folder must belong to
// this user or to root; one of another user could swap the socket under us.
Expected<bool, std::string> prepareFolder(const std::string& socketPath) {
  const size_t slash = socketPath.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return true;
  const std::string folder = socketPath.substr(0, slash);
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT)
      return unexpected(systemError("stat " + folder));
    if (!platform::io::ensureDirectory(folder, 0700)) {
      return unexpected(systemError("cannot create " + folder));
    }
    return true;
  }
  if (!S_ISDIR(info.st_mode))
    return unexpected(folder + " is not a folder");
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return unexpected(folder + " belongs to another user (uid " + std::to_string(info.st_uid) +
                      ")");
  }
  return true;
}

}  // namespace

std::string defaultSocketPath() {
  if (const char* path = std::getenv("FERROWAN_UI_SOCKET"); path != nullptr && *path != '\0') {
    return path;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    return std::string(runtime) + "/ferrowan/ui.sock";
  }
  return "/tmp/ferrowan-" + std::to_string(::geteuid()) + "/ui.sock";
}

// Lives on the main queue. The server's tasks and the replies' attention requests hold it
// weakly, so that nothing runs on a server that is gone.
class UIBridgeServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(UIBridgeOptions options, BridgeDelivery deliver, DispatchQueue& mainQueue)
      : path_(std::move(options.socketPath)),
        acceptPeer_(std::move(options.acceptPeer)),
        maxPendingOutput_(options.maxPendingOutput),
        deliver_(std::move(deliver)),
        mainQueue_(mainQueue) {}

  // Main queue: closes every connection and the listener, and removes the socket file.
  void shutdown() {
    for (auto& [key, connection] : connections_) {
      mainQueue_.removeSource(connection->source);
      connection->close();
    }
    connections_.clear();
    count_.store(0, std::memory_order_release);
    if (listenerSource_ != 0)
      mainQueue_.removeSource(listenerSource_);
    listenerSource_ = 0;
    struct stat info;
    if (listener_ && ::stat(path_.c_str(), &info) == 0 && info.st_dev == socketDev_ &&
        info.st_ino == socketIno_) {
      ::unlink(path_.c_str());
    }
    listener_.reset();
  }

  Expected<bool, std::string> start() {
    if (auto folder = prepareFolder(path_); !folder)
      return unexpected(folder.error());
    // Connections wait in the backlog until the main queue accepts them: make room for bursts.
    auto listener = platform::io::listenUnix(path_, 0600, SOMAXCONN);
    if (!listener)
      return unexpected(listener.error());
    listener_ = std::move(*listener);
    struct stat info;
    if (::stat(path_.c_str(), &info) == 0) {
      socketDev_ = info.st_dev;
      socketIno_ = info.st_ino;
    }
    platform::io::setNonBlocking(listener_.get(), true);
    std::weak_ptr<Impl> weak = weak_from_this();
    listenerSource_ = mainQueue_.addSource(listener_.get(), EPOLLIN, [weak](uint32_t) {
      if (auto self = weak.lock())
        self->acceptAll();
    });
    if (listenerSource_ == 0)
      return unexpected(systemError("epoll_ctl"));
    return true;
  }

  const std::string& path() const { return path_; }
  size_t connectionCount() const { return count_.load(std::memory_order_acquire); }

 private:
  void acceptAll() {
    for (;;) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          report(systemError("accept") + "; accepting pauses briefly");
          pauseAccepting();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          report(systemError("accept"));
        }
        return;
      }
      // The peer is checked before a single byte is read from it.
      const auto peer = platform::io::peerCredentials(fd.get());
      if (!peer || !(acceptPeer_ ? acceptPeer_(*peer) : peer->uid == ::geteuid())) {
        report(peer ? "refused a connection from user id " + std::to_string(peer->uid) +
                          " (process " + std::to_string(peer->pid) + ")"
                    : systemError("refused a connection without credentials"));
        continue;
      }
      const uint64_t key = nextKey_++;
      std::weak_ptr<Impl> weak = weak_from_this();
      Attention attention = [weak](uint64_t connection) {
        if (auto self = weak.lock())
          self->flush(connection);
      };
      auto connection = std::make_shared<Connection>(key, std::move(fd), std::move(attention),
                                                     mainQueue_, maxPendingOutput_);
      connection->source =
          mainQueue_.addSource(connection->fd(), EPOLLIN, [weak, key](uint32_t events) {
            if (auto self = weak.lock())
              self->serve(key, events);
          });
      if (connection->source == 0) {
        report(systemError("epoll_ctl"));
        connection->close();
        continue;
      }
      connections_.emplace(key, std::move(connection));
      count_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  void pauseAccepting() {
    if (acceptPaused_)
      return;
    acceptPaused_ = true;
    mainQueue_.setSourceEvents(listenerSource_, 0);
    std::weak_ptr<Impl> weak = weak_from_this();
    mainQueue_.asyncAfter(mainQueue_.now() + kAcceptPause, [weak] {
      if (auto self = weak.lock())
        self->resumeAccepting();
    });
  }

  void resumeAccepting() {
    if (!acceptPaused_ || listenerSource_ == 0)
      return;
    acceptPaused_ = false;
    mainQueue_.setSourceEvents(listenerSource_, EPOLLIN);
  }

  void serve(uint64_t key, uint32_t events) {
    auto found = connections_.find(key);
    if (found == connections_.end())
      return;
    std::shared_ptr<Connection> connection = found->second;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      if (!readFrom(*connection))
        return;
    }
    if (events & EPOLLOUT)
      flush(key);
  }

  // False when the connection was closed.
  bool readFrom(Connection& connection) {
    std::array<uint8_t, kReadChunk> buffer;
    for (int round = 0; round < kReadsPerEvent; ++round) {
      const ssize_t n = ::read(connection.fd(), buffer.data(), buffer.size());
      if (n > 0) {
        connection.reader.feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        if (!takeFrames(connection))
          return false;
        if (static_cast<size_t>(n) < buffer.size())
          return true;  // drained; the next readiness brings the rest
      } else if (n == 0) {
        closeConnection(connection.key(), std::string());
        return false;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      } else {
        closeConnection(connection.key(),
                        errno == ECONNRESET ? std::string() : systemError("read"));
        return false;
      }
    }
    return true;
  }

  bool takeFrames(Connection& connection) {
    std::vector<uint8_t> payload;
    for (;;) {
      switch (connection.reader.next(payload)) {
        case platform::io::FrameReader::Status::kNeedMore:
          return true;
        case platform::io::FrameReader::Status::kOversized:
          closeConnection(connection.key(), "a frame over 16 MiB");
          return false;
        case platform::io::FrameReader::Status::kFrame:
          break;
      }
      auto call = parseCall(payload);
      if (!call) {
        closeConnection(connection.key(), call.error());
        return false;
      }
      hand(connection, std::move(*call));
    }
  }

  // Each call becomes a task of its own, so that reading never runs a handler: a handler may
  // close connections or end the server.
  void hand(Connection& connection, ParsedCall call) {
    std::weak_ptr<Connection> weakConnection = connections_.at(connection.key());
    BridgeReply reply = [weakConnection,
                         id = call.id](std::optional<std::vector<uint8_t>> envelope) mutable {
      if (auto target = weakConnection.lock())
        target->queue(replyFrame(id, std::move(envelope)));
    };
    std::weak_ptr<Impl> weak = weak_from_this();
    mainQueue_.async([weak, channel = std::move(call.channel), message = std::move(call.message),
                      reply = std::move(reply)]() mutable {
      if (auto self = weak.lock(); self && self->listenerSource_ != 0)
        self->deliver_(channel, message, std::move(reply));
    });
  }

  void flush(uint64_t key) {
    auto found = connections_.find(key);
    if (found == connections_.end())
      return;
    Connection& connection = *found->second;
    bool wantWrite = false;
    std::string reason;
    if (!connection.flush(wantWrite, reason)) {
      closeConnection(key, reason);
      return;
    }
    if (wantWrite != connection.writeArmed) {
      connection.writeArmed = wantWrite;
      mainQueue_.setSourceEvents(connection.source, wantWrite ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
    }
  }

  // Closes one connection; a non-empty `reason` is reported.
  void closeConnection(uint64_t key, const std::string& reason) {
    auto found = connections_.find(key);
    if (found == connections_.end())
      return;
    if (!reason.empty())
      report("closing connection " + std::to_string(key) + ": " + reason);
    mainQueue_.removeSource(found->second->source);
    found->second->close();
    connections_.erase(found);
    count_.fetch_sub(1, std::memory_order_acq_rel);
    if (acceptPaused_)
      resumeAccepting();
  }

  const std::string path_;
  const PeerCheck acceptPeer_;
  const size_t maxPendingOutput_;
  const BridgeDelivery deliver_;
  DispatchQueue& mainQueue_;
  std::atomic<size_t> count_{0};

  // Main queue only.
  UniqueFd listener_;
  DispatchQueue::SourceId listenerSource_ = 0;
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
  uint64_t nextKey_ = kFirstConnectionKey;
  bool acceptPaused_ = false;
};

Expected<std::unique_ptr<UIBridgeServer>, std::string> UIBridgeServer::start(
    UIBridgeOptions options, BridgeDelivery deliver, DispatchQueue& mainQueue) {
  auto impl = std::make_shared<Impl>(std::move(options), std::move(deliver), mainQueue);
  if (auto started = impl->start(); !started) {
    impl->shutdown();
    return unexpected(started.error());
  }
  return std::unique_ptr<UIBridgeServer>(new UIBridgeServer(std::move(impl)));
}

UIBridgeServer::UIBridgeServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UIBridgeServer::~UIBridgeServer() {
  impl_->shutdown();
}

const std::string& UIBridgeServer::socketPath() const {
  return impl_->path();
}

size_t UIBridgeServer::connectionCount() const {
  return impl_->connectionCount();
}

}  // namespace platform::bridge
