#include "progress.hpp"

#include "file_util.hpp"
#include "platform.hpp"

#include <unistd.h>

#include <cstdlib>

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(250);

// The terminal's width in columns: as the terminal says, else $COLUMNS, else 80.
std::size_t terminal_width() {
    if (const std::size_t columns = platform::terminal_width(STDERR_FILENO)) return columns;
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 0 && value < 100000) return static_cast<std::size_t>(value);
    }
    return 80;
}

// Nothing more can be done for a progress line that cannot be written.
void write_all(const std::string& text) { write_in_full(STDERR_FILENO, text.data(), text.size()); }

// "0:41", "12:05" or "1:02:09".
std::string clock_text(long long seconds) {
    std::string text;
    const auto two = [&text](long long n) {
        text += static_cast<char>('0' + n / 10);
        text += static_cast<char>('0' + n % 10);
    };
    if (seconds >= 3600) {
        text += std::to_string(seconds / 3600);
        text += ':';
        two(seconds / 60 % 60);
    } else {
        text += std::to_string(seconds / 60);
    }
    text += ':';
    two(seconds % 60);
    return text;
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t total, std::size_t failed, std::size_t skipped,
                          std::chrono::steady_clock::duration elapsed) {
    std::string text = std::to_string(done) + "/" + std::to_string(total) + " done, " + std::to_string(failed) + " failed";
    const std::size_t worked = done > skipped ? done - skipped : 0;
    if (worked > 0 && done < total && elapsed.count() > 0) {
        // The rate so far, applied to what is left, rounded up to a second.
        const double per_picture = std::chrono::duration<double>(elapsed).count() / static_cast<double>(worked);
        const double left = per_picture * static_cast<double>(total - done);
        text += ", " + clock_text(static_cast<long long>(left + 0.999)) + " left";
    }
    return text;
}

progress_line::progress_line(bool wanted, std::size_t total)
    : shown_(wanted && ::isatty(STDERR_FILENO) == 1), total_(total), start_(std::chrono::steady_clock::now()) {}

// What wipes the line drawn, `drawn` columns long, leaving the cursor at
// the start of its row, on a terminal `width` columns wide now.
static std::string wipe(std::size_t drawn, std::size_t width) {
    if (drawn < width) {
        std::string blank(drawn + 2, ' ');
        blank.front() = '\r';
        blank.back() = '\r';
        return blank;
    }
    // Narrowed since it was drawn: spaces would wrap, and the terminal has
    // folded the line onto several rows, the cursor on the last. Up to the
    // first, and everything from there to the end of the screen cleared.
    const std::size_t rows_up = (drawn - 1) / width;
    std::string clear = "\r";
    if (rows_up > 0) clear.append("\033[").append(std::to_string(rows_up)).append("A");
    clear.append("\033[J");
    return clear;
}

void progress_line::update(std::size_t done, std::size_t failed, std::size_t skipped) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_at_ != std::chrono::steady_clock::time_point{} && now - drawn_at_ < redraw_interval) return;
    std::string text = progress_text(done, total_, failed, skipped, now - start_);
    const std::size_t width = terminal_width();
    text.resize(std::min(text.size(), width > 1 ? width - 1 : 0));
    // Over what a longer line drew before.
    const std::string line = (text.size() < drawn_length_ ? wipe(drawn_length_, width) : "\r") + text;
    write_all(line);
    drawn_length_ = text.size();
    drawn_at_ = now;
}

void progress_line::erase() {
    if (!shown_ || drawn_length_ == 0) return;
    write_all(wipe(drawn_length_, terminal_width()));
    drawn_length_ = 0;
    // Drawn again at the next update, if a quarter of a second has passed.
}
