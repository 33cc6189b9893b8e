#include "helper/Diagnostics.h"

#include <cstdio>
#include <string>

void printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One fwrite holds the stream's lock for the whole line.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
