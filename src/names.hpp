#pragma once

// A picture's names: the output's name for it, and how a name is shown in
// a message. Both programs, and kelvane-folder's --into, take them from
// here.

#include <string>

// The output's name for the picture `input`: `input` with ".tga" added.
std::string output_name(const std::string& input);

// Returns `text` as a message shows it: on one line, with no byte that a
// terminal acts on, and readable back to the exact bytes. A backslash is
// shown as \\; a newline, tab and carriage return as \n, \t and \r; every
// other C0 control, DEL, each byte of a C1 control (U+0080 to U+009F,
// which UTF-8 writes C2 80 to C2 9F) and every byte that is not part of
// well-formed UTF-8 as \xHH (two lowercase hex digits). Everything else,
// spaces and well-formed non-ASCII letters included, is kept as it is.
std::string visible(const std::string& text);
