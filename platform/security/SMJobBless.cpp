/*
 * Installs a helper tool carried in the application bundle into the system folders.
 * blessFromBundle checks the domain, the label, the authorization right, the carried tool and its
 * job file before anything is written. It then rewrites the job so that its program arguments name
 * the installed copy, creates the destination folders, and replaces each file through a temporary
 * file and a rename. Every failure returns false and, when the caller passed outError, fills it
 * with an error in the launchd error domain. The tool is written before its job file.
 */
#include "platform/security/SMJobBless.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/NSBundle.h"
#include "platform/security/SMJobBlessInternal.h"

// Domains are told apart by address, not by name.
struct SMDomain {
  const char* name;
};

namespace {
constexpr SMDomain systemLaunchdDomain{"system"};
}  // namespace
const SMDomain* const kSMDomainSystemLaunchd = &systemLaunchdDomain;

namespace platform::security {
namespace {

constexpr mode_t kInstalledToolMode = 0544;  // r-xr--r--, as installed helper tools are
constexpr mode_t kInstalledJobMode = 0644;
constexpr mode_t kFolderMode = 0755;

// Fills outError when the caller gave one and returns false, so that callers can write `return
// fail(...)`.
bool fail(CFErrorRef* outError, long code, std::string description) {
  if (outError != nullptr) {
    *outError = std::make_shared<CFErrorStruct>(
        CFErrorStruct{kSMErrorDomainLaunchd, code, std::move(description)});
  }
  return false;
}

std::string reason(int error) {
  return std::strerror(error);
}

// Owns one descriptor and closes it at scope end; copying is deleted so that the descriptor is
// never closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error shows here).
  int close() {
    // fd_ becomes -1 even when close fails, so the destructor never closes the number again.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A label names one file in each destination folder: no separators, no "." or "..".
bool validLabel(const std::string& label) {
  // The same rules as launchd's service names: "tool.helper" is accepted, "../x" and "a/b" are
  // not.
  return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos &&
         label.find('\0') == std::string::npos;
}

// Creates `dir` and its missing parents; existing folders keep their modes.
std::optional<std::string> makeFolders(const std::string& dir) {
  // Creates each prefix that ends before a slash, starting after the first character so that a
  // leading "/" never yields an empty path. For example, "/a/b/c" tries "/a", "/a/b" and then
  // "/a/b/c"; EEXIST counts as done.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return "cannot create the folder " + prefix + ": " + reason(errno);
    }
    if (slash == std::string::npos)
      break;
  }
  struct stat info;
  // EEXIST is also returned for a file at the path, so the final stat confirms that a folder is
  // there.
  if (::stat(dir.c_str(), &info) != 0)
    return "cannot create the folder " + dir + ": " + reason(errno);
  if (!S_ISDIR(info.st_mode))
    return "cannot create the folder " + dir + ": " + reason(ENOTDIR);
  return std::nullopt;
}

bool writeAll(int fd, const char* data, size_t size) {
  // Loops over partial writes; on failure errno is left for the callers to report.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the rest of `from` to `to`. Returns 0 or the errno of the failed call.
int copyContents(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof(buffer));
    if (n == 0)
      return 0;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    // A failed write has set errno, which is returned as the reason.
    if (!writeAll(to, buffer, static_cast<size_t>(n)))
      return errno;
  }
}

