/*
 * Runs the helper daemon's single-threaded poll loop. run blocks the handled signals and reads
 * them from a signalfd, then each pass polls the signal descriptor, the listener and every client.
 * Accepted clients are checked by peer user id, and their bytes go through a FrameReader into
 * handleFrame. Replies are either queued at once or parked in a time-ordered multimap of timers,
 * which fireTimers later moves into the client's outgoing buffer. All shared state lives in
 * Server::State: the clients keyed by an increasing id, the timers that name a client by that id,
 * and the current behaviour, which is re-read from the file before every request.
 */
#include "tools/helperd/Server.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/codec/Value.h"
#include "platform/io/Frame.h"
#include "platform/io/Socket.h"
#include "tools/helperd/Protocol.h"

namespace helperd {
namespace {

using Clock = std::chrono::steady_clock;
using platform::io::UniqueFd;

constexpr size_t kMaxClients = 256;
// Counted per client: raised when a timer is added and lowered when it fires. Reaching it drops
// the client rather than refusing just the one request.
constexpr size_t kMaxPendingReplies = 4096;          // delayed replies per client
// Measured as out.size() minus sent. With 3 MiB unsent, a further 1.5 MiB reply makes 4.5 MiB and
// the client is dropped.
constexpr size_t kMaxUnsentBytes = 4 * 1024 * 1024;  // replies a client has not read yet

// One connected client: out holds queued reply bytes and sent is how many of them the socket has
// taken, so the unsent part starts at out[sent].
struct Client {
  UniqueFd fd;
  platform::io::FrameReader reader;
  std::vector<uint8_t> out;
  size_t sent = 0;
  size_t pendingReplies = 0;
  pid_t pid = 0;
};

// A delayed reply, encoded in full when the request arrives; client is an id, not a reference, so
// the lookup in fireTimers decides whether it is still delivered.
struct Timer {
  uint64_t client;
  std::vector<uint8_t> frame;
};

}  // namespace

// Builds the whole line first and loops on partial writes, retrying EINTR, so prefix, text and
// newline are written together.
void logLine(std::string_view line) {
  std::string text = "helperd[" + std::to_string(::getpid()) + "] ";
  text += line;
  text += '\n';
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;  // nowhere to log to
    }
  }
}

struct Server::State {
  UniqueFd listener;
  UniqueFd signals;
  ServerOptions options;
  Behaviour behaviour;
  std::string lastFileProblem;
  std::map<uint64_t, Client> clients;
  // A multimap because several replies may share a due time; begin() is always the earliest.
  std::multimap<Clock::time_point, Timer> timers;
  // Starts at 1 and only ever increases, so a late timer cannot reach a newer client under the
  // same id.
  uint64_t nextClient = 1;
  bool stop = false;
  int exitStatus = 0;

  // Without a file the --set behaviour is used as is. With one, its lines are applied over the
  // --set values on each call, so edits take effect on the next request.
  void reloadBehaviour() {
    if (!options.behaviourFile) {
      behaviour = options.behaviour;
      return;
    }
    std::ifstream file(*options.behaviourFile);
    std::string problem;
    if (!file) {
      problem = "behaviour file " + *options.behaviourFile + " cannot be read; using the defaults";
      behaviour = options.behaviour;
    } else {
      std::stringstream text;
      text << file.rdbuf();
      std::vector<std::string> problems;
      behaviour = withFile(options.behaviour, text.str(), problems);
      for (const std::string& each : problems) {
        problem += (problem.empty() ? "" : "; ") + each;
      }
      if (!problem.empty())
        problem = "behaviour file " + *options.behaviourFile + ": " + problem;
    }
    // Each problem is reported once, not on every request.
    if (!problem.empty() && problem != lastFileProblem)
      logLine(problem);
    // Stored even when empty, so a problem that is fixed and later comes back is logged again.
    lastFileProblem = problem;
  }

  // Root and the daemon's real and effective user ids are always allowed, then the --allow-uid
  // list.
  bool allowed(uid_t uid) const {
    if (uid == 0 || uid == ::getuid() || uid == ::geteuid())
      return true;
    return std::find(options.allowedUids.begin(), options.allowedUids.end(), uid) !=
           options.allowedUids.end();
  }

  void drop(uint64_t id, const std::string& why) {
    auto found = clients.find(id);
    if (found == clients.end())
      return;
    logLine("client " + std::to_string(id) + " (pid " + std::to_string(found->second.pid) +
            ") dropped: " + why);
    clients.erase(found);  // its timers find no client and are discarded
  }

