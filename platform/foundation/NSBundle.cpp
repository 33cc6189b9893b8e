/*
 * Reads property lists through libplist into PlistValue trees and writes them back, finds the
 * bundle that holds the running executable, and maps absolute system paths under a root taken from
 * the environment. readPropertyList loads a file, lets libplist parse it and converts the parsed
 * node with convert. xmlPropertyList goes the other way through toNode. mainBundle resolves the
 * executable's real path once, derives the .app folder from it and builds the bundle with
 * bundleWithPath, which loads Contents/Info.plist when a path is given. systemPath prefixes the
 * root from systemRoot, and NSFileManager tests existence through it.
 */
#include "platform/foundation/NSBundle.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

// Lets a unique_ptr own a parsed or built plist node, so every return path frees it with
// plist_free.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Converts a libplist node to a PlistValue recursively. A node type without a case, or a node
// deeper than 64 levels, becomes an empty value (monostate), which bounds the recursion.
PlistValue convert(plist_t node, int depth) {
  PlistValue out;
  if (depth > 64)
    return out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      // A null text pointer gives an empty string. Otherwise the reported length is used, so
      // embedded NUL bytes are kept.
      out.value = std::string(text ? text : "", text ? length : 0);
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      out.value = flag != 0;
      break;
    }
    case PLIST_UINT: {
      uint64_t number = 0;
      plist_get_uint_val(node, &number);
      out.value = static_cast<int64_t>(number);
      break;
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      out.value = number;
      break;
    }
    case PLIST_ARRAY: {
      PlistArray items;
      const uint32_t size = plist_array_get_size(node);
      items.reserve(size);
      for (uint32_t i = 0; i < size; ++i)
        items.push_back(convert(plist_array_get_item(node, i), depth + 1));
      out.value = std::move(items);
      break;
    }
    case PLIST_DICT: {
      PlistDictionary entries;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      // Walks the dictionary until the iterator yields no item. Each key is heap memory from
      // libplist and is freed after it is copied, including on the final step.
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        entries.emplace(std::string(key ? key : ""), convert(item, depth + 1));
        std::free(key);
      }
      std::free(iter);
      out.value = std::move(entries);
      break;
    }
    default:
      break;  // dates, data and the rest are not used by the stand-ins
  }
  return out;
}

// Builds a libplist node from a PlistValue, recursing through arrays and dictionaries and
// appending each child to its container. An empty value (monostate) becomes an empty string node.
plist_t toNode(const PlistValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value))
    return plist_new_string(text->c_str());
  if (const auto* flag = std::get_if<bool>(&value.value))
    return plist_new_bool(*flag ? 1 : 0);
  if (const auto* number = std::get_if<int64_t>(&value.value)) {
    return plist_new_uint(static_cast<uint64_t>(*number));
  }
  if (const auto* real = std::get_if<double>(&value.value))
    return plist_new_real(*real);
  if (const auto* items = std::get_if<PlistArray>(&value.value)) {
    plist_t array = plist_new_array();
    for (const auto& item : *items)
      plist_array_append_item(array, toNode(item));
    return array;
  }
  if (const auto* entries = std::get_if<PlistDictionary>(&value.value)) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, item] : *entries)
      plist_dict_set_item(dict, key.c_str(), toNode(item));
    return dict;
  }
  return plist_new_string("");
}

// Resolves /proc/self/exe to the executable's path and then to its canonical path. An unreadable
// link gives an empty string, and a failing realpath falls back to the link text. One buffer byte
// is kept for the terminator.
std::string executablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0)
    return {};
  buffer[n] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(buffer, resolved) == nullptr)
    return std::string(buffer, static_cast<size_t>(n));
  return resolved;
}

// "<X>.app/Contents/MacOS/<exe>" -> "<X>.app", else empty.
std::string bundleOfExecutable(const std::string& path) {
  const std::string marker = ".app/Contents/MacOS/";
  // rfind picks the last marker, and the find after it rejects an executable in a subfolder of
  // MacOS. at + 4 keeps ".app": for /opt/Foo.app/Contents/MacOS/foo the result is /opt/Foo.app.
  const size_t at = path.rfind(marker);
  if (at == std::string::npos)
    return {};
  if (path.find('/', at + marker.size()) != std::string::npos)
    return {};
  return path.substr(0, at + 4);
}

}  // namespace

