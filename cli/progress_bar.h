// The download's progress on the terminal: pictures done of the total as
// "%03u/%03u", kilobytes of the picture in progress and the time estimate.
#pragma once

#include "camera/jobs/download_runner.h"

#include <atomic>
#include <ostream>
#include <string>

namespace lumacrest::cli {

class TerminalProgress : public jobs::DownloadView {
  public:
    // `live` redraws one line in place (a terminal); otherwise one line per picture.
    // `cancel` is the flag the interrupt handler sets.
    TerminalProgress(std::ostream& out, bool live, const std::atomic<bool>& cancel);

    void Started(unsigned total) override;
    void PictureProgress(int receivedKb, int expectedKb) override;
    void PictureSaved(const jobs::DownloadStep& step) override;
    bool CancelRequested() override;

    // Ends the live line so that later messages start on a fresh line.
    void Finish();

    // The bar itself: `width` cells, filled in proportion to done / total.
    static std::string Bar(unsigned done, unsigned total, int width);

  private:
    void Draw();

    std::ostream& out_;
    bool live_;
    const std::atomic<bool>& cancel_;
    unsigned done_ = 0;
    unsigned total_ = 0;
    int receivedKb_ = 0;
    int expectedKb_ = 0;
    std::string timeLeft_ = jobs::kNoTimeLeft;
    bool drawn_ = false;
};

}  // namespace lumacrest::cli
