#pragma once

// kelvane-folder --into DIR: each output is written into a mirror of the
// pictures' trees under DIR instead of beside its picture, so that a tree
// the user may not write (a CD, a backup, another user's folder) can be
// converted as it is.
//
// Where a picture's output goes below DIR (its output_name added):
//   a picture a walk found      its path below the folder walked
//   any other name (an argument, a listed name)
//                               the name as given, an absolute one without
//                               its leading '/'
// with "." components and repeated slashes dropped. A name with a ".."
// component, or one that names no file below a folder ("/"), has no place
// under DIR and fails.
//
// Nothing is written outside DIR. The folders on the way are made (mode
// 0777 less the umask, as mkdir -p makes them) and opened one component at
// a time from DIR's descriptor, never through a symbolic link
// (O_NOFOLLOW|O_DIRECTORY), and a symbolic link at the output's own name
// fails the picture rather than being written through. DIR itself, given
// by the user, is opened as any path is (a link to a folder is followed).
// The output's own name is looked at here and then again by the output
// step, told to refuse a link there (file_ref::refuse_links): a link put
// at that name in between, by someone who may write that folder under DIR,
// fails the picture as a change another program made.
//
// Two pictures never share an output: plan() gives each output to the
// first picture of the list that reaches it, in the parent before any
// picture is handed out, so that which one fails does not depend on the
// order the workers finish in.

#include "file_util.hpp"
#include "picture_list.hpp"

#include <string>
#include <unordered_map>
#include <vector>

class mirror {
public:
    // Opens the folder `dir`, making it and the folders on its way when they
    // are missing. Returns 0 or an errno value.
    int open_into(const std::string& dir);

    // Notes which picture of `pictures` each output belongs to.
    void plan(const std::vector<listed_picture>& pictures);

    // The output of `picture`: "" with `folder` open on the folder under
    // DIR that holds it (made if need be) and `output` naming it there; or
    // the line that says why the picture has none.
    std::string output_of(const listed_picture& picture, descriptor& folder, file_ref& output) const;

private:
    // The line for a symbolic link at `link`, a path below DIR.
    std::string not_followed(const std::string& link) const;

    descriptor dir_;
    std::string given_;  // DIR as given, for messages
    std::string shown_;  // and ending in '/', in front of a path below it
    // The path of an output below DIR -> the name of the picture it is for.
    std::unordered_map<std::string, std::string> owner_;
};

// The path below DIR that `picture` is mirrored at, as described above.
// Returns false when it has none.
bool mirrored_path(const listed_picture& picture, std::string& path);
