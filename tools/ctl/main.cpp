// ferrowanctl: calls a channel of the running application over its UI socket, the way the UI
// layer does, and prints the reply.
//
//   ferrowanctl [--socket PATH] [--channel NAME] [--timeout SEC] METHOD [key=value ...]
//   ferrowanctl [options] METHOD --args-raw LITERAL
//   ferrowanctl [options] -i
//
// Exit status: 0 success, 1 error record, 2 not implemented, 3 usage, transport error or timeout.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge/UIBridge.h"
#include "platform/codec/StandardCodec.h"
#include "platform/io/Frame.h"
#include "platform/io/Socket.h"
#include "tools/ctl/Literal.h"

namespace {

using flutter::Value;

// Exit statuses that main returns and Client::call reports for one call. In interactive mode each
// call's status is dropped, and only a broken connection changes the session's result.
constexpr int kSuccess = 0;
constexpr int kErrorRecord = 1;
constexpr int kNotImplemented = 2;
constexpr int kFailure = 3;

constexpr char kUsage[] =
    "usage: ferrowanctl [--socket PATH] [--channel NAME] [--timeout SEC] METHOD [ARG ...]\n"
    "       ferrowanctl [options] METHOD --args-raw LITERAL\n"
    "       ferrowanctl [options] -i\n"
    "ARG: key=text, key= (empty text), key:=null, key:=LITERAL (true, 42, 1.5, \"text\",\n"
    "     [list], {map}). No ARG sends null arguments. --args-raw sends LITERAL as the\n"
    "     whole arguments. -i reads \"METHOD ARG ...\" lines from standard input.\n"
    "Defaults: channel com.ferrowan.app/vpn, socket $FERROWAN_UI_SOCKET, else\n"
    "$XDG_RUNTIME_DIR/ferrowan/ui.sock, else /tmp/ferrowan-<uid>/ui.sock; timeout 30 s\n"
    "(0 waits forever).\n"
    "Exit status: 0 success, 1 error record, 2 not implemented, 3 usage, transport or timeout.\n";

// socketPath starts from platform::bridge::defaultSocketPath() in main and --socket replaces it.
// words holds METHOD first and then its ARGs, so words.front() is the method once main has checked
// that words is not empty.
struct Options {
  std::string socketPath;
  std::string channel = "com.ferrowan.app/vpn";
  double timeoutSeconds = 30;
  bool interactive = false;
  std::optional<std::string> argsRaw;
  std::vector<std::string> words;  // METHOD and its ARGs
};

// Prints the message and then the whole usage text. It returns kFailure so main can return its
// result directly.
int usageError(const std::string& message) {
  std::fprintf(stderr, "ferrowanctl: %s\n%s", message.c_str(), kUsage);
  return kFailure;
}

// One connection to the UI socket. Calls carry increasing ids; replies are matched by id, and a
// reply to an earlier call that timed out is skipped.
class Client {
 public:
  // The client owns the connected descriptor. reader_ is a member rather than a local of call, so
  // bytes fed during one call stay in the reader for the next call.
  explicit Client(platform::io::UniqueFd fd) : fd_(std::move(fd)) {}

  // Sends one call and prints its reply. Returns the exit status for it; `broken` is set when the
  // connection can no longer be used.
  int call(const std::string& channel, const std::string& method, Value arguments,
           double timeoutSeconds, bool& broken) {
    // Ids start at 1 and grow by one on every call, even one that failed. handleFrame skips
    // replies with another id, so a late reply to a timed-out call is dropped instead of being
    // taken as this call's answer.
    const int64_t id = nextId_++;
    const std::vector<uint8_t> message =
        flutter::StandardMethodCodec::encodeMethodCall({method, std::move(arguments)});
    // The request is the four-item list [0, id, channel, encoded method call]. handleFrame expects
    // replies shaped as [1, id, body].
    flutter::ValueList request;
    request.emplace_back(int64_t{0});
    request.emplace_back(id);
    request.emplace_back(channel);
    request.emplace_back(message);
    if (!platform::io::writeAll(fd_.get(), platform::io::encodeFrame(Value(std::move(request))))) {
      broken = true;
      return fail("the connection to the application is closed");
    }
    using Clock = std::chrono::steady_clock;
    // The deadline is counted from after the send. With timeoutSeconds 0 it is never consulted,
    // because waitMs stays -1 and poll waits without limit. For example, --timeout 1.5 gives a
    // deadline 1500 ms after the write.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
      std::vector<uint8_t> payload;
      // Frames already buffered are drained before polling. A reply that arrived in the same read
      // as an earlier frame is therefore handled without waiting on the socket.
      switch (reader_.next(payload)) {
        case platform::io::FrameReader::Status::kOversized:
          broken = true;
          return fail("the application sent a frame over 16 MiB");
        case platform::io::FrameReader::Status::kFrame: {
          std::optional<int> status = handleFrame(payload, id, broken);
          if (status)
            return *status;
          continue;
        }
        case platform::io::FrameReader::Status::kNeedMore:
          break;
      }
      // The remaining time is truncated to whole milliseconds. A remainder of 0.4 ms counts as 0
      // and reports the timeout. It is clamped to 2^30 so it fits poll's int argument.
      int waitMs = -1;
      if (timeoutSeconds > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          return fail("no reply to \"" + method + "\" within " + formatSeconds(timeoutSeconds));
        }
        waitMs = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      pollfd readable{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&readable, 1, waitMs);
      if (ready < 0 && errno != EINTR) {
        broken = true;
        return fail("poll failed");
      }
      // A poll that timed out or was interrupted by a signal loops back. The loop first drains the
      // reader again and then re-checks the deadline.
      if (ready <= 0)
        continue;
      // One read may hold several frames or only part of one. Each is fed to the reader and
      // extracted at the top of the loop.
      uint8_t buffer[64 * 1024];
      const ssize_t n = ::read(fd_.get(), buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
        continue;
      // n == 0 is end of stream. Any read error other than EINTR is treated the same way.
      if (n <= 0) {
        broken = true;
        return fail("the application closed the connection");
      }
      reader_.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
  }

 private:
  // Prints to stderr and returns kFailure. It does not set broken; each caller decides whether the
  // connection is still usable.
  static int fail(const std::string& message) {
    std::fprintf(stderr, "ferrowanctl: %s\n", message.c_str());
    return kFailure;
  }

  // %g keeps the text short: 30 prints as "30 s" and 1.5 as "1.5 s".
  static std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", seconds);
    return text;
  }

