/*
 * Builds the record of the carried helper's version and build from an information dictionary; a
 * null dictionary, an absent key or a non-text value each give empty text.
 */
#include "helper/FRWXPC.h"

namespace {

std::string textFor(const PlistDictionary* info, std::string_view key) {
  if (info == nullptr)
    return {};
  const auto found = info->find(key);
  if (found == info->end())
    return {};
  const std::string* text = found->second.string();
  return text ? *text : std::string();
}

}  // namespace

FRWXPC::FRWXPC(const PlistDictionary* infoDictionary)
    : ver_(textFor(infoDictionary, "HelperCFBundleShortVersionString")),
      bld_(textFor(infoDictionary, "HelperCFBundleVersion")) {}

FRWXPC::FRWXPC() : FRWXPC(NSBundle::mainBundle().infoDictionary()) {}
