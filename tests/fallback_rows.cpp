// Prints the fallback table (src/fallbacks.cpp), one row a line: the
// call's name and the errno value, for tests/output/fallbacks.py.

#include "fallbacks.hpp"

#include <cstdio>

int main() {
    for (const fallback_row& row : fallback_rows()) std::printf("%s %d\n", call_name(row.on), row.error);
    return 0;
}