  // The exit status when `payload` is the reply to `id`; nullopt for a reply to another call.
  std::optional<int> handleFrame(const std::vector<uint8_t>& payload, int64_t id, bool& broken) {
    // Any frame that does not decode to a three-item list with an integer kind of 1 and an integer
    // id breaks the connection. Replies after it could no longer be matched to calls.
    auto decoded = flutter::StandardMessageCodec::decode(payload);
    const flutter::ValueList* reply = decoded ? decoded->getIf<flutter::ValueList>() : nullptr;
    const int64_t* kind = reply && reply->size() == 3 ? (*reply)[0].getIf<int64_t>() : nullptr;
    const int64_t* replyId = kind ? (*reply)[1].getIf<int64_t>() : nullptr;
    if (kind == nullptr || *kind != 1 || replyId == nullptr) {
      broken = true;
      return fail("the application sent a frame that is not [1, id, reply]");
    }
    if (*replyId != id)
      return std::nullopt;
    // A null body means the application has no handler for the method. A body that is not bytes
    // takes the same failure path as an undecodable envelope, and that path leaves the connection
    // usable.
    const Value& body = (*reply)[2];
    if (body.isNull()) {
      std::printf("not implemented\n");
      return kNotImplemented;
    }
    const auto* bytes = body.getIf<std::vector<uint8_t>>();
    auto envelope = bytes ? flutter::StandardMethodCodec::decodeEnvelope(*bytes)
                          : platform::unexpected(flutter::DecodeError::kWrongFieldType);
    if (!envelope)
      return fail("the reply is not a success or error envelope");
    // A null result prints the bare word "success". Any other result goes through formatPlain, so
    // a string result prints without quotes.
    if (const auto* success = std::get_if<flutter::SuccessEnvelope>(&*envelope)) {
      if (success->result.isNull()) {
        std::printf("success\n");
      } else {
        std::printf("success: %s\n", ctl::formatPlain(success->result).c_str());
      }
      return kSuccess;
    }
    // The envelope is either success or error, and success has already returned, so std::get
    // cannot throw here. A null message prints as "null".
    const auto& error = std::get<flutter::ErrorEnvelope>(*envelope);
    std::printf("error: code=%s message=%s details=%s\n", error.code.c_str(),
                error.message ? error.message->c_str() : "null",
                ctl::formatPlain(error.details).c_str());
    return kErrorRecord;
  }