platform::Expected<PlistValue, std::string> readPropertyList(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return platform::unexpected("cannot open " + path + ": " + std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Files larger than 16 MiB are refused before parsing.
  if (data.size() > 16u * 1024u * 1024u)
    return platform::unexpected(path + " is too large");
  plist_t root = nullptr;
  // libplist detects whether the data is XML or binary. A null root means neither form parsed.
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root)
    return platform::unexpected(path + " is not a property list");
  // owner frees the parsed tree on return, after convert has copied everything into the
  // PlistValue.
  PlistPtr owner(root);
  return convert(root, 0);
}

platform::Expected<std::string, std::string> xmlPropertyList(const PlistValue& value) {
  PlistPtr node(toNode(value));
  char* xml = nullptr;
  uint32_t length = 0;
  // A null xml pointer means libplist produced nothing. The buffer it returns is freed with
  // plist_to_xml_free once it has been copied.
  plist_to_xml(node.get(), &xml, &length);
  if (!xml)
    return platform::unexpected(std::string("cannot write the property list"));
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

std::shared_ptr<const NSBundle> NSBundle::bundleWithPath(const std::string& bundlePath) {
  auto bundle = std::make_shared<NSBundle>();
  bundle->bundlePath_ = bundlePath;
  if (!bundlePath.empty()) {
    auto info = readPropertyList(bundlePath + "/Contents/Info.plist");
    // An unreadable Info.plist, or one whose root is not a dictionary, leaves info_ empty.
    // infoDictionary() then returns nullptr instead of failing.
    if (info && info->dictionary())
      bundle->info_ = *info->dictionary();
  }
  return bundle;
}

const NSBundle& NSBundle::mainBundle() {
  // A function-local static: the executable path is resolved and Info.plist is read on the first
  // call only. The language runs that first initialization once across threads.
  static const std::shared_ptr<const NSBundle> bundle =
      bundleWithPath(bundleOfExecutable(executablePath()));
  return *bundle;
}

std::optional<std::string> NSBundle::privateFrameworksPath() const {
  if (bundlePath_.empty())
    return std::nullopt;
  return bundlePath_ + "/Contents/Frameworks";
}

std::optional<std::string> NSBundle::pathForResource(std::string_view name,
                                                     std::string_view type) const {
  if (bundlePath_.empty())
    return std::nullopt;
  std::string path = bundlePath_;
  path.append("/Contents/Resources/").append(name);
  // An empty type leaves the name without an extension. The path is returned only when stat finds
  // something there, whether a file or a folder.
  if (!type.empty())
    path.append(".").append(type);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  return path;
}

std::string systemRoot() {
  const char* root = std::getenv("FERROWAN_SYSTEM_ROOT");
  if (root == nullptr || *root == '\0')
    return "/";
  std::string out(root);
  // Trailing slashes are dropped, but a lone "/" is kept: "/srv/root//" becomes "/srv/root" and
  // "///" becomes "/".
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  return out;
}

bool systemRootIsSandbox() {
  return systemRoot() != "/";
}

// absolutePath is expected to begin with '/', because it is appended with no separator: root
// /srv/root and /Library/Prefs give /srv/root/Library/Prefs.
std::string systemPath(std::string_view absolutePath) {
  const std::string root = systemRoot();
  if (root == "/")
    return std::string(absolutePath);
  return root + std::string(absolutePath);
}

NSFileManager& NSFileManager::defaultManager() {
  static NSFileManager manager;
  return manager;
}

// The environment is read on every call, so a change to FERROWAN_SYSTEM_ROOT applies to the next
// test.
bool NSFileManager::fileExistsAtPath(std::string_view path) const {
  struct stat info;
  return ::stat(systemPath(path).c_str(), &info) == 0;
}
