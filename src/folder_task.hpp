#pragma once

// One picture of kelvane-folder's list, converted in a worker process: what
// kelvane --input does for it, and the words it would print.

#include "picture_list.hpp"

#include <string>

enum class outcome { converted, failed, skipped };

class mirror;

struct task_options {
    bool update = false;           // skip a picture whose .tga is newer than it
    const mirror* into = nullptr;  // --into: where the outputs go, instead of beside the pictures
};

// Converts `picture`; on failure, `message` is the line kelvane would print.
outcome convert_listed(const listed_picture& picture, const task_options& options, std::string& message);
