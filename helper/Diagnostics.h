// The host's diagnostic lines on standard output: one plain line each, without level, time or
// prefix, written whole and flushed at once so that lines from two threads never mix.
//
// Thread: any.
#pragma once

#include <string_view>

void printLine(std::string_view text);
