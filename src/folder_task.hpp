#pragma once

// One picture of kelvane-folder's list, converted in a worker process: what
// kelvane --input does for it, and the words it would print.

#include "picture_list.hpp"

#include <string>

enum class outcome { converted, failed, skipped };

class mirror;

struct task_options {
    bool update = false;                 // skip a picture whose .tga is newer than it
    const mirror* into = nullptr;        // --into: where the outputs go, instead of beside the pictures
    const picture_list* walk = nullptr;  // the list the pictures come from, for the folders it walked
};

// Converts `picture`; on failure, `message` is the line kelvane would print.
// A picture that a walk found is read, and its output made, in the folder
// the walk found it in, opened again from the folder the walk started from
// without following any symbolic link (open_folder_below); a folder that is
// not that one any more fails the picture as another program's change. A
// FIFO, a device or a socket, as the picture or at its output, is refused
// at once (file_ref::refuse_special).
outcome convert_listed(const listed_picture& picture, const task_options& options, std::string& message);
