/*
 * Tests installing a privileged helper from a bundle. The fixture builds an app bundle in a
 * temporary folder that carries a shell-script helper and its job property list. It points
 * FERROWAN_SYSTEM_ROOT at a separate root folder, sets FERROWAN_AUTHORIZATION to "allow", and
 * creates an authorization reference for the bless right. Each test blesses through
 * blessFromBundle, or SMJobBless in the last test, and then inspects what appeared under the root:
 * file contents and mode, the rewritten job, replacement by rename, links planted at the
 * destinations, and the text of each failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/foundation/NSBundle.h"
#include "platform/security/Authorization.h"
#include "platform/security/SMJobBless.h"
#include "platform/security/SMJobBlessInternal.h"
#include "tests/security/Fixtures.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

// The label serves as the job's Label, the carried tool's file name, the installed file names and
// the Mach service key.
constexpr char kLabel[] = "com.ferrowan.mac.helper";

// Wraps a string as a property-list value so the job dictionaries below stay short.
PlistValue text(const std::string& value) {
  return PlistValue{value};
}

// A bundle that carries a helper tool and its job file, a system root to install into, and a
// reference that holds the right to bless.
class SMJobBlessTest : public testing::Test {
 public:
  // Members initialise in declaration order: dir_ first so bundle_ and root_ can be built from its
  // path, then the two environment scopes, which need root_. Both variables are restored when the
  // fixture is destroyed.
  SMJobBlessTest()
      : bundle_(dir_.path() + "/Ferrowan.app"),
        root_(dir_.path() + "/root"),
        rootEnv_("FERROWAN_SYSTEM_ROOT", root_),
        agentEnv_("FERROWAN_AUTHORIZATION", "allow") {
    // The carried files sit in Contents/Library/LaunchServices, with the job named
    // <label>-Launchd.plist; the installed tool goes to Library/PrivilegedHelperTools/<label> and
    // the job to Library/LaunchDaemons/<label>.plist under root_.
    carriedTool_ = bundle_ + "/Contents/Library/LaunchServices/" + kLabel;
    carriedJob_ = carriedTool_ + "-Launchd.plist";
    installedTool_ = root_ + "/Library/PrivilegedHelperTools/" + kLabel;
    installedJob_ = root_ + "/Library/LaunchDaemons/" + std::string(kLabel) + ".plist";
    writeFile(carriedTool_, "#!/bin/sh\necho helper 1\n");
    PlistDictionary job;
    job["Label"] = text(kLabel);
    // The first program argument is a foreign path, so the first test can check that it is
    // rewritten to the installed tool.
    job["ProgramArguments"] = PlistValue{PlistArray{text("/carried/path"), text("--verbose")}};
    job["MachServices"] = PlistValue{PlistDictionary{{kLabel, PlistValue{true}}}};
    writeFile(carriedJob_, *xmlPropertyList(PlistValue{job}));
    // Only root_ itself is created; the Library folders beneath it are left for bless to make.
    fs::create_directories(root_);

    // The reference is asked for the bless right alone, and pre-authorization obtains that right
    // during creation rather than at first use.
    AuthorizationItem item{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
    AuthorizationRights rights{1, &item};
    EXPECT_EQ(
        AuthorizationCreate(&rights, nullptr,
                            kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
                                kAuthorizationFlagPreAuthorize,
                            &auth_),
        errAuthorizationSuccess);
  }
  // Releases the reference made in the constructor.
  ~SMJobBlessTest() override { AuthorizationFree(auth_, kAuthorizationFlagDefaults); }

  // Taking the reference as a parameter lets tests pass one without the right, or a null one.
  bool bless(CFErrorRef* error, AuthorizationRef auth) {
    return platform::security::blessFromBundle(bundle_, kSMDomainSystemLaunchd, kLabel, auth,
                                               error);
  }
  // The error holder defaults to null for tests that only look at the result.
  bool bless(CFErrorRef* error = nullptr) { return bless(error, auth_); }

  // lstat reads a symbolic link's own inode rather than its target's; a failed call is recorded
  // and 0 is returned.
  static ino_t inode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
  }
  // With lstat, a link counts as not a regular file even when it points at one.
  static bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  }

  TempDir dir_;
  std::string bundle_, root_;
  ScopedEnv rootEnv_, agentEnv_;
  std::string carriedTool_, carriedJob_, installedTool_, installedJob_;
  AuthorizationRef auth_ = nullptr;
};

TEST_F(SMJobBlessTest, InstallsTheCarriedToolAndAJobThatRunsTheInstalledCopy) {
  // error is only read when bless fails, through the streamed message.
  CFErrorRef error;
  ASSERT_TRUE(bless(&error)) << CFErrorCopyDescription(error);

  EXPECT_EQ(readFile(installedTool_), readFile(carriedTool_));
  struct stat info {};
  ASSERT_EQ(::stat(installedTool_.c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission and special bits; 0544 is
  // read and execute for the owner, read only for group and others.
  EXPECT_EQ(info.st_mode & 07777, 0544u);

  auto job = readPropertyList(installedJob_);
  ASSERT_TRUE(job) << job.error();
  const PlistDictionary& dict = *job->dictionary();
  // Each accessor returns a pointer that is dereferenced directly, so a wrong type would crash
  // rather than fail.
  EXPECT_EQ(*dict.at("Label").string(), kLabel);
  const PlistArray& arguments = *dict.at("ProgramArguments").array();
  ASSERT_EQ(arguments.size(), 2u);
  // Absolute, under the system root, and the other arguments kept.
  EXPECT_EQ(*arguments[0].string(), installedTool_);
  EXPECT_EQ(*arguments[1].string(), "--verbose");
  // Checked before the dereference on the next line.
  ASSERT_NE(dict.at("MachServices").dictionary(), nullptr);
  EXPECT_EQ(dict.at("MachServices").dictionary()->count(kLabel), 1u);
}

TEST_F(SMJobBlessTest, BlessingAgainReplacesTheFilesByRenameSoARunningCopyKeepsItsContent) {
  ASSERT_TRUE(bless());
  // Inodes taken now show whether the second bless writes new files or rewrites the old ones in
  // place.
  const ino_t oldTool = inode(installedTool_);
  const ino_t oldJob = inode(installedJob_);
  // What a running instance holds: the old file, open.
  std::ifstream running(installedTool_, std::ios::binary);

  // The carried tool changes, so the installed content must change with it.
  writeFile(carriedTool_, "#!/bin/sh\necho helper 2\n");
  CFErrorRef error;
  ASSERT_TRUE(bless(&error)) << CFErrorCopyDescription(error);

  // A new inode at the same path means a new file was put in place, not the old one rewritten.
  EXPECT_NE(inode(installedTool_), oldTool);
  EXPECT_NE(inode(installedJob_), oldJob);
  EXPECT_EQ(readFile(installedTool_), "#!/bin/sh\necho helper 2\n");
  // The stream opened before the second bless still reads the replaced file, so it yields the
  // first version.
  std::string old((std::istreambuf_iterator<char>(running)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old, "#!/bin/sh\necho helper 1\n");
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(installedTool_).parent_path()),
                          fs::directory_iterator()),
            1);
  // One entry per destination folder: just the installed file.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(installedJob_).parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(SMJobBlessTest, SymbolicLinksPlantedAtTheDestinationsAreReplacedNotFollowed) {
  const std::string victim = dir_.path() + "/victim";
  writeFile(victim, "precious");
  const std::string missingTarget = dir_.path() + "/elsewhere/created-through-link";
  fs::create_directories(dir_.path() + "/elsewhere");
  fs::create_directories(fs::path(installedTool_).parent_path());
  fs::create_directories(fs::path(installedJob_).parent_path());
  // A link to an existing file: following it would overwrite the victim.
  fs::create_symlink(victim, installedTool_);
  fs::create_symlink(missingTarget, installedJob_);  // a dangling link

  CFErrorRef error;
  ASSERT_TRUE(bless(&error)) << CFErrorCopyDescription(error);

  // The victim is untouched and nothing was created through the dangling link.
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_FALSE(fs::exists(missingTarget));
  // lstat confirms that both links were replaced by regular files.
  EXPECT_TRUE(isRegularFile(installedTool_));
  EXPECT_TRUE(isRegularFile(installedJob_));
  EXPECT_EQ(readFile(installedTool_), readFile(carriedTool_));
}

TEST_F(SMJobBlessTest, FailuresSayWhatFailedAndInstallNothing) {
  struct Case {
    const char* name;
    std::function<void(SMJobBlessTest&)> arrange;
    std::vector<std::string> described;  // parts of the description
  };
  // Each case breaks one part of an otherwise valid bundle and names the parts its error
  // description must contain.
  const std::vector<Case> cases = {
      {"missing carried helper",
       [](SMJobBlessTest& t) { fs::remove(t.carriedTool_); },
       {"helper tool", "LaunchServices/com.ferrowan.mac.helper", "No such file or directory"}},
      {"missing job file",
       [](SMJobBlessTest& t) { fs::remove(t.carriedJob_); },
       {"job file", "-Launchd.plist", "No such file or directory"}},
      {"unreadable job file",
       [](SMJobBlessTest& t) { writeFile(t.carriedJob_, "this is not a property list"); },
       {"job file", "-Launchd.plist", "cannot be read"}},
      {"job file for another label",
       [](SMJobBlessTest& t) {
         // A sound job whose Label differs from the one being blessed.
         PlistDictionary job{{"Label", text("com.example.other")}};
         writeFile(t.carriedJob_, *xmlPropertyList(PlistValue{job}));
       },
       {"does not have the label com.ferrowan.mac.helper"}},
      {"job file with program arguments that are not texts",
       [](SMJobBlessTest& t) {
         // This job has no Label either; the case only requires the description to name
         // ProgramArguments.
         PlistDictionary job{{"ProgramArguments", PlistValue{PlistArray{PlistValue{true}}}}};
         writeFile(t.carriedJob_, *xmlPropertyList(PlistValue{job}));
       },
       {"ProgramArguments"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from a fresh carried bundle for each case.
    writeFile(carriedTool_, "#!/bin/sh\necho helper 1\n");
    PlistDictionary job{{"Label", text(kLabel)},
                        {"ProgramArguments", PlistValue{PlistArray{text("/x")}}}};
    writeFile(carriedJob_, *xmlPropertyList(PlistValue{job}));
    // arrange runs after the reset, so each case sees only its own damage.
    c.arrange(*this);

    CFErrorRef error;
    EXPECT_FALSE(bless(&error));
    // ASSERT ends the whole test if a failed bless gave no error, since the description below
    // reads it.
    ASSERT_TRUE(error);
    const std::string description = CFErrorCopyDescription(error);
    for (const std::string& part : c.described) {
      EXPECT_NE(description.find(part), std::string::npos) << description;
    }
    // Neither file may appear, so a bad job file must stop the tool from being installed too.
    EXPECT_FALSE(fs::exists(installedTool_));
    EXPECT_FALSE(fs::exists(installedJob_));
  }
}

TEST_F(SMJobBlessTest, AReferenceWithoutTheBlessRightIsRefused) {
  AuthorizationRef empty = nullptr;
  // Created with no rights, so it is a live reference that lacks the bless right; the loop also
  // tries a null reference.
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagPreAuthorize, &empty), 0);
  for (AuthorizationRef auth : {empty, static_cast<AuthorizationRef>(nullptr)}) {
    CFErrorRef error;
    EXPECT_FALSE(bless(&error, auth));
    ASSERT_TRUE(error);
    // Both the error code and the description must name the authorization failure.
    EXPECT_EQ(error->code, kSMErrorAuthorizationFailure);
    EXPECT_NE(CFErrorCopyDescription(error).find(
                  "does not hold the right \"com.apple.ServiceManagement.blesshelper\""),
              std::string::npos)
        << CFErrorCopyDescription(error);
  }
  EXPECT_FALSE(bless(nullptr, empty));  // no error holder: still refused, nothing to report into
  EXPECT_FALSE(fs::exists(installedTool_));
  // The reference made here is freed separately from the fixture's.
  EXPECT_EQ(AuthorizationFree(empty, kAuthorizationFlagDefaults), 0);
}

TEST_F(SMJobBlessTest, ACopyThatFailsReportsTheSystemsReasonAndLeavesNoTemporaryFile) {
  // A non-empty folder where the tool goes cannot be replaced by a file.
  writeFile(installedTool_ + "/keep", "x");
  CFErrorRef error;
  EXPECT_FALSE(bless(&error));
  ASSERT_TRUE(error);
  const std::string description = CFErrorCopyDescription(error);
  EXPECT_NE(description.find("cannot be installed"), std::string::npos) << description;
  // The system's own error text is carried into the description.
  EXPECT_NE(description.find("Is a directory"), std::string::npos) << description;
  // The folder holds only the directory planted at the tool's path, so no temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(installedTool_).parent_path()),
                          fs::directory_iterator()),
            1);
  // A failed tool copy also stops the job from being installed.
  EXPECT_FALSE(fs::exists(installedJob_));
}

TEST_F(SMJobBlessTest, LabelsThatWouldLeaveTheDestinationFoldersAreRefused) {
  // Labels with a path separator, a parent-folder reference, or nothing at all.
  for (const char* label : {"../evil", "a/b", "..", ""}) {
    CFErrorRef error;
    EXPECT_FALSE(
        platform::security::blessFromBundle(bundle_, kSMDomainSystemLaunchd, label, auth_, &error))
        << label;
    EXPECT_TRUE(error);
  }
  // No Library folder appears under root_, so each label was refused before any folder was made.
  EXPECT_FALSE(fs::exists(root_ + "/Library"));
}

TEST_F(SMJobBlessTest, AnExecutableOutsideABundleCarriesNoHelper) {
  // The test program is not inside an application bundle.
  ASSERT_EQ(NSBundle::mainBundle().bundlePath(), "");
  CFErrorRef error;
  // SMJobBless takes no bundle path and goes through the main bundle, which has no path here.
  EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, kLabel, auth_, &error));
  ASSERT_TRUE(error);
  EXPECT_NE(CFErrorCopyDescription(error).find("not inside a bundle"), std::string::npos)
      << CFErrorCopyDescription(error);
}

}  // namespace
