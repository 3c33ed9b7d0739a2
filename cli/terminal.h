// Talking to the user on the terminal: Yes/No questions answered by the user or
// by --yes/--no, and Ctrl-C as a request to stop after the picture in progress.
#pragma once

#include <atomic>
#include <istream>
#include <ostream>
#include <string>

namespace lumacrest::cli {

enum class PresetAnswer { None, Yes, No };

class Questions {
  public:
    Questions(std::istream& in, std::ostream& out, bool interactive, PresetAnswer preset);

    // Asks a Yes/No question; `yesByDefault` is the answer to an empty line.
    // Without a terminal and without a preset answer the question is not asked
    // and the answer is No, so nothing destructive happens unasked.
    bool Ask(const std::string& question, bool yesByDefault);

    PresetAnswer preset() const { return preset_; }

  private:
    std::istream& in_;
    std::ostream& out_;
    bool interactive_;
    PresetAnswer preset_;
};

// Installs a SIGINT handler that sets `flag` the first time; a second Ctrl-C
// ends the program at once as usual.
void InstallInterruptFlag(std::atomic<bool>* flag);

}  // namespace lumacrest::cli
