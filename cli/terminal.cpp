/*
 * Asks Yes/No questions on the given streams and turns Ctrl-C into a flag that other code can
 * poll. A preset answer wins over everything, then a missing terminal means No, and only then is
 * input read. The interrupt flag is a file-wide pointer, so it must outlive the installed handler.
 */
#include "cli/terminal.h"

#include <csignal>

namespace lumacrest::cli {

Questions::Questions(std::istream& in, std::ostream& out, bool interactive, PresetAnswer preset)
    : in_(in), out_(out), interactive_(interactive), preset_(preset) {}

bool Questions::Ask(const std::string& question, bool yesByDefault) {
    if (preset_ != PresetAnswer::None) {
        const bool yes = preset_ == PresetAnswer::Yes;
        out_ << question << (yes ? " yes" : " no") << '\n';
        return yes;
    }
    if (!interactive_) {
        out_ << question << " no (not asked: no terminal; use --yes to answer yes)\n";
        return false;
    }
    for (;;) {
        out_ << question << (yesByDefault ? " [Y/n] " : " [y/N] ");
        out_.flush();
        std::string line;
        // End of input counts as No, even when an empty line would mean Yes.
        if (!std::getline(in_, line)) {
            out_ << '\n';
            return false;
        }
        if (line.empty()) return yesByDefault;
        if (line == "y" || line == "Y" || line == "yes" || line == "Yes") return true;
        if (line == "n" || line == "N" || line == "no" || line == "No") return false;
    }
}

namespace {
std::atomic<bool>* gInterruptFlag = nullptr;

extern "C" void OnInterrupt(int /*signal*/) {
    // exchange returns the old value, so only a press that finds the flag already set goes on to
    // the default action.
    if (gInterruptFlag != nullptr && !gInterruptFlag->exchange(true)) return;
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
}
}  // namespace

void InstallInterruptFlag(std::atomic<bool>* flag) {
    gInterruptFlag = flag;
    std::signal(SIGINT, OnInterrupt);
}

}  // namespace lumacrest::cli
