#pragma once

// The progress line kelvane-folder draws on a terminal: one line on
// standard error, redrawn in place with a carriage return.

#include <chrono>
#include <cstddef>
#include <string>

// "37/2000 done, 2 failed, 0:41 left". The time left is reckoned from the
// pictures worked on, the `skipped` of those `done` left out (a skip takes
// no time); it is left out while none was worked on, when everything is
// done, or when `elapsed` is zero.
std::string progress_text(std::size_t done, std::size_t total, std::size_t failed, std::size_t skipped,
                          std::chrono::steady_clock::duration elapsed);

class progress_line {
public:
    // Shown only when `wanted` and standard error is a terminal.
    progress_line(bool wanted, std::size_t total);

    // Redraws the line, at most four times a second, cut to the width of
    // the terminal less one column (so that it never wraps).
    void update(std::size_t done, std::size_t failed, std::size_t skipped);

    // Clears the line, before another line is printed or at the end; the
    // whole of it, the terminal having been narrowed since it was drawn.
    void erase();

private:
    bool shown_;
    std::size_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_at_{};
    std::size_t drawn_length_ = 0;
};
