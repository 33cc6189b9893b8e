// The launchd stand-in: jobs found by their Mach services, socket activation of a real program
// through an XPC connection, and the launch throttle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/foundation/NSBundle.h"
#include "platform/launchd/Launchd.h"
#include "tests/xpc/XPCTestSupport.h"

namespace {

using namespace xpctest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace launchd = platform::launchd;

// Unlike the security fixture, this does not create parent folders, so the folder must already
// exist.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// A missing file reads as an empty string, which startsInLog treats as no starts.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Arguments and the label are pasted in without XML escaping; services must already be a fragment
// of key and boolean pairs.
std::string jobPlist(const std::string& label, const std::vector<std::string>& program,
                     const std::string& services) {
  std::string arguments;
  for (const std::string& argument : program)
    arguments += "<string>" + argument + "</string>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>Label</key><string>" +
         label +
         "</string>"
         "<key>ProgramArguments</key><array>" +
         arguments +
         "</array>"
         "<key>MachServices</key><dict>" +
         services + "</dict></dict></plist>\n";
}

// Installs a job running the test server for `service`, labelled like the service.
void installServerJob(const std::string& service) {
  // The job's label equals the service name, its only argument is the test server and it
  // advertises just that service.
  writeFile(systemPath("/Library/LaunchDaemons/" + service + ".plist"),
            jobPlist(service, {FRW_XPC_TEST_SERVER}, "<key>" + service + "</key><true/>"));
}

// One start line: the process id, the whole line and the CLOCK_MONOTONIC time written with it.
struct Start {
  long pid;
  std::string line;
  long long monotonicNs;
};

// The test server's start lines in the job's log.
std::vector<Start> startsInLog(const std::string& label) {
  std::vector<Start> starts;
  // Each job logs to /var/log/<label>.log under the system path.
  std::istringstream log(readFile(systemPath("/var/log/" + label + ".log")));
  for (std::string line; std::getline(log, line);) {
    // Other lines, such as request lines, are skipped.
    if (!line.starts_with("start "))
      continue;
    // Numbers are read after "pid=" and " t="; a line "start pid=42 t=900" gives pid 42 and
    // monotonicNs 900.
    Start start{std::atol(line.c_str() + line.find("pid=") + 4), line,
                std::atoll(line.c_str() + line.find(" t=") + 3)};
    starts.push_back(start);
  }
  return starts;
}

// CLOCK_MONOTONIC, as the test server writes it.
long long monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds scaled to nanoseconds plus the nanosecond part: 2 s and 5 ns give 2000000005.
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The test server answers the tunnel request with its process id, which the launch test parses out
// of the recorded text.
XPCReplyHandler recordTunnel(Events& events) {
  return [&events](std::vector<XPCReplyValue> values) { events.add("tunnel " + describe(values)); };
}

TEST(Launchd, AJobIsFoundByItsMachServiceOnlyWhenItsFileIsSound) {
  // Files are named a- to e- so that name order decides which of two jobs claiming one service
  // wins.
  const std::string dir = systemPath("/Library/LaunchDaemons/");
  // svc.off is set false, so the job does not offer it.
  writeFile(dir + "a-good.plist", jobPlist("good", {"/bin/true", "-x"},
                                           "<key>svc.good</key><true/><key>svc.off</key><false/>"));
  // A label that would leave its folder makes the whole file unsound.
  writeFile(dir + "b-label.plist",
            jobPlist("../escape", {"/bin/true"}, "<key>svc.label</key><true/>"));
  // A ProgramArguments entry that is an integer, not a string.
  writeFile(dir + "c-args.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>args"
            "</string><key>ProgramArguments</key><array><integer>1</integer></array>"
            "<key>MachServices</key><dict><key>svc.args</key><true/></dict></dict></plist>");
  writeFile(dir + "d-broken.plist", "not a property list");
  // Shadows svc.good but sorts after a-good, so it must lose.
  writeFile(dir + "e-shadow.plist",
            jobPlist("shadow", {"/bin/false"}, "<key>svc.good</key><true/>"));

  ::testing::internal::CaptureStderr();
  // Stderr is captured because each unsound file is reported there while the folder is scanned.
  const auto good = launchd::jobForService("svc.good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->label, "good");  // the first file in name order wins
  EXPECT_EQ(good->programArguments, (std::vector<std::string>{"/bin/true", "-x"}));
  EXPECT_EQ(good->plistPath, dir + "a-good.plist");
  // A service name with a path component must not match either.
  for (const char* missing : {"svc.off", "svc.label", "svc.args", "svc.none", "../svc.good"}) {
    EXPECT_FALSE(launchd::jobForService(missing)) << missing;
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("b-label.plist"));
  EXPECT_THAT(errors, HasSubstr("c-args.plist"));
  EXPECT_THAT(errors, HasSubstr("d-broken.plist"));

  // The job files are removed so later tests sharing the system path do not find them.
  for (const char* file : {"a-good", "b-label", "c-args", "d-broken", "e-shadow"}) {
    ::unlink((dir + file + ".plist").c_str());
  }
}

TEST(Launchd, ActivationLeavesALiveListenerAloneAndReportsAMissingJob) {
  installServerJob("svc.live");
  {
    // A listener in this process already holds the name, so activation must not launch the job; it
    // is closed when the block ends.
    ServiceListener listener("svc.live");
    EXPECT_EQ(launchd::activate("svc.live").status, launchd::ActivationStatus::kAlreadyListening);
  }
  EXPECT_EQ(launchd::activate("svc.unknown").status, launchd::ActivationStatus::kNoJob);
  // No start line means nothing was launched by either call.
  EXPECT_TRUE(startsInLog("svc.live").empty());
}

TEST(Launchd, ALookupLaunchesTheJobWithItsSocketAndTheNextMessageAfterItExitsLaunchesAgain) {
  const std::string service = "svc.activated";
  installServerJob(service);
  // Launches of one job are spaced at least 400 ms apart.
  launchd::setThrottleInterval(std::chrono::milliseconds(400));
  // Counts taken before connecting are compared at the end to show launching leaks nothing.
  const size_t descriptors = openDescriptorCount();
  const size_t threads = threadCount();
  Events events;
  Client client = connectClient(service, events);

  const long long beforeFirstLaunch = monotonicNow();
  // No listener exists, so sending this message makes the lookup launch the job.
  client.proxy->invoke("getTunnelVersion:completion:", {"x"}, recordTunnel(events));
  auto seen = events.waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  // Skips the "tunnel " prefix to read the process id the server sent back.
  const long first = std::atol(seen[0].c_str() + std::string("tunnel ").size());
  ASSERT_GT(first, 0);
  // Started detached: not our child, so it can never become our zombie.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(first), nullptr, WNOHANG), -1);
  // ECHILD from waitpid means the process is not a child of this one.
  EXPECT_EQ(errno, ECHILD);

  // exitHelper has no completion; the server exits and the connection reports an interruption.
  client.proxy->invoke("exitHelper", {}, nullptr);
  EXPECT_THAT(events.waitFor(2), ElementsAre(seen[0], "interrupted"));

  // Within the throttle interval of the first start: invoke returns at once and the launch
  // waits on the delivery thread.
  client.proxy->invoke("getTunnelVersion:completion:", {"x"}, recordTunnel(events));
  // The third event is the reply from the relaunched server.
  seen = events.waitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  const long second = std::atol(seen[2].c_str() + std::string("tunnel ").size());
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  const std::vector<Start> starts = startsInLog(service);
  ASSERT_EQ(starts.size(), 2u);
  for (const Start& start : starts) {
    // Every start reports an inherited listening socket, a new session it leads and stdin from the
    // null device.
    EXPECT_THAT(start.line, HasSubstr("listen_fds=ok session=leader stdin=null"));
  }
  EXPECT_EQ(starts[0].pid, first);
  EXPECT_EQ(starts[1].pid, second);
  // The first launch came after `beforeFirstLaunch`, the second at least 400 ms after that.
  EXPECT_GE(starts[1].monotonicNs - beforeFirstLaunch, 400'000'000LL);
  // The log shows the exitHelper request reached the server.
  EXPECT_THAT(readFile(systemPath("/var/log/" + service + ".log")),
              HasSubstr("request exitHelper"));

  client.proxy->invoke("exitHelper", {}, nullptr);
  EXPECT_THAT(events.waitFor(4), ElementsAre(seen[0], "interrupted", seen[2], "interrupted"));
  // Replacing the client closes the connection before the counts are compared.
  client = Client();
  EXPECT_EQ(openDescriptorCount(), descriptors);  // launching leaves nothing open behind
  EXPECT_EQ(threadCount(), threads);
}

TEST(Launchd, AJobWhoseProgramCannotStartInvalidatesTheConnection) {
  const std::string service = "svc.missing-program";
  // The job is sound but its program does not exist.
  writeFile(systemPath("/Library/LaunchDaemons/" + service + ".plist"),
            jobPlist(service, {"/nonexistent/frw-helper"}, "<key>" + service + "</key><true/>"));
  Events events;
  Client client = connectClient(service, events);
  ::testing::internal::CaptureStderr();
  client.proxy->invoke("getTunnelVersion:completion:", {"x"}, recordTunnel(events));
  // A launch that cannot start gives error 4099 to the proxy and invalidates rather than
  // interrupts.
  EXPECT_THAT(events.waitFor(2), ElementsAre("proxy error 4099", "invalidated"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("cannot start /nonexistent/frw-helper"));
}

}  // namespace
