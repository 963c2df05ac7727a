#pragma once

// The conversion of one picture, as kelvane runs it and kelvane-folder
// runs it for each picture, and the text of its messages.

#include "file_util.hpp"
#include "names.hpp"

#include <string>

// Reads the PIC file `input` and writes it as a TGA file at `output`.
// Messages name each as its shown() gives it.
std::string convert_picture(const file_ref& input, const file_ref& output);

// Reads the PIC file `input` and writes it as a TGA file at `input`.tga.
// Returns "" when the picture was written and no name was left behind;
// otherwise the one-line message that says why not (a picture written but
// with names the run could not remove is a failure too). Throws only what
// the standard library throws (std::bad_alloc).
std::string convert_picture(const std::string& input);
