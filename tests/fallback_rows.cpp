// Prints which build this is ("build linux" or "build portable"), then
// its fallback table (src/fallbacks.cpp), the rows of the calls it makes,
// one a line: the call's name and the errno value, for
// tests/output/fallbacks.py.

#include "fallbacks.hpp"
#include "platform.hpp"

#include <cstdio>

int main() {
    std::printf("build %s\n", platform::build_name);
    for (const fallback_row& row : fallback_rows()) std::printf("%s %d\n", call_name(row.on), row.error);
    return 0;
}
