// Prints this build's fallback table (src/fallbacks.cpp), the rows of the
// calls it makes, one a line:
// the call's name and the errno value, for tests/output/fallbacks.py.

#include "fallbacks.hpp"

#include <cstdio>

int main() {
    for (const fallback_row& row : fallback_rows()) std::printf("%s %d\n", call_name(row.on), row.error);
    return 0;
}
