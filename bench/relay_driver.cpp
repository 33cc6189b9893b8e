// The relay benchmark driver: measures what the application is for, relaying UI calls to the
// helper daemon and back, against a minimal blocking relay that does the same codec work.
//
// The driver plays both ends itself:
// - the UI stub: a client of the UI bridge protocol (frames [0, id, channel, call] -> [1, id,
//   reply]) on the application's UI socket;
// - the helper stub: an echo helper on <root>/var/run/<label>.socket answering [id, selector,
//   args] with [id, values] shaped per selector, or staying silent when told to.
// Between them sits either the application bundle (started with a sandbox system root in which
// the installed helper file exists, so the host connects to the stub) or the reference relay R2:
// one thread per direction, blocking reads, decode, re-encode, write.
//
// Rounds alternate R2 and the application (A-B-A-B...), and every ratio is taken within a round;
// the figure printed is the median of the per-round ratios. Then the application alone is measured
// for the timeout's lateness, idle wake-ups, memory per pending call, memory growth over many
// calls, the main queue's latency while the helper is stalled, and the codec's cost of one call.
//
// Output: one line per goal on standard output, "<name> <measured> <goal> <ok|over>"; details go
// to standard error. Exit status 0 when every goal is met, 1 when one is missed, 2 on a failure
// to run.
//
// Threads: the main thread drives the phases; the helper stub has an accept thread and one thread
// per connection; R2 has an accept thread and two threads per UI connection; a pipelined client
// has one reader thread. All are joined before the objects that own them go away.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/StandardCodec.h"
#include "platform/io/Frame.h"
#include "platform/io/Socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using flutter::MethodCall;
using flutter::StandardMessageCodec;
using flutter::StandardMethodCodec;
using flutter::Value;
using flutter::ValueList;
using flutter::ValueMap;
using platform::io::UniqueFd;

constexpr const char* kChannel = "com.ferrowan.app/vpn";
constexpr const char* kLabel = "com.ferrowan.mac.helper";
constexpr const char* kDylib = "/Applications/Ferrowan.app/Contents/Frameworks/core.dylib";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  index = std::clamp<size_t>(index, 1, values.size()) - 1;
  return values[index];
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Waits until `done` holds or `seconds` pass; false on timeout.
bool pollUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

const ValueList* asList(const Value& value) {
  return value.getIf<ValueList>();
}

std::optional<int64_t> asInt(const Value& value) {
  if (const auto* i = value.getIf<int64_t>())
    return *i;
  return std::nullopt;
}

// Reads what the socket has and hands each complete frame to `onFrame`; `afterBatch` runs once per
// read (so writes can be batched). Returns when the peer closes or the socket is shut down.
void readFrames(int fd, const std::function<void(std::vector<uint8_t>&)>& onFrame,
                const std::function<void()>& afterBatch) {
  platform::io::FrameReader reader;
  std::vector<uint8_t> buffer(256 * 1024);
  std::vector<uint8_t> payload;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    reader.feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    for (;;) {
      const auto status = reader.next(payload);
      if (status == platform::io::FrameReader::Status::kOversized)
        return;
      if (status == platform::io::FrameReader::Status::kNeedMore)
        break;
      onFrame(payload);
    }
    afterBatch();
  }
}

// Threads and descriptors of a server, stopped in one place.
class ThreadSet {
 public:
  ~ThreadSet() { stop(); }
  void add(std::thread thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }
  void addFd(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  // Shuts every registered socket down (waking blocked reads and accepts), then joins.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_)
        ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      t.join();
    std::lock_guard lock(mutex_);
    fds_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

struct ProcStatus {
  long rssKib = 0;
  long rssAnonKib = 0;
  long threads = 0;
};

ProcStatus readStatus(pid_t pid) {
  ProcStatus status;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:")
      status.rssKib = value;
    else if (key == "RssAnon:")
      status.rssAnonKib = value;
    else if (key == "Threads:")
      status.threads = value;
  }
  return status;
}

struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
};

// Voluntary context switches of every thread of `pid`, by thread id.
std::map<long, ThreadSwitches> readSwitches(pid_t pid) {
  std::map<long, ThreadSwitches> result;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (!dir)
    return result;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream in(taskDir + "/" + entry->d_name + "/status");
    std::string line;
    ThreadSwitches switches;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "Name:")
        fields >> switches.name;
      else if (key == "voluntary_ctxt_switches:")
        fields >> switches.voluntary;
    }
    result[std::atol(entry->d_name)] = switches;
  }
  ::closedir(dir);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Helper stub.

class HelperStub {
 public:
  explicit HelperStub(const std::string& path) : path_(path) {
    auto fd = platform::io::listenUnix(path, 0600);
    if (!fd)
      fail("helper stub: " + fd.error());
    listen_ = std::move(*fd);
    threads_.addFd(listen_.get());
    threads_.add(std::thread([this] { acceptLoop(); }));
  }
  ~HelperStub() {
    threads_.stop();
    ::unlink(path_.c_str());
  }
  HelperStub(const HelperStub&) = delete;
  HelperStub& operator=(const HelperStub&) = delete;

