// The control client: its literal syntax, and the program itself against a bridge in this
// process (the test runs the main queue while the client waits for its reply).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/bridge/BridgeTestSupport.h"
#include "tests/bridge/ChildProcess.h"
#include "tools/ctl/Literal.h"

namespace {

using namespace bridge_test;
using flutter::MethodCall;
using flutter::MethodResult;
using flutter::ValueList;
using flutter::ValueMap;
using ::testing::HasSubstr;

// Each case is parsed, then formatted and parsed again, so formatValue's output must read back as
// the same value.
TEST(CtlLiteral, ParsesEveryKindOfValue) {
  const std::vector<std::pair<std::string, Value>> cases = {
      {"null", Value()},
      {"true", Value(true)},
      {" false ", Value(false)},
      {"0", Value(int64_t{0})},
      {"-42", Value(int64_t{-42})},
      {"9223372036854775807", Value(int64_t{9223372036854775807})},
      {"1.5", Value(1.5)},
      {"-2e3", Value(-2000.0)},
      {R"("")", Value("")},
      {R"("a \"q\" \\ \n \u00e9 \ud83d\ude00")", Value("a \"q\" \\ \n \xc3\xa9 \xf0\x9f\x98\x80")},
      {"[]", Value(ValueList{})},
      {R"([1, "two", [null]])",
       Value(ValueList{Value(int64_t{1}), Value("two"), Value(ValueList{Value()})})},
      {"{}", Value(ValueMap{})},
      {R"({"k": 1, 2: "v"})",
       Value(ValueMap{{Value("k"), Value(int64_t{1})}, {Value(int64_t{2}), Value("v")}})},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = ctl::parseLiteral(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
    // What is printed reads back as the same value.
    auto again = ctl::parseLiteral(ctl::formatValue(*parsed));
    ASSERT_TRUE(again.has_value()) << ctl::formatValue(*parsed);
    EXPECT_EQ(*again, expected) << text;
  }
}

// The rejected texts include unknown words, cut-off numbers, an unknown escape, a lone surrogate,
// missing separators, trailing input, one past the largest int64, and 1e999, which is beyond the
// double range.
TEST(CtlLiteral, RejectsWhatIsNotALiteral) {
  for (const char* text :
       {"", "bare", "nul", "truex", "1.", "-", "1e", "01x", "\"open", "\"\\x\"", "\"\\ud800\"",
        "[1,", "[1 2]", "{\"k\" 1}", "{1}", "1 2", "9223372036854775808", "1e999"}) {
    EXPECT_FALSE(ctl::parseLiteral(text).has_value()) << text;
  }
  // A balanced text nested 100 levels deep is still rejected.
  EXPECT_FALSE(ctl::parseLiteral(std::string(100, '[') + std::string(100, ']')).has_value());
}

// Typed arrays get a prefix, and doubles keep ".0" so that 2.0 does not read back as the integer
// 2. formatPlain prints a string bare but a list in literal form.
TEST(CtlLiteral, FormatsTypedArraysAndFloatsRecognisably) {
  EXPECT_EQ(ctl::formatValue(Value(std::vector<uint8_t>{0x0a, 0xff})), "bytes[0a ff]");
  EXPECT_EQ(ctl::formatValue(Value(std::vector<int32_t>{1, -2})), "int32[1, -2]");
  EXPECT_EQ(ctl::formatValue(Value(2.0)), "2.0");
  EXPECT_EQ(ctl::formatPlain(Value("plain text")), "plain text");
  EXPECT_EQ(ctl::formatPlain(Value(ValueList{Value("x")})), R"(["x"])");
}

// "=" gives a string and ":=" parses a literal. A word splits at its first '=', so eq=a=b gives
// "a=b". Keys keep the order of the words, and no words at all give null arguments, not an empty
// map.
TEST(CtlArguments, WordsBecomeAnArgumentMapInTheirOrder) {
  auto arguments = ctl::argumentsFromWords(
      {"text=hello world", "empty=", "none:=null", "number:=42", "list:=[true]", "eq=a=b"},
      ctl::WordSyntax::kCommandLine);
  ASSERT_TRUE(arguments.has_value()) << arguments.error();
  EXPECT_EQ(*arguments, Value(ValueMap{{Value("text"), Value("hello world")},
                                       {Value("empty"), Value("")},
                                       {Value("none"), Value()},
                                       {Value("number"), Value(int64_t{42})},
                                       {Value("list"), Value(ValueList{Value(true)})},
                                       {Value("eq"), Value("a=b")}}));
  auto none = ctl::argumentsFromWords({}, ctl::WordSyntax::kCommandLine);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->isNull());
}

