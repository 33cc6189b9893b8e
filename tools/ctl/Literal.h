// The control client's text forms of codec values.
//
// Literals (what `key:=...` and --args-raw take) are JSON with the codec's kinds: null, true,
// false, integers (64-bit), floats, "strings" (JSON escapes), [lists] and {maps}; map keys are
// any literal, so {"a": 1} and {1: "a"} both work. Values print back in the same form; byte and
// typed arrays print as bytes[0a ff], int32[1, 2], and so on.
//
// Thread: stateless functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Expected.h"
#include "platform/codec/Value.h"

namespace ctl {

platform::Expected<flutter::Value, std::string> parseLiteral(std::string_view text);

// The literal form of `value`.
std::string formatValue(const flutter::Value& value);
// Like formatValue, but a string prints as its bare text.
std::string formatPlain(const flutter::Value& value);

// How a `key=value` word is read: on the command line the shell has already removed quotes; in
// interactive lines a value wrapped in double quotes is a JSON string (key="two words").
enum class WordSyntax { kCommandLine, kInteractive };

// The arguments of a call from its words: `key=value` gives a text, `key=` the empty text,
// `key:=literal` any value (`key:=null` null). No words: null arguments. A key may appear once.
platform::Expected<flutter::Value, std::string> argumentsFromWords(
    const std::vector<std::string>& words, WordSyntax syntax);

// Splits an interactive line into words at blanks outside double quotes, brackets and braces.
// Quotes stay in the words. An unterminated quote or bracket is an error.
platform::Expected<std::vector<std::string>, std::string> splitLine(std::string_view line);

}  // namespace ctl