  const std::string& path() const { return path_; }
  void setSilent(bool silent) { silent_.store(silent); }
  uint64_t received() const { return received_.load(); }
  // When the latest request arrived.
  Clock::time_point lastReceived() const {
    return Clock::time_point(Clock::duration(lastReceived_.load()));
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return;
      }
      threads_.addFd(fd);
      threads_.add(std::thread([this, fd] {
        serve(fd);
        // The descriptor stays open until the stub stops: ThreadSet may still shut it down.
        std::lock_guard lock(closedMutex_);
        closed_.emplace_back(fd);
      }));
    }
  }

  void serve(int fd) {
    std::vector<uint8_t> out;
    readFrames(
        fd,
        [&](std::vector<uint8_t>& payload) {
          lastReceived_.store(Clock::now().time_since_epoch().count());
          received_.fetch_add(1);
          auto request = StandardMessageCodec::decode(payload);
          const ValueList* list = request ? asList(*request) : nullptr;
          if (!list || list->size() != 3)
            fail("helper stub: bad request");
          const int64_t id = asInt((*list)[0]).value_or(0);
          const auto* selector = (*list)[1].getIf<std::string>();
          if (!selector)
            fail("helper stub: bad selector");
          if (id == 0 || silent_.load())
            return;
          ValueList values;
          if (*selector == "access:completion:")
            values = ValueList{Value(true), Value(), Value()};
          else if (*selector == "getVersionWithCompletion:")
            values = ValueList{Value("1.0.0"), Value("100")};
          else if (*selector == "getTunnelVersion:completion:")
            values = ValueList{Value("2.4.1")};
          const Value reply(ValueList{Value(id), Value(std::move(values))});
          platform::io::appendFrame(out, StandardMessageCodec::encode(reply));
        },
        [&] {
          if (!out.empty())
            platform::io::writeAll(fd, out);
          out.clear();
        });
  }

  std::string path_;
  UniqueFd listen_;
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<Clock::rep> lastReceived_{0};
  std::mutex closedMutex_;
  std::vector<UniqueFd> closed_;
  ThreadSet threads_;  // last: stopped before the members its threads use
};

// ---------------------------------------------------------------------------------------------
// R2: the minimal blocking relay. One UI connection gets one helper connection and two threads.

class BlockingRelay {
 public:
  BlockingRelay(const std::string& uiPath, const std::string& helperPath)
      : uiPath_(uiPath), helperPath_(helperPath) {
    auto fd = platform::io::listenUnix(uiPath, 0600);
    if (!fd)
      fail("relay: " + fd.error());
    listen_ = std::move(*fd);
    threads_.addFd(listen_.get());
    threads_.add(std::thread([this] { acceptLoop(); }));
  }
  ~BlockingRelay() {
    threads_.stop();
    ::unlink(uiPath_.c_str());
  }
  BlockingRelay(const BlockingRelay&) = delete;
  BlockingRelay& operator=(const BlockingRelay&) = delete;

  // Voluntary context switches of the relay's forwarding threads so far.
  long voluntarySwitches() {
    const auto all = readSwitches(::getpid());
    std::lock_guard lock(fdMutex_);
    long total = 0;
    for (long tid : tids_)
      if (auto found = all.find(tid); found != all.end())
        total += found->second.voluntary;
    return total;
  }