// The same word gives two words without quotes in interactive mode, but on the command line the
// quotes stay part of the string.
TEST(CtlArguments, QuotedValuesAreStringsOnlyInInteractiveLines) {
  auto interactive = ctl::argumentsFromWords({R"(m="two words")"}, ctl::WordSyntax::kInteractive);
  ASSERT_TRUE(interactive.has_value());
  EXPECT_EQ(*interactive, Value(ValueMap{{Value("m"), Value("two words")}}));
  auto commandLine = ctl::argumentsFromWords({R"(m="x")"}, ctl::WordSyntax::kCommandLine);
  ASSERT_TRUE(commandLine.has_value());
  EXPECT_EQ(*commandLine, Value(ValueMap{{Value("m"), Value(R"("x")")}}));
}

// Rejected: a word with no '=', a repeated key, an invalid literal, and an unterminated one.
TEST(CtlArguments, RejectsUnusableWords) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"novalue"}, {"a=1", "a=2"}, {"a:=nope"}, {"a:=[1"}}) {
    EXPECT_FALSE(ctl::argumentsFromWords(words, ctl::WordSyntax::kCommandLine).has_value())
        << words.front();
  }
}

// Blanks split words only outside quotes and brackets; an unclosed quote or bracket makes the
// whole line invalid.
TEST(CtlLine, SplitsAtBlanksOutsideStringsAndBrackets) {
  auto words = ctl::splitLine(R"(  set m="a b"  l:=[1, 2] d:={"k": "x y"} )");
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words,
            (std::vector<std::string>{"set", R"(m="a b")", "l:=[1, 2]", R"(d:={"k": "x y"})"}));
  EXPECT_FALSE(ctl::splitLine(R"(m="open)").has_value());
  EXPECT_FALSE(ctl::splitLine("l:=[1, 2").has_value());
}

// --- the program ---

class CtlProgramTest : public ::testing::Test {
 protected:
  // queue_ is built on clock_ and scope_ on queue_, following declaration order; dir_ comes first,
  // so its path is ready for SetUp.
  CtlProgramTest() : queue_(clock_), scope_(queue_) {}

  // The bridge runs in this process on queue_, so it only reads calls and writes replies while the
  // test runs that queue.
  void SetUp() override {
    const char* build = std::getenv("FERROWAN_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "FERROWAN_BUILD_DIR is not set";
    program_ = std::string(build) + "/ferrowanctl";
    auto server = startBridge(dir_.path() + "/ui.sock", table_, queue_);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    add("com.ferrowan.app/vpn",
        [](const MethodCall& call, MethodResult result) { result.success(call.arguments); });
    // A "hold" call parks its result. Any other call first answers every parked result with
    // "late", then replies: a bare success for "nothing", otherwise the arguments echoed back.
    add("echo", [this](const MethodCall& call, MethodResult result) {
      if (call.method == "hold") {
        held_.push_back(std::move(result));
        return;
      }
      for (MethodResult& late : held_)
        late.success(Value("late"));
      held_.clear();
      if (call.method == "nothing") {
        result.success();
      } else {
        result.success(call.arguments);
      }
    });
    add("fails", [](const MethodCall&, MethodResult result) {
      result.error("bad", "went wrong", Value(int64_t{7}));
    });
    add("absent", [](const MethodCall&, MethodResult result) { result.notImplemented(); });
    // This channel never answers; its result waits in held_ and only gets "late" if an echo call
    // comes later.
    add("silent",
        [this](const MethodCall&, MethodResult result) { held_.push_back(std::move(result)); });
  }

  // Channels are kept in channels_ so each handler stays registered in table_ for the fixture's
  // whole life.
  void add(const std::string& name, std::function<void(const MethodCall&, MethodResult)> handler) {
    channels_.push_back(std::make_unique<flutter::MethodChannel>(table_, name));
    channels_.back()->setMethodCallHandler(std::move(handler));
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };

  // Passing the queue as the pump lets the in-process bridge serve the child while the test waits
  // for it to exit; without it no reply could be sent and the client would time out.
  Run run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), {program_, "--socket", dir_.path() + "/ui.sock"});
    ChildProcess child({args, {}, input});
    auto status = child.exitCode(kDeadline, [this] { queue_.runDueTasks(); });
    EXPECT_TRUE(status.has_value()) << "ferrowanctl did not finish";
    return Run{status.value_or(-1), child.output(), child.errors()};
  }

  TempDir dir_;
  ManualDispatchClock clock_;
  DispatchQueue queue_;
  ScopedMainQueue scope_;
  flutter::ChannelTable table_;
  std::vector<std::unique_ptr<flutter::MethodChannel>> channels_;
  std::vector<MethodResult> held_;
  // Declared after table_, queue_ and held_, so the server is destroyed before everything it uses.
  std::unique_ptr<platform::bridge::UIBridgeServer> server_;
  std::string program_;
};

