// NSBundle and NSFileManager stand-ins, and the system root under which the stand-ins keep every
// absolute system path.
//
// NSBundle::mainBundle() is the bundle containing the running executable, found from the
// executable's real path (<X>.app/Contents/MacOS/<exe>). An executable outside a bundle has a main
// bundle with no information dictionary and no private frameworks path. The information
// dictionary is Contents/Info.plist, read with libplist.
//
// Thread: mainBundle() and the accessors may be called from any thread; the bundle is read once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/Expected.h"

// A property list value, as far as the stand-ins need one.
struct PlistValue;
using PlistDictionary = std::map<std::string, PlistValue, std::less<>>;
using PlistArray = std::vector<PlistValue>;
struct PlistValue {
  std::variant<std::monostate, std::string, bool, int64_t, double, PlistArray, PlistDictionary>
      value;
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const PlistDictionary* dictionary() const { return std::get_if<PlistDictionary>(&value); }
  const PlistArray* array() const { return std::get_if<PlistArray>(&value); }
};

// Reads an XML or binary property list file. Error texts name the file and the reason.
platform::Expected<PlistValue, std::string> readPropertyList(const std::string& path);
// Writes an XML property list (used by the build-time tools and the blessing service).
platform::Expected<std::string, std::string> xmlPropertyList(const PlistValue& value);

class NSBundle {
 public:
  static const NSBundle& mainBundle();
  // A bundle at `bundlePath` (the .app folder), or an empty bundle for an empty path.
  static std::shared_ptr<const NSBundle> bundleWithPath(const std::string& bundlePath);

  const std::string& bundlePath() const { return bundlePath_; }
  // nullptr when there is no Info.plist (or it is unreadable).
  const PlistDictionary* infoDictionary() const { return info_ ? &*info_ : nullptr; }
  // <bundle>/Contents/Frameworks, or nullopt outside a bundle.
  std::optional<std::string> privateFrameworksPath() const;
  // <bundle>/Contents/Resources/<name>.<type>, nullopt outside a bundle.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;

 private:
  std::string bundlePath_;
  std::optional<PlistDictionary> info_;
};

// The folder under which every absolute system path of the stand-ins lives:
// FERROWAN_SYSTEM_ROOT, default "/".
std::string systemRoot();
bool systemRootIsSandbox();  // true when the root is not "/"
// <root> + absolutePath ("/Library/..." -> "<root>/Library/...").
std::string systemPath(std::string_view absolutePath);

class NSFileManager {
 public:
  static NSFileManager& defaultManager();
  // Tests an absolute system path under the system root.
  bool fileExistsAtPath(std::string_view path) const;
};