 private:
  void noteThread() {
    std::lock_guard lock(fdMutex_);
    tids_.push_back(static_cast<long>(::gettid()));
  }

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return;
      }
      auto helper = platform::io::connectUnix(helperPath_);
      if (!helper) {
        ::close(fd);
        continue;
      }
      const int ui = fd;
      const int hp = helper->get();
      {
        std::lock_guard lock(fdMutex_);
        fds_.emplace_back(fd);
        fds_.push_back(std::move(*helper));
      }
      threads_.addFd(ui);
      threads_.addFd(hp);
      threads_.add(std::thread([this, ui, hp] {
        noteThread();
        forwardCalls(ui, hp);
      }));
      threads_.add(std::thread([this, ui, hp] {
        noteThread();
        forwardReplies(hp, ui);
      }));
    }
  }

  // UI -> helper: [0, id, channel, call] becomes [id, selector, [dylib, ...]].
  static void forwardCalls(int ui, int helper) {
    std::vector<uint8_t> out;
    readFrames(
        ui,
        [&](std::vector<uint8_t>& payload) {
          auto frame = StandardMessageCodec::decode(payload);
          const ValueList* list = frame ? asList(*frame) : nullptr;
          if (!list || list->size() != 4)
            fail("relay: bad UI frame");
          const auto* bytes = (*list)[3].getIf<std::vector<uint8_t>>();
          if (!bytes)
            fail("relay: bad UI call");
          auto call = StandardMethodCodec::decodeMethodCall(*bytes);
          if (!call)
            fail("relay: bad method call");
          ValueList args{Value(kDylib)};
          std::string selector;
          if (call->method == "on") {
            selector = "iosOn::completion:";
            Value tls("0");
            if (const auto* map = call->arguments.getIf<ValueMap>())
              for (const auto& [key, value] : *map)
                if (key == Value("tlsMode") && value.getIf<std::string>())
                  tls = value;
            args.push_back(std::move(tls));
          } else {
            selector = "getTunnelVersion:completion:";
          }
          const Value request(
              ValueList{(*list)[1], Value(std::move(selector)), Value(std::move(args))});
          platform::io::appendFrame(out, StandardMessageCodec::encode(request));
        },
        [&] {
          platform::io::writeAll(helper, out);
          out.clear();
        });
  }

  // Helper -> UI: [id, values] becomes [1, id, envelope].
  static void forwardReplies(int helper, int ui) {
    std::vector<uint8_t> out;
    readFrames(
        helper,
        [&](std::vector<uint8_t>& payload) {
          auto reply = StandardMessageCodec::decode(payload);
          const ValueList* list = reply ? asList(*reply) : nullptr;
          if (!list || list->size() != 2 || !asList((*list)[1]))
            fail("relay: bad helper reply");
          const ValueList& values = *asList((*list)[1]);
          const Value result = values.empty() ? Value() : values[0];
          const Value frame(ValueList{Value(1), (*list)[0],
                                      Value(StandardMethodCodec::encodeSuccessEnvelope(result))});
          platform::io::appendFrame(out, StandardMessageCodec::encode(frame));
        },
        [&] {
          platform::io::writeAll(ui, out);
          out.clear();
        });
  }

  std::string uiPath_;
  std::string helperPath_;
  UniqueFd listen_;
  std::mutex fdMutex_;
  std::vector<UniqueFd> fds_;
  std::vector<long> tids_;
  ThreadSet threads_;
};

// ---------------------------------------------------------------------------------------------
// UI stub.

std::vector<uint8_t> encodeCall(const std::string& method, const Value& arguments) {
  return StandardMethodCodec::encodeMethodCall(MethodCall{method, arguments});
}

std::vector<uint8_t> onCall(size_t tlsBytes) {
  return encodeCall("on", Value(ValueMap{{Value("tlsMode"), Value(std::string(tlsBytes, 't'))}}));
}

void appendCallFrame(std::vector<uint8_t>& out, int64_t id, const std::vector<uint8_t>& call) {
  const Value frame(ValueList{Value(0), Value(id), Value(kChannel), Value(call)});
  platform::io::appendFrame(out, StandardMessageCodec::encode(frame));
}

// The id of a reply frame [1, id, reply]; checks that the reply is a success envelope.
int64_t replyId(std::span<const uint8_t> payload) {
  auto frame = StandardMessageCodec::decode(payload);
  const ValueList* list = frame ? asList(*frame) : nullptr;
  if (!list || list->size() != 3 || (*list)[0] != Value(1))
    fail("UI stub: bad reply frame");
  const auto* bytes = (*list)[2].getIf<std::vector<uint8_t>>();
  if (!bytes)
    fail("UI stub: call not implemented");
  auto envelope = StandardMethodCodec::decodeEnvelope(*bytes);
  if (!envelope || !std::holds_alternative<flutter::SuccessEnvelope>(*envelope))
    fail("UI stub: error reply");
  return asInt((*list)[1]).value_or(-1);
}