  platform::io::UniqueFd fd_;
  platform::io::FrameReader reader_;
  int64_t nextId_ = 1;
};

// The arguments for METHOD's words: --args-raw LITERAL, or key=value words.
platform::Expected<Value, std::string> argumentsFor(const std::vector<std::string>& args,
                                                    const std::optional<std::string>& argsRaw,
                                                    ctl::WordSyntax syntax) {
  // --args-raw supplies the whole arguments value, so mixing it with key=value words is rejected.
  // Parse errors are prefixed with the option name. For example, "--args-raw {\"a\": 1}" sends a
  // map.
  if (argsRaw) {
    if (!args.empty()) {
      return platform::unexpected(std::string("--args-raw cannot be combined with key=value"));
    }
    auto literal = ctl::parseLiteral(*argsRaw);
    if (!literal)
      return platform::unexpected("--args-raw: " + literal.error());
    return std::move(*literal);
  }
  return ctl::argumentsFromWords(args, syntax);
}

int interactive(Client& client, const Options& options) {
  // The prompt is shown only when stdin is a terminal, so piped input produces only the replies on
  // stdout.
  const bool prompt = ::isatty(STDIN_FILENO) != 0;
  std::string line;
  for (;;) {
    if (prompt) {
      std::printf("ferrowanctl> ");
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, line))
      break;
    auto words = ctl::splitLine(line);
    // A line that fails to split, a blank line or a line starting with '#' is reported or skipped
    // without ending the session. Only quit, exit or end of input end it, and they return
    // kSuccess.
    if (!words) {
      std::fprintf(stderr, "ferrowanctl: %s\n", words.error().c_str());
      continue;
    }
    if (words->empty() || words->front().starts_with("#"))
      continue;
    if (words->front() == "quit" || words->front() == "exit")
      break;
    const std::string method = words->front();
    std::vector<std::string> args(words->begin() + 1, words->end());
    std::optional<std::string> argsRaw;
    // --args-raw is recognized only as the first word after METHOD, followed by exactly one
    // literal. splitLine keeps "[1, 2]" together as one word, so "m --args-raw [1, 2]" works.
    if (!args.empty() && args.front() == "--args-raw") {
      if (args.size() != 2) {
        std::fprintf(stderr, "ferrowanctl: --args-raw takes one literal\n");
        continue;
      }
      argsRaw = args[1];
      args.clear();
    }
    auto arguments = argumentsFor(args, argsRaw, ctl::WordSyntax::kInteractive);
    if (!arguments) {
      std::fprintf(stderr, "ferrowanctl: %s\n", arguments.error().c_str());
      continue;
    }
    // The call's own status is ignored here. Only a broken connection ends the session with
    // kFailure. The flush makes each reply appear before the next prompt even when stdout is a
    // pipe.
    bool broken = false;
    client.call(options.channel, method, std::move(*arguments), options.timeoutSeconds, broken);
    std::fflush(stdout);
    if (broken)
      return kFailure;
  }
  return kSuccess;
}

}  // namespace

// All options are parsed and non-interactive arguments are built before connecting. Usage errors
// therefore never touch the socket.
int main(int argc, char* argv[]) {
  Options options;
  options.socketPath = platform::bridge::defaultSocketPath();
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argv entry as the option's value by advancing i. It returns nullopt when the
    // option is the last word.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc)
        return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "-h" || arg == "--help") {
      std::printf("%s", kUsage);
      return kSuccess;
    } else if (arg == "-i" || arg == "--interactive") {
      options.interactive = true;
    } else if (arg == "--socket" || arg == "--channel" || arg == "--timeout" ||
               arg == "--args-raw") {
      auto given = value();
      if (!given)
        return usageError(arg + " needs a value");
      if (arg == "--socket") {
        options.socketPath = *given;
      } else if (arg == "--channel") {
        options.channel = *given;
      } else if (arg == "--args-raw") {
        options.argsRaw = *given;
      } else {
        // strtod must consume the whole text, so "2s" is rejected. !(x >= 0) rejects negative
        // numbers and also NaN, which fails every comparison.
        char* end = nullptr;
        options.timeoutSeconds = std::strtod(given->c_str(), &end);
        if (end == given->c_str() || *end != '\0' || !(options.timeoutSeconds >= 0)) {
          return usageError("--timeout needs a number of seconds (0 waits forever)");
        }
      }
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.starts_with("--") || (arg.starts_with("-") && options.words.empty())) {
      return usageError("unknown option " + arg);
    } else {
      options.words.push_back(arg);
    }
  }
  for (; i < argc; ++i)
    options.words.emplace_back(argv[i]);

  if (options.interactive && (!options.words.empty() || options.argsRaw)) {
    return usageError("-i takes its calls from standard input");
  }
  if (!options.interactive && options.words.empty())
    return usageError("METHOD is missing");

  // Arguments are built only in non-interactive mode. The dereference at the final call happens
  // only on that path.
  std::optional<Value> arguments;
  if (!options.interactive) {
    const std::vector<std::string> args(options.words.begin() + 1, options.words.end());
    auto built = argumentsFor(args, options.argsRaw, ctl::WordSyntax::kCommandLine);
    if (!built)
      return usageError(built.error());
    arguments = std::move(*built);
  }

  auto fd = platform::io::connectUnix(options.socketPath);
  if (!fd) {
    std::fprintf(stderr, "ferrowanctl: cannot reach the application: %s\n", fd.error().c_str());
    return kFailure;
  }
  Client client(std::move(*fd));
  if (options.interactive)
    return interactive(client, options);
  // The single call's status becomes the exit status. broken needs no action because the process
  // ends here.
  bool broken = false;
  return client.call(options.channel, options.words.front(), std::move(*arguments),
                     options.timeoutSeconds, broken);
}