TEST_F(CtlProgramTest, PrintsEachKindOfReplyWithItsExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Exit status 0 means success, 1 an error reply and 2 not implemented. A channel with no handler
  // ("nobody") also gives 2.
  const std::vector<Case> cases = {
      {{"anything"}, 0, "success\n"},  // the control channel by default, null arguments
      {{"--channel", "echo", "nothing"}, 0, "success\n"},
      {{"--channel", "echo", "m", "message=hello"}, 0, "success: {\"message\": \"hello\"}\n"},
      {{"--channel", "echo", "m", "s=", "n:=null", "i:=42", "f:=1.5", "l:=[1,\"a\"]"},
       0,
       "success: {\"s\": \"\", \"n\": null, \"i\": 42, \"f\": 1.5, \"l\": [1, \"a\"]}\n"},
      {{"--channel", "echo", "m", "--args-raw", "\"bare\""}, 0, "success: bare\n"},
      {{"--channel", "fails", "m"}, 1, "error: code=bad message=went wrong details=7\n"},
      {{"--channel", "absent", "m"}, 2, "not implemented\n"},
      {{"--channel", "nobody", "m"}, 2, "not implemented\n"},
  };
  for (const Case& c : cases) {
    Run result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back() << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << c.args.back();
  }
}

// Usage mistakes, an unreachable socket and a missing reply all exit with status 3.
TEST_F(CtlProgramTest, UsageTransportAndTimeoutFailuresExitWithThree) {
  // The usage cases: no method, a word without '=', words together with --args-raw, a non-numeric
  // timeout, an unknown option, and -i followed by a method word.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"m", "novalue"},
      {"m", "a=1", "--args-raw", "1"},
      {"--timeout", "soon", "m"},
      {"--bogus", "m"},
      {"-i", "m"},
  };
  for (const auto& args : usage) {
    Run result = run(args);
    EXPECT_EQ(result.status, 3) << (args.empty() ? "" : args.back());
    EXPECT_THAT(result.err, HasSubstr("usage:"));
  }

  // Nothing listens at none.sock, so no pump is needed; the client fails to connect.
  ChildProcess missing({{program_, "--socket", dir_.path() + "/none.sock", "m"}, {}, {}});
  EXPECT_EQ(missing.exitCode(kDeadline), 3);
  EXPECT_THAT(missing.errors(), HasSubstr("cannot reach the application"));

  Run silent = run({"--channel", "silent", "--timeout", "0.2", "m"});
  EXPECT_EQ(silent.status, 3);
  EXPECT_THAT(silent.err, HasSubstr("no reply to \"m\""));
  // The silent channel kept the one result it was given, after the client had already stopped
  // waiting.
  EXPECT_EQ(held_.size(), 1u);
}

// The blank line sends nothing, "m broken" is reported on standard error without ending the
// session, and "quit" stops before the last line is sent. The exit status is still 0.
TEST_F(CtlProgramTest, InteractiveModeAnswersLineByLineUntilQuit) {
  Run result = run({"--channel", "echo", "-i"},
                   "m a=1\n"
                   "\n"
                   "m text=\"two words\" l:=[1, 2]\n"
                   "m broken\n"
                   "nothing\n"
                   "quit\n"
                   "m never=sent\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "success: {\"a\": \"1\"}\n"
            "success: {\"text\": \"two words\", \"l\": [1, 2]}\n"
            "success\n");
  EXPECT_THAT(result.err, HasSubstr("\"broken\" is not key=value"));
}

TEST_F(CtlProgramTest, ALateReplyToACallThatTimedOutIsSkipped) {
  // "hold" is answered only when the next call arrives, after the client gave up on it.
  Run result = run({"--channel", "echo", "--timeout", "0.3", "-i"}, "hold\nm a=1\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "success: {\"a\": \"1\"}\n");
  EXPECT_THAT(result.err, HasSubstr("no reply to \"hold\""));
}

}  // namespace
