#pragma once

// The conversion of one picture, as kelvane runs it and kelvane-folder
// runs it for each picture, and the text of its messages.

#include <string>

// Returns `text` as a message shows it: on one line, with no byte that a
// terminal acts on, and readable back to the exact bytes. A backslash is
// shown as \\; a newline, tab and carriage return as \n, \t and \r; every
// other C0 control, DEL, each byte of a C1 control (U+0080 to U+009F,
// which UTF-8 writes C2 80 to C2 9F) and every byte that is not part of
// well-formed UTF-8 as \xHH (two lowercase hex digits). Everything else,
// spaces and well-formed non-ASCII letters included, is kept as it is.
std::string visible(const std::string& text);

#include "file_util.hpp"

// The output's name for the picture `input`: `input` with ".tga" added.
std::string output_name(const std::string& input);

// Reads the PIC file `input` and writes it as a TGA file at `output`.
// Messages name each as its shown() gives it.
std::string convert_picture(const file_ref& input, const file_ref& output);

// Reads the PIC file `input` and writes it as a TGA file at `input`.tga.
// Returns "" when the picture was written and no name was left behind;
// otherwise the one-line message that says why not (a picture written but
// with names the run could not remove is a failure too). Throws only what
// the standard library throws (std::bad_alloc).
std::string convert_picture(const std::string& input);