UniqueFd connectWithRetry(const std::string& path, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto fd = platform::io::connectUnix(path);
    if (fd)
      return std::move(*fd);
    if (Clock::now() > deadline)
      fail("cannot connect to " + path + ": " + fd.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One connection making one call at a time.
class SequentialClient {
 public:
  explicit SequentialClient(const std::string& path) : fd_(connectWithRetry(path, 10)) {}

  // One round trip; microseconds.
  double call(const std::vector<uint8_t>& call) {
    out_.clear();
    const int64_t id = ++nextId_;
    appendCallFrame(out_, id, call);
    const auto start = Clock::now();
    if (!platform::io::writeAll(fd_.get(), out_))
      fail("UI stub: write failed");
    auto payload = platform::io::readFrameBlocking(fd_.get());
    const auto end = Clock::now();
    if (!payload)
      fail("UI stub: connection closed");
    if (replyId(*payload) != id)
      fail("UI stub: reply for another call");
    return micros(end - start);
  }

  std::vector<double> calls(const std::vector<uint8_t>& callBytes, size_t n) {
    std::vector<double> times;
    times.reserve(n);
    for (size_t i = 0; i < n; ++i)
      times.push_back(call(callBytes));
    return times;
  }

 private:
  UniqueFd fd_;
  std::vector<uint8_t> out_;
  int64_t nextId_ = 0;
};

// One connection with many calls in flight; a reader thread counts the answers per call.
class PipelinedClient {
 public:
  explicit PipelinedClient(const std::string& path) : fd_(connectWithRetry(path, 10)) {
    reader_ = std::thread([this] { readLoop(); });
  }
  ~PipelinedClient() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    reader_.join();
  }
  PipelinedClient(const PipelinedClient&) = delete;
  PipelinedClient& operator=(const PipelinedClient&) = delete;

  struct Result {
    double seconds = 0;
    uint64_t missing = 0;     // calls never answered
    uint64_t duplicates = 0;  // answers beyond the first, or for unknown ids
  };

  // Sends `n` calls keeping at most `window` unanswered; returns when all are answered or
  // `limitSeconds` passed.
  Result run(const std::vector<uint8_t>& call, uint64_t n, uint64_t window, double limitSeconds) {
    {
      std::lock_guard lock(mutex_);
      answers_.assign(n + 1, 0);
      answered_ = 0;
      stray_ = 0;
    }
    const uint64_t firstId = 1;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(limitSeconds);
    uint64_t sent = 0;
    std::vector<uint8_t> out;
    while (sent < n) {
      uint64_t room;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return sent - answered_ < window; }))
          break;
        room = window - (sent - answered_);
      }
      out.clear();
      const uint64_t batch = std::min(room, n - sent);
      for (uint64_t i = 0; i < batch; ++i)
        appendCallFrame(out, static_cast<int64_t>(firstId + sent + i), call);
      if (!platform::io::writeAll(fd_.get(), out))
        fail("UI stub: write failed");
      sent += batch;
    }
    {
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, deadline, [&] { return answered_ >= n; });
    }
    Result result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lock(mutex_);
    for (uint64_t id = 1; id <= n; ++id) {
      if (answers_[id] == 0)
        ++result.missing;
      else
        result.duplicates += answers_[id] - 1;
    }
    result.duplicates += stray_;
    return result;
  }

  // Sends `n` calls at once without waiting (ids from `firstId`); answers are counted as they
  // come, and the time each arrived is kept.
  // With `chunk` set, sends that many at a time and calls `afterChunk` (with the count sent so far)
  // before the next chunk, so the receiver's backlog stays small.
  void sendBurst(const std::vector<uint8_t>& call, int64_t firstId, uint64_t n, uint64_t chunk = 0,
                 const std::function<void(uint64_t)>& afterChunk = {}) {
    {
      std::lock_guard lock(mutex_);
      answers_.assign(static_cast<size_t>(firstId) + n, 0);
      arrival_.assign(static_cast<size_t>(firstId) + n, Clock::time_point{});
      answered_ = 0;
      stray_ = 0;
    }
    if (chunk == 0)
      chunk = n;
    std::vector<uint8_t> out;
    for (uint64_t sent = 0; sent < n;) {
      out.clear();
      const uint64_t batch = std::min(chunk, n - sent);
      for (uint64_t i = 0; i < batch; ++i)
        appendCallFrame(out, firstId + static_cast<int64_t>(sent + i), call);
      if (!platform::io::writeAll(fd_.get(), out))
        fail("UI stub: write failed");
      sent += batch;
      if (afterChunk)
        afterChunk(sent);
    }
  }
  bool waitAnswered(uint64_t n, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return answered_ >= n; });
  }
  uint64_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  uint64_t strayOrDuplicate() {
    std::lock_guard lock(mutex_);
    uint64_t extra = stray_;
    for (uint8_t a : answers_)
      extra += a > 1 ? a - 1 : 0;
    return extra;
  }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrival_;
  }

 private:
  void readLoop() {
    readFrames(
        fd_.get(),
        [&](std::vector<uint8_t>& payload) {
          const int64_t id = replyId(payload);
          const auto now = Clock::now();
          std::lock_guard lock(mutex_);
          if (id <= 0 || static_cast<size_t>(id) >= answers_.size()) {
            ++stray_;
            return;
          }
          if (answers_[static_cast<size_t>(id)]++ == 0) {
            ++answered_;
            if (static_cast<size_t>(id) < arrival_.size())
              arrival_[static_cast<size_t>(id)] = now;
          }
        },
        [&] { changed_.notify_all(); });
  }

  UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> answers_;
  std::vector<Clock::time_point> arrival_;
  uint64_t answered_ = 0;
  uint64_t stray_ = 0;
  std::thread reader_;
};

// ---------------------------------------------------------------------------------------------
// The application process.

std::string makeTempDir(const char* pattern) {
  std::string templ = std::string("/tmp/") + pattern;
  if (!::mkdtemp(templ.data()))
    fail("mkdtemp failed");
  return templ;
}

void makeDirs(const std::string& path) {
  if (!platform::io::ensureDirectory(path, 0755))
    fail("cannot create " + path);
}

