/*
 * Draws the download's progress from values kept between calls. On a live terminal each update
 * stores its values and redraws the whole line; otherwise only saved pictures print, one line
 * each. Finish closes the live line and must come before other output.
 */
#include "cli/progress_bar.h"

#include <filesystem>

namespace lumacrest::cli {

TerminalProgress::TerminalProgress(std::ostream& out, bool live, const std::atomic<bool>& cancel)
    : out_(out), live_(live), cancel_(cancel) {}

std::string TerminalProgress::Bar(unsigned done, unsigned total, int width) {
    // Multiplied in 64 bits so large counts cannot wrap, then rounded down: 3 of 8 at width 30 is
    // 90 / 8, or 11 cells. A zero total gives an empty bar instead of a division by zero.
    const unsigned filled =
        total == 0 ? 0
                   : static_cast<unsigned>((static_cast<unsigned long long>(done) * width) / total);
    std::string bar = "[";
    for (int i = 0; i < width; ++i) bar += static_cast<unsigned>(i) < filled ? '#' : '.';
    return bar + "]";
}

void TerminalProgress::Started(unsigned total) {
    total_ = total;
    done_ = 0;
    if (live_) Draw();
}

void TerminalProgress::PictureProgress(int receivedKb, int expectedKb) {
    receivedKb_ = receivedKb;
    expectedKb_ = expectedKb;
    if (live_) Draw();
}

void TerminalProgress::PictureSaved(const jobs::DownloadStep& step) {
    done_ = step.done;
    timeLeft_ = step.timeLeft;
    receivedKb_ = 0;
    expectedKb_ = 0;
    if (live_) {
        Draw();
    } else {
        out_ << jobs::FormatCount(step.done, step.total) << "  "
             << std::filesystem::path(step.savedPath).filename().string() << "  " << step.timeLeft
             << " left\n";
        out_.flush();
    }
}

bool TerminalProgress::CancelRequested() {
    return cancel_.load();
}

void TerminalProgress::Draw() {
    out_ << '\r' << Bar(done_, total_, 30) << ' ' << jobs::FormatCount(done_, total_);
    // The escape sequence clears the rest of the line, or the tail of a longer earlier line would
    // remain.
    out_ << "  " << receivedKb_ << '/' << expectedKb_ << " KB  " << timeLeft_ << " left\x1b[K";
    out_.flush();
    drawn_ = true;
}

void TerminalProgress::Finish() {
    if (live_ && drawn_) out_ << '\n';
    drawn_ = false;
    out_.flush();
}

}  // namespace lumacrest::cli
