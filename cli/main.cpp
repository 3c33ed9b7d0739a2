// lumacrest-cli: the camera's pictures and settings without a window.
#include "cli/cli_context.h"
#include "cli/terminal.h"

#include <atomic>
#include <iostream>
#include <unistd.h>

namespace {

// The folder of the running program, where the firmware packs are installed.
std::string ProgramFolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    static std::atomic<bool> cancel{false};
    lumacrest::cli::InstallInterruptFlag(&cancel);
    lumacrest::cli::CliContext context{std::cout, std::cerr, std::cin};
    context.interactive = ::isatty(STDIN_FILENO) != 0;
    context.liveProgress = ::isatty(STDOUT_FILENO) != 0;
    context.cancel = &cancel;
    context.programFolder = ProgramFolder();
    return lumacrest::cli::RunCli(argc, argv, context);
}