// Writes a new file at `dir`/`name` with `mode`: the content goes to a fresh temporary file in
// `dir` (created exclusively, never through a link), is flushed to disk, and the temporary file is
// renamed over the destination. Whatever was at the destination (a file, a planted symbolic link)
// is replaced as a whole; an open copy of the old file keeps its content.
// `fill` writes the content into the descriptor it gets and returns 0 or an errno.
template <class Fill>
std::optional<std::string> replaceFile(const std::string& dir, const std::string& name, mode_t mode,
                                       Fill&& fill) {
  // The counter, pid and clock together make a fresh name for each call across threads and
  // processes, and up to 100 names are tried when O_EXCL hits an existing entry.
  static std::atomic<unsigned> counter{0};
  const std::string destination = dir + "/" + name;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".%d.%u.%llx", static_cast<int>(::getpid()),
                  counter.fetch_add(1), static_cast<unsigned long long>(now));
    temporary = dir + "/." + name + suffix;
    // O_EXCL fails on any existing entry, link or not, and the loop then tries a new name; 0600
    // holds until fchmod sets the final mode.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return "cannot create a file in " + dir + ": " + reason(errno);
    }
  }
  // All 100 attempts met an existing file.
  if (fd < 0)
    return "cannot create a file in " + dir + ": " + reason(EEXIST);
  Fd file(fd);

  // Removes the temporary file and builds the message; the descriptor itself closes when `file`
  // leaves scope.
  auto abandon = [&](const std::string& what, int error) {
    ::unlink(temporary.c_str());
    return what + ": " + reason(error);
  };
  if (const int error = fill(file.get()); error != 0) {
    return abandon("cannot write " + destination, error);
  }
  if (::fchmod(file.get(), mode) != 0)
    return abandon("cannot set the mode of " + destination, errno);
  if (::fsync(file.get()) != 0)
    return abandon("cannot write " + destination, errno);
  // The close result is checked because a write error may only show up there.
  if (file.close() != 0)
    return abandon("cannot write " + destination, errno);
  // The rename swaps the destination in one step, so readers see either the old file or the
  // complete new one.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    return abandon("cannot replace " + destination, errno);
  }
  // Make the rename itself durable; a failure here leaves a correct file in place.
  if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return std::nullopt;
}

}  // namespace