  // Accepts until the nonblocking listener reports EAGAIN, since one readiness report may stand
  // for several pending connections.
  void acceptClients() {
    for (;;) {
      UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          logLine(std::string("accept failed: ") + std::strerror(errno));
        }
        return;
      }
      const auto credentials = platform::io::peerCredentials(fd.get());
      if (!credentials || !allowed(credentials->uid)) {
        logLine(credentials ? "refused a client of user " + std::to_string(credentials->uid) +
                                  " (pid " + std::to_string(credentials->pid) + ")"
                            : std::string("refused a client whose credentials are unknown"));
        continue;  // closed without reading anything
      }
      // Checked after the credentials, so a foreign user is logged as refused for its user id even
      // when the table is full.
      if (clients.size() >= kMaxClients) {
        logLine("refused a client: too many clients");
        continue;
      }
      const uint64_t id = nextClient++;
      Client& client = clients[id];
      client.fd = std::move(fd);
      client.pid = credentials->pid;
    }
  }

  // The limit is checked before appending. On success flush tries to send at once, so a reply to a
  // client that reads usually leaves within this call.
  void queue(uint64_t id, std::vector<uint8_t> frame) {
    auto found = clients.find(id);
    if (found == clients.end())
      return;
    Client& client = found->second;
    if (client.out.size() - client.sent + frame.size() > kMaxUnsentBytes) {
      drop(id, "it does not read its replies");
      return;
    }
    client.out.insert(client.out.end(), frame.begin(), frame.end());
    flush(id);
  }

  // Sends until the kernel buffer fills; the remainder waits for POLLOUT, which run requests
  // whenever sent is below out.size().
  void flush(uint64_t id) {
    auto found = clients.find(id);
    if (found == clients.end())
      return;
    Client& client = found->second;
    while (client.sent < client.out.size()) {
      const ssize_t n = ::send(client.fd.get(), client.out.data() + client.sent,
                               client.out.size() - client.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        client.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        drop(id, std::string("write failed: ") + std::strerror(errno));
        return;
      }
    }
    client.out.clear();
    client.sent = 0;
  }

  // kEmpty and kNone both yield [id, []]; a kNone request never gets here because handleFrame
  // stops first.
  std::vector<uint8_t> replyFrame(const Request& request) const {
    using flutter::Value;
    using flutter::ValueList;
    auto optionalText = [](const std::optional<std::string>& text) {
      return text ? Value(*text) : Value();
    };
    ValueList values;
    switch (request.operation->completion) {
      case Completion::kVersion:
        values = {Value(options.version), Value(options.build)};
        break;
      case Completion::kAccess:
        if (behaviour.accessFailure) {
          values = {Value(false), optionalText(behaviour.accessFailure->code),
                    optionalText(behaviour.accessFailure->name)};
        } else {
          values = {Value(true), Value(), Value()};
        }
        break;
      // tunnelVersion is an optional of an optional: unset means the daemon's version, while set
      // but empty means null.
      case Completion::kTunnelVersion:
        values = {behaviour.tunnelVersion ? optionalText(*behaviour.tunnelVersion)
                                          : Value(options.version)};
        break;
      case Completion::kEmpty:
      case Completion::kNone:
        break;
    }
    return platform::io::encodeFrame(Value(ValueList{Value(request.id), Value(std::move(values))}));
  }

  // Handles one frame of client `id`. False when the client was dropped.
  bool handleFrame(uint64_t id, std::span<const uint8_t> payload) {
    auto request = parseRequest(payload);
    if (!request) {
      drop(id, "malformed request: " + request.error());
      return false;
    }
    // Reloaded before logging and deciding, so every check below uses the file as it is now.
    reloadBehaviour();
    logLine(describeRequest(*request));
    // exitHelper is honoured before close_after_read and ignore, so those settings cannot keep the
    // daemon from exiting.
    if (request->operation->completion == Completion::kNone) {
      logLine("exiting (exitHelper)");
      stop = true;
      return false;
    }
    if (behaviour.closeAfterRead) {
      drop(id, "closed without an answer (close_after_read)");
      return false;
    }
    const std::string_view selector = request->operation->selector;
    if (behaviour.ignores(selector)) {
      logLine("not answering " + std::string(selector) + " id=" + std::to_string(request->id) +
              " (ignore)");
      return true;
    }
    const int64_t delay = behaviour.delayFor(selector);
    if (delay <= 0) {
      queue(id, replyFrame(*request));
      // queue, or the flush inside it, may have dropped the client, hence the lookup.
      return clients.count(id) != 0;
    }
    Client& client = clients.at(id);
    if (client.pendingReplies >= kMaxPendingReplies) {
      drop(id, "too many delayed replies");
      return false;
    }
    ++client.pendingReplies;
    // Example: delay_ms 500 received at time T schedules the reply for T+500 ms, and run's poll
    // timeout wakes the loop then.
    timers.emplace(Clock::now() + std::chrono::milliseconds(delay),
                   Timer{id, replyFrame(*request)});
    return true;
  }

  // One recv per readiness; poll reports the socket again if more bytes remain.
  void readFrom(uint64_t id) {
    Client* client = &clients.at(id);
    uint8_t buffer[64 * 1024];
    const ssize_t n = ::recv(client->fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        drop(id, std::string("read failed: ") + std::strerror(errno));
      }
      return;
    }
    // A zero-byte read is the end of the stream.
    if (n == 0) {
      const bool partial = client->reader.buffered() > 0;
      drop(id, partial ? "closed in the middle of a frame" : "disconnected");
      return;
    }
    client->reader.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    std::vector<uint8_t> payload;
    for (;;) {
      // Stop at once when told to stall: the rest stays buffered until reading resumes.
      if (behaviour.stallReads || stop)
        return;
      switch (client->reader.next(payload)) {
        case platform::io::FrameReader::Status::kNeedMore:
          return;
        case platform::io::FrameReader::Status::kOversized:
          drop(id, "malformed request: a frame over the size limit");
          return;
        case platform::io::FrameReader::Status::kFrame:
          if (!handleFrame(id, payload))
            return;
          // handleFrame returned true, so the client is still in the map; the pointer is taken
          // from it again by id.
          client = &clients.at(id);
          break;
      }
    }
  }

  // Handles frames already buffered for clients (after reading resumes).
  void drainBuffered() {
    // Ids are copied first because handleFrame can erase clients during the loop. Frames left in a
    // reader by stall_reads are invisible to poll, since their bytes are already off the socket,
    // so they are handled here.
    std::vector<uint64_t> ids;
    for (const auto& [id, client] : clients)
      ids.push_back(id);
    std::vector<uint8_t> payload;
    for (uint64_t id : ids) {
      while (!stop && !behaviour.stallReads && clients.count(id) != 0 &&
             clients.at(id).reader.next(payload) == platform::io::FrameReader::Status::kFrame) {
        if (!handleFrame(id, payload))
          break;
      }
    }
  }

  void fireTimers() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      // Extracted before queueing, so the timer is gone even if queue drops the client.
      auto node = timers.extract(timers.begin());
      auto found = clients.find(node.mapped().client);
      if (found == clients.end())
        continue;
      // Lowered before queueing, matching the raise in handleFrame.
      --found->second.pendingReplies;
      queue(node.mapped().client, std::move(node.mapped().frame));
    }
  }

  void handleSignals() {
    signalfd_siginfo info;
    // The nonblocking signalfd is read until empty. Any signal other than SIGHUP here is SIGTERM
    // or SIGINT, the only others in the mask.
    while (::read(signals.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      if (info.ssi_signo == SIGHUP) {
        reloadBehaviour();
        logLine("behaviour reloaded (SIGHUP)");
        // SIGHUP may have switched stall_reads off, so frames already buffered are handled now.
        drainBuffered();
      } else {
        logLine(std::string("exiting (") + (info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT") +
                ")");
        stop = true;
      }
    }
  }
};

Server::Server(UniqueFd listener, ServerOptions options) : state_(std::make_unique<State>()) {
  state_->listener = std::move(listener);
  state_->options = std::move(options);
  // Starts with the --set behaviour; run applies the file before the loop.
  state_->behaviour = state_->options.behaviour;
}

Server::~Server() = default;

int Server::run() {
  State& s = *state_;
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGHUP);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  // Must be blocked, or the signals would take their default actions instead of queueing on the
  // signalfd.
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
    logLine(std::string("cannot block signals: ") + std::strerror(errno));
    return 1;
  }
  s.signals = UniqueFd(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!s.signals) {
    logLine(std::string("cannot create the signal descriptor: ") + std::strerror(errno));
    return 1;
  }
  platform::io::setNonBlocking(s.listener.get(), true);
  s.reloadBehaviour();

  std::vector<pollfd> fds;
  std::vector<uint64_t> owners;  // the client of fds[i] for i >= 2
  while (!s.stop) {
    fds.clear();
    owners.clear();
    fds.push_back({s.signals.get(), POLLIN, 0});
    fds.push_back({s.listener.get(), POLLIN, 0});
    for (const auto& [id, client] : s.clients) {
      short events = 0;
      // While stalled, POLLIN is not requested, so incoming bytes stay in the socket and poll does
      // not spin on them.
      if (!s.behaviour.stallReads)
        events |= POLLIN;
      if (client.sent < client.out.size())
        events |= POLLOUT;
      fds.push_back({client.fd.get(), events, 0});
      owners.push_back(id);
    }
    int timeout = -1;
    if (!s.timers.empty()) {
      const auto wait = s.timers.begin()->first - Clock::now();
      // Rounded up, so poll never wakes a fraction of a millisecond early and spins. A timer
      // already due gives 0, and waits are capped at 60 s.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      logLine(std::string("poll failed: ") + std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0)
      s.handleSignals();
    // Stopping here means nothing is accepted or served after SIGTERM, SIGINT or exitHelper.
    if (s.stop)
      break;
    if (fds[1].revents != 0)
      s.acceptClients();
    for (size_t i = 2; i < fds.size() && !s.stop; ++i) {
      const uint64_t id = owners[i - 2];
      const short revents = fds[i].revents;
      // A client dropped earlier in this pass can still have an entry in fds.
      if (revents == 0 || s.clients.count(id) == 0)
        continue;
      // Flushed before reading, so a client whose write fails is dropped before its input is
      // handled.
      if (revents & POLLOUT)
        s.flush(id);
      if (s.clients.count(id) == 0)
        continue;
      if (revents & POLLIN) {
        s.readFrom(id);
      } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        s.drop(id, "disconnected");
      }
    }
    if (!s.stop)
      s.fireTimers();
  }
  return s.exitStatus;
}

}  // namespace helperd