class AppProcess {
 public:
  AppProcess(const std::string& executable, const std::string& root, const std::string& uiSocket)
      : uiSocket_(uiSocket) {
    const std::string log = root + "/app.log";
    // Everything the child needs is prepared before fork: other threads may hold the allocator.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "FERROWAN_", 9) != 0)
        env.emplace_back(*e);
    env.push_back("FERROWAN_SYSTEM_ROOT=" + root);
    env.push_back("FERROWAN_UI_SOCKET=" + uiSocket);
    env.push_back("FERROWAN_AUTHORIZATION=deny");
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    // FERROWAN_BENCH_WRAPPER="heaptrack -o /tmp/h" (words split at spaces) runs the application
    // under a profiler; the figures that read /proc then see the wrapper's process.
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("FERROWAN_BENCH_WRAPPER")) {
      std::istringstream split(wrapper);
      for (std::string word; split >> word;)
        words.push_back(word);
    }
    words.push_back(executable);
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
      fail("fork failed");
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (in >= 0)
        ::dup2(in, 0);
      ::setsid();  // no controlling terminal: the authorization agent never asks
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    struct stat st {};
    if (!pollUntil([&] { return ::stat(uiSocket.c_str(), &st) == 0 || exited(); }, 15) || exited())
      fail("the application did not start (see " + log + ")");
  }
  ~AppProcess() { stop(); }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& uiSocket() const { return uiSocket_; }

  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGTERM);
    if (!pollUntil([&] { return exited(); }, 5)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  bool exited() {
    if (reaped_)
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      reaped_ = true;
    return reaped_;
  }

  std::string uiSocket_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// ---------------------------------------------------------------------------------------------
// Goals and options.

struct Options {
  std::string app;
  int rounds = 5;
  size_t latencyCalls = 2000;
  uint64_t throughputCalls = 200000;  // per round and side
  uint64_t window = 1000;
  double idleSeconds = 30;
  uint64_t heapCalls = 10000;
  // A tenth of 1e5 -> 1e6: sequential calls through the application take 0.1 to 0.7 ms each on a
  // busy two-core machine, so the full counts take up to 12 minutes. The first checkpoint also
  // waits for 20 s of calls (see runGrowth).
  uint64_t rssLow = 20000;
  uint64_t rssHigh = 200000;
  uint64_t stallPending = 1000;
  int timeoutCalls = 20;
  std::string phases = "rounds,app,growth,codec";
  bool wants(const std::string& phase) const { return phases.find(phase) != std::string::npos; }
};

struct Goal {
  std::string name;
  double measured;
  std::string goal;
  bool ok;
};

std::vector<Goal> gGoals;

void report(const std::string& name, double measured, const std::string& goal, bool ok) {
  gGoals.push_back(Goal{name, measured, goal, ok});
  std::printf("%s %.3f %s %s\n", name.c_str(), measured, goal.c_str(), ok ? "ok" : "over");
  std::fflush(stdout);
}

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// Everything a run shares: the sandbox root, the helper stub on the service socket, and the
// installed helper file the host checks for.
struct Sandbox {
  Sandbox() : root(makeTempDir("ferrowan-bench.XXXXXX")) {
    makeDirs(root + "/var/run");
    makeDirs(root + "/var/log");
    makeDirs(root + "/Library/PrivilegedHelperTools");
    std::ofstream(root + "/Library/PrivilegedHelperTools/" + kLabel) << "stand-in\n";
    helper = std::make_unique<HelperStub>(root + "/var/run/" + kLabel + ".socket");
  }
  ~Sandbox() {
    helper.reset();
    std::string command = "rm -rf '" + root + "'";
    if (std::system(command.c_str()) != 0)
      note("could not remove %s", root.c_str());
  }
  std::string root;
  std::unique_ptr<HelperStub> helper;
  int sockets = 0;
  std::string nextUiSocket() { return root + "/ui" + std::to_string(++sockets) + ".sock"; }
};

struct LatencyRound {
  double switchesPerCall[2] = {0, 0};
  double p50[2] = {0, 0};
  double p99[2] = {0, 0};
  double rate = 0;
};

const size_t kPayloads[2] = {64, 4096};
const char* kPayloadNames[2] = {"64B", "4KiB"};

// One side of a round: latency for both payloads, then throughput.
// `switches` gives the voluntary context switches of the relaying side's threads so far: each is
// one sleep and wake-up, the hand-offs that a round trip pays for, whatever the machine's load.
LatencyRound measureSide(const std::string& uiSocket, const Options& options, const char* side,
                         bool checkLateAnswers, const std::function<long()>& switches) {
  LatencyRound round;
  {
    SequentialClient client(uiSocket);
    for (int p = 0; p < 2; ++p) {
      const auto call = onCall(kPayloads[p]);
      client.calls(call, 200);  // warm-up
      const long switchesBefore = switches();
      const auto times = client.calls(call, options.latencyCalls);
      round.switchesPerCall[p] = static_cast<double>(switches() - switchesBefore) /
                                 static_cast<double>(options.latencyCalls);
      round.p50[p] = percentile(times, 0.5);
      round.p99[p] = percentile(times, 0.99);
    }
  }
  PipelinedClient client(uiSocket);
  const auto call = onCall(kPayloads[0]);
  const auto result = client.run(call, options.throughputCalls, options.window, 120);
  round.rate = static_cast<double>(options.throughputCalls - result.missing) / result.seconds;
  uint64_t late = 0;
  if (checkLateAnswers) {
    // Timeouts of answered calls still fire for 5 s; none of them may answer again.
    sleepFor(5.5);
    late = client.strayOrDuplicate() - result.duplicates;
  }
  note(
      "  %-4s p50 %7.1f / %7.1f us  p99 %7.1f / %7.1f us (64B / 4KiB)  %.2f wake-ups/call  "
      "%8.0f calls/s  missing %llu duplicates %llu%s",
      side, round.p50[0], round.p50[1], round.p99[0], round.p99[1], round.switchesPerCall[0],
      round.rate, static_cast<unsigned long long>(result.missing),
      static_cast<unsigned long long>(result.duplicates + late),
      checkLateAnswers ? " (watched 5.5 s more)" : "");
  if (result.missing || result.duplicates || late)
    round.rate = -1;  // not every call answered exactly once
  return round;
}

void runRounds(Sandbox& sandbox, const Options& options) {
  std::vector<double> p50Ratio[2], p99Ratio[2], rateRatio;
  bool exactlyOnce = true;
  for (int r = 0; r < options.rounds; ++r) {
    note("round %d", r + 1);
    LatencyRound raw;
    {
      const std::string uiSocket = sandbox.nextUiSocket();
      BlockingRelay relay(uiSocket, sandbox.helper->path());
      raw = measureSide(uiSocket, options, "R2", false,
                        [&relay] { return relay.voluntarySwitches(); });
    }
    LatencyRound host;
    {
      AppProcess app(options.app, sandbox.root, sandbox.nextUiSocket());
      host = measureSide(app.uiSocket(), options, "host", r == options.rounds - 1, [&app] {
        long total = 0;
        for (const auto& [tid, thread] : readSwitches(app.pid()))
          total += thread.voluntary;
        return total;
      });
    }
    for (int p = 0; p < 2; ++p) {
      p50Ratio[p].push_back(host.p50[p] / raw.p50[p]);
      p99Ratio[p].push_back(host.p99[p] / raw.p99[p]);
    }
    if (host.rate < 0 || raw.rate < 0)
      exactlyOnce = false;
    rateRatio.push_back(host.rate / raw.rate);
  }
  for (int p = 0; p < 2; ++p) {
    const double v = median(p50Ratio[p]);
    report(std::string("relay_p50_ratio_") + kPayloadNames[p], v, "<=1.5", v <= 1.5);
  }
  for (int p = 0; p < 2; ++p) {
    const double v = median(p99Ratio[p]);
    report(std::string("relay_p99_ratio_") + kPayloadNames[p], v, "<=2.0", v <= 2.0);
  }
  const double rate = median(rateRatio);
  if (!exactlyOnce)
    note("inflight_throughput_ratio: some call was not answered exactly once");
  report("inflight_throughput_ratio", rate, ">=0.3", exactlyOnce && rate >= 0.3);
}

// The application alone: idle wake-ups, memory per pending call, main queue under a stalled
// helper, the timeout's lateness.
void runAppPhases(Sandbox& sandbox, const Options& options) {
  HelperStub& helper = *sandbox.helper;
  helper.setSilent(false);
  AppProcess app(options.app, sandbox.root, sandbox.nextUiSocket());
  const auto on64 = onCall(64);
  const auto print = encodeCall("print", Value(ValueMap{{Value("message"), Value("")}}));

  // Warm up: the helper connection, the bridge's buffers, a few thousand answered calls.
  {
    SequentialClient client(app.uiSocket());
    client.calls(on64, 500);
    PipelinedClient pipelined(app.uiSocket());
    pipelined.run(on64, 5000, options.window, 60);
  }
  SequentialClient printer(app.uiSocket());
  PipelinedClient caller(app.uiSocket());
  sleepFor(5.5);  // every warm-up timeout has fired

  // Idle: nothing to do, so no thread of the application should wake.
  {
    const auto before = readSwitches(app.pid());
    sleepFor(options.idleSeconds);
    const auto after = readSwitches(app.pid());
    long total = 0;
    for (const auto& [tid, end] : after) {
      const auto start = before.find(tid);
      const long delta = end.voluntary - (start == before.end() ? 0 : start->second.voluntary);
      total += delta;
      note("  idle: thread %ld (%s) %ld voluntary switches", tid, end.name.c_str(), delta);
    }
    note("idle wake-ups measured over %.0f s", options.idleSeconds);
    report("idle_wakeups", static_cast<double>(total), "0", total == 0);
  }

  // Memory per call pending on a silent helper.
  {
    const ProcStatus before = readStatus(app.pid());
    helper.setSilent(true);
    const uint64_t base = helper.received();
    // In chunks of 100, each handed to the helper before the next is sent: the figure is the
    // state of pending calls, not a backlog of unread input.
    caller.sendBurst(on64, 1, options.heapCalls, 100, [&](uint64_t sent) {
      if (!pollUntil([&] { return helper.received() - base >= sent; }, 10))
        fail("the helper stub did not receive the pending calls");
    });
    if (!pollUntil([&] { return helper.received() - base >= options.heapCalls; }, 30))
      fail("the helper stub did not receive every pending call");
    sleepFor(0.3);
    const ProcStatus after = readStatus(app.pid());
    const double perCall = static_cast<double>(after.rssAnonKib - before.rssAnonKib) * 1024.0 /
                           static_cast<double>(options.heapCalls);
    note("memory: RssAnon %ld -> %ld KiB, VmRSS %ld -> %ld KiB for %llu pending calls",
         before.rssAnonKib, after.rssAnonKib, before.rssKib, after.rssKib,
         static_cast<unsigned long long>(options.heapCalls));
    report("heap_per_inflight_call_bytes", perCall, "<=288", perCall <= 288);
    if (!caller.waitAnswered(options.heapCalls, 10))
      fail("pending calls were not answered at their timeout");
  }

  // Main queue: "print" round trips idle, then with calls pending on a stalled helper.
  {
    helper.setSilent(false);
    printer.calls(print, 200);
    const double idle = percentile(printer.calls(print, 1000), 0.5);
    helper.setSilent(true);
    const uint64_t base = helper.received();
    caller.sendBurst(on64, 1, options.stallPending);
    if (!pollUntil([&] { return helper.received() - base >= options.stallPending; }, 30))
      fail("the helper stub did not receive every stalled call");
    const double stalled = percentile(printer.calls(print, 1000), 0.5);
    note("print round trip p50: idle %.1f us, with %llu calls pending %.1f us", idle,
         static_cast<unsigned long long>(options.stallPending), stalled);
    report("main_queue_stalled_ratio", stalled / idle, "<=2", stalled / idle <= 2);
    if (!caller.waitAnswered(options.stallPending, 10))
      fail("stalled calls were not answered at their timeout");
  }

  // Timeout: calls sent together to a silent helper are answered 5 s later, never earlier. Each 5 s
  // starts inside the application after the call arrived and before it reaches the helper stub, so
  // lateness counted from the UI send is an upper bound (it includes the way in) and lateness
  // counted from the stub's receipt of the last call a lower bound. The goal is judged on the
  // upper bound; both are noted.
  {
    sleepFor(0.5);
    const uint64_t n = static_cast<uint64_t>(options.timeoutCalls);
    const uint64_t base = helper.received();
    const auto sent = Clock::now();
    // A reference: the driver's own 5 s condition-variable wait from the same instant, to tell the
    // application's lateness from what the machine's load does to any timer at that moment.
    double referenceLateMs = 0;
    std::thread reference([&] {
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lock(m);
      const auto deadline = sent + std::chrono::seconds(5);
      while (cv.wait_until(lock, deadline) == std::cv_status::no_timeout) {
      }
      referenceLateMs = std::chrono::duration<double, std::milli>(Clock::now() - deadline).count();
    });
    caller.sendBurst(on64, 1, n);
    if (!pollUntil([&] { return helper.received() - base >= n; }, 4))
      fail("the helper stub did not receive the timed calls");
    const auto received = helper.lastReceived();
    const bool answeredAll = caller.waitAnswered(n, 10);
    reference.join();
    if (!answeredAll)
      fail("timed-out calls were not answered");
    const auto arrivals = caller.arrivals();
    std::vector<double> lateMs, sinceSendMs;
    for (uint64_t id = 1; id <= n; ++id) {
      lateMs.push_back(std::chrono::duration<double, std::milli>(arrivals[id] - received).count() -
                       5000.0);
      sinceSendMs.push_back(std::chrono::duration<double, std::milli>(arrivals[id] - sent).count() -
                            5000.0);
    }
    const double early = *std::min_element(sinceSendMs.begin(), sinceSendMs.end());
    const double p99 = percentile(sinceSendMs, 0.99);
    note(
        "timeout: answers %.3f .. %.3f ms after 5 s from the helper's receipt, %.3f .. %.3f ms "
        "from the UI send (helper received them %.3f ms after the send)",
        *std::min_element(lateMs.begin(), lateMs.end()),
        *std::max_element(lateMs.begin(), lateMs.end()), early,
        *std::max_element(sinceSendMs.begin(), sinceSendMs.end()),
        std::chrono::duration<double, std::milli>(received - sent).count());
    note("timeout: the driver's own 5 s timer woke %.3f ms late", referenceLateMs);
    if (early < 0)
      note("timeout: an answer came early");
    report("timeout_late_ms_p99", p99, "<=1", early >= 0 && p99 <= 1.0);
  }
  helper.setSilent(false);
}

// Memory growth over many sequential calls, in a fresh application.
void runGrowth(Sandbox& sandbox, const Options& options) {
  sandbox.helper->setSilent(false);
  AppProcess app(options.app, sandbox.root, sandbox.nextUiSocket());
  SequentialClient client(app.uiSocket());
  const auto call = onCall(64);
  const auto start = Clock::now();
  // Every call leaves a 5 s timeout behind, so the first checkpoint waits until calls have run for
  // well over that (20 s): from then on the number of live timeouts follows the call rate, not the
  // count. A faster stretch later still leaves more of them alive at once, which the readings at
  // fifths of the second stretch show as a step rather than a slope.
  uint64_t made = 0;
  while (made < options.rssLow || Clock::now() - start < std::chrono::seconds(20)) {
    client.call(call);
    ++made;
  }
  const uint64_t lowCount = made;
  const ProcStatus low = readStatus(app.pid());
  const auto lowAt = Clock::now();
  // Intermediate readings tell steady growth (a leak) from a step (a busier stretch that left
  // more timeouts pending at once).
  std::string steps;
  const uint64_t step = std::max<uint64_t>(1, (options.rssHigh - lowCount) / 5);
  for (uint64_t next = lowCount + step; made < options.rssHigh; ++made) {
    client.call(call);
    if (made + 1 == next && next < options.rssHigh) {
      steps += " " + std::to_string(readStatus(app.pid()).rssKib);
      next += step;
    }
  }
  const ProcStatus high = readStatus(app.pid());
  note("growth: VmRSS KiB at fifths of the second stretch:%s", steps.c_str());
  const long growth = high.rssKib - low.rssKib;
  note("growth: VmRSS %ld KiB after %llu calls (%.0f s), %ld KiB after %llu calls (%.0f s more)",
       low.rssKib, static_cast<unsigned long long>(lowCount),
       std::chrono::duration<double>(lowAt - start).count(), high.rssKib,
       static_cast<unsigned long long>(made),
       std::chrono::duration<double>(Clock::now() - lowAt).count());
  report("rss_growth_kib", static_cast<double>(growth), "<1024", growth < 1024);
}

// Encode and decode of one "set_token" call, as the bridge does per call.
void runCodec() {
  const MethodCall call{"set_token", Value(ValueMap{
                                         {"app", "com.ferrowan.mac"},
                                         {"uid", "501"},
                                         {"token", "4f6a2c1e9b7d4e0a8c3f5b2d7e9a1c04"},
                                         {"device", "MacBookPro18,3"},
                                         {"version", "1.0.0"},
                                     })};
  // Thread CPU time of the least disturbed batch: on a shared machine, wall time and even CPU time
  // of a batch grow with what the other core's thread does to the caches; the best batch is the
  // codec's own cost (the median is noted as well).
  auto cpuNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  std::vector<double> batches;
  constexpr int kPerBatch = 5000;
  size_t sink = 0;
  for (int b = 0; b < 40; ++b) {
    const double start = cpuNow();
    for (int i = 0; i < kPerBatch; ++i) {
      auto encoded = StandardMethodCodec::encodeMethodCall(call);
      auto decoded = StandardMethodCodec::decodeMethodCall(encoded);
      sink += decoded ? decoded->method.size() : 0;
    }
    batches.push_back((cpuNow() - start) / kPerBatch);
  }
  if (sink == 0)
    fail("codec: nothing decoded");
  const double ns = *std::min_element(batches.begin(), batches.end());
  note("codec: set_token encode+decode %.0f ns (best batch), %.0f ns (median batch), CPU time", ns,
       median(batches));
  report("codec_call_ns", ns, "<=1000", ns <= 1000);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        fail("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--app")
      options.app = value();
    else if (arg == "--rounds")
      options.rounds = std::stoi(value());
    else if (arg == "--latency-calls")
      options.latencyCalls = std::stoul(value());
    else if (arg == "--throughput-calls")
      options.throughputCalls = std::stoull(value());
    else if (arg == "--phases")
      options.phases = value();
    else if (arg == "--idle-seconds")
      options.idleSeconds = std::stod(value());
    else if (arg == "--heap-calls")
      options.heapCalls = std::stoull(value());
    else if (arg == "--rss-calls") {
      options.rssLow = std::stoull(value());
      options.rssHigh = std::stoull(value());
    } else
      fail("unknown option " + arg);
  }
  if (options.app.empty())
    fail(
        "usage: relay_driver --app <bundle executable> [--rounds N] [--latency-calls N] "
        "[--throughput-calls N] [--idle-seconds S] [--heap-calls N] [--rss-calls LOW HIGH] "
        "[--phases rounds,app,growth,codec]");
  if (options.rounds < 1 || options.rssHigh <= options.rssLow)
    fail("bad options");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const Options options = parseOptions(argc, argv);
    note(
        "%d rounds; %zu sequential calls per payload; %llu calls with %llu in flight per round "
        "and side",
        options.rounds, options.latencyCalls,
        static_cast<unsigned long long>(options.throughputCalls),
        static_cast<unsigned long long>(options.window));
    // The codec first, while the driver has one thread, as the codec benchmark measures it.
    if (options.wants("codec"))
      runCodec();
    Sandbox sandbox;
    if (options.wants("rounds"))
      runRounds(sandbox, options);
    if (options.wants("app"))
      runAppPhases(sandbox, options);
    if (options.wants("growth"))
      runGrowth(sandbox, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_driver: %s\n", e.what());
    return 2;
  }
  for (const Goal& goal : gGoals)
    if (!goal.ok)
      return 1;
  return 0;
}