bool blessFromBundle(const std::string& bundlePath, const SMDomain* domain,
                     const std::string& executableLabel, AuthorizationRef authorization,
                     CFErrorRef* outError) {
  if (domain != kSMDomainSystemLaunchd) {
    return fail(outError, kSMErrorInternalFailure,
                "Helper tools can only be blessed into the system launchd domain");
  }
  if (!validLabel(executableLabel)) {
    return fail(outError, kSMErrorToolNotValid,
                "\"" + executableLabel + "\" is not a valid label for a helper tool");
  }
  // Checked before the bundle is touched, so a caller without the right learns nothing about the
  // carried files.
  if (!AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper)) {
    return fail(outError, kSMErrorAuthorizationFailure,
                std::string("The authorization reference does not hold the right \"") +
                    kSMRightBlessPrivilegedHelper + "\" needed to install the helper tool " +
                    executableLabel);
  }
  if (bundlePath.empty()) {
    return fail(
        outError, kSMErrorToolNotValid,
        "The application is not inside a bundle, so it carries no helper tool " + executableLabel);
  }

  // The carried helper tool and its job file, both checked before anything is installed.
  const std::string carried = bundlePath + "/Contents/Library/LaunchServices/" + executableLabel;
  // The tool is opened once, and this same descriptor is both checked and copied, so the file that
  // was checked is the file that gets installed.
  Fd tool(::open(carried.c_str(), O_RDONLY | O_CLOEXEC));
  if (tool.get() < 0) {
    return fail(outError, kSMErrorToolNotValid,
                "The helper tool " + carried + " cannot be read: " + reason(errno));
  }
  struct stat toolInfo;
  if (::fstat(tool.get(), &toolInfo) != 0 || !S_ISREG(toolInfo.st_mode)) {
    return fail(outError, kSMErrorToolNotValid,
                "The helper tool " + carried + " is not a regular file");
  }

  const std::string jobFile = carried + "-Launchd.plist";
  struct stat jobInfo;
  // The stat separates a missing job file (kSMErrorJobPlistNotFound) from one that cannot be
  // parsed (kSMErrorInvalidPlist).
  if (::stat(jobFile.c_str(), &jobInfo) != 0) {
    return fail(outError, kSMErrorJobPlistNotFound,
                "The job file " + jobFile + " of the helper tool cannot be read: " + reason(errno));
  }
  auto job = readPropertyList(jobFile);
  if (!job) {
    return fail(outError, kSMErrorInvalidPlist,
                "The job file " + jobFile + " of the helper tool cannot be read: " + job.error());
  }
  const PlistDictionary* jobDictionary = job->dictionary();
  if (jobDictionary == nullptr) {
    return fail(outError, kSMErrorInvalidPlist, "The job file " + jobFile + " is not a dictionary");
  }
  // A copy is edited, leaving the carried job untouched.
  PlistDictionary installedJob = *jobDictionary;
  // A Label that is present must equal executableLabel; a missing one is added.
  if (auto label = installedJob.find("Label"); label != installedJob.end()) {
    if (label->second.string() == nullptr || *label->second.string() != executableLabel) {
      return fail(outError, kSMErrorInvalidPlist,
                  "The job file " + jobFile + " does not have the label " + executableLabel);
    }
  } else {
    installedJob["Label"] = PlistValue{executableLabel};
  }

  const std::string toolsFolder = systemPath("/Library/PrivilegedHelperTools");
  const std::string jobsFolder = systemPath("/Library/LaunchDaemons");
  const std::string installedTool = toolsFolder + "/" + executableLabel;

  // The job runs the installed copy: its first program argument is the installed path.
  PlistArray arguments;
  if (auto found = installedJob.find("ProgramArguments"); found != installedJob.end()) {
    const PlistArray* given = found->second.array();
    // A ProgramArguments value that is not an array fails like one holding a non-string.
    bool allStrings = given != nullptr;
    for (size_t i = 0; allStrings && i < given->size(); ++i) {
      allStrings = (*given)[i].string() != nullptr;
    }
    if (!allStrings) {
      return fail(outError, kSMErrorInvalidPlist,
                  "The job file " + jobFile + " has ProgramArguments that are not a list of texts");
    }
    arguments = *given;
  }
  // Missing or empty arguments become [installedTool]; otherwise only the first is replaced, so
  // ["tool", "--x"] becomes [installedTool, "--x"].
  if (arguments.empty()) {
    arguments.push_back(PlistValue{installedTool});
  } else {
    arguments[0] = PlistValue{installedTool};
  }
  installedJob["ProgramArguments"] = PlistValue{std::move(arguments)};
  // Program is overwritten only when the job already has it.
  if (installedJob.count("Program") != 0)
    installedJob["Program"] = PlistValue{installedTool};

  // The job is serialized before any folder is created, so a serialization failure installs
  // nothing.
  auto xml = xmlPropertyList(PlistValue{std::move(installedJob)});
  if (!xml) {
    return fail(outError, kSMErrorInternalFailure,
                "The job file for " + executableLabel + " cannot be written: " + xml.error());
  }

  for (const std::string& folder : {toolsFolder, jobsFolder}) {
    if (auto error = makeFolders(folder)) {
      return fail(outError, kSMErrorInternalFailure,
                  "The helper tool " + executableLabel + " cannot be installed: " + *error);
    }
  }
  if (auto error = replaceFile(toolsFolder, executableLabel, kInstalledToolMode,
                               [&](int to) { return copyContents(tool.get(), to); })) {
    return fail(outError, kSMErrorInternalFailure,
                "The helper tool " + executableLabel + " cannot be installed: " + *error);
  }
  const std::string& content = *xml;
  // Named <label>.plist so that launchd's folder scan picks it up.
  if (auto error = replaceFile(
          jobsFolder, executableLabel + ".plist", kInstalledJobMode,
          [&](int to) { return writeAll(to, content.data(), content.size()) ? 0 : errno; })) {
    return fail(
        outError, kSMErrorInternalFailure,
        "The job of the helper tool " + executableLabel + " cannot be installed: " + *error);
  }
  return true;
}

}  // namespace platform::security

bool SMJobBless(const SMDomain* domain, const std::string& executableLabel,
                AuthorizationRef authorization, CFErrorRef* outError) {
  // blessFromBundle refuses an empty bundle path as an application that is not inside a bundle.
  return platform::security::blessFromBundle(NSBundle::mainBundle().bundlePath(), domain,
                                             executableLabel, authorization, outError);
}
