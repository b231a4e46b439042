#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quorvane/debug.h"

namespace quorvane::cli {

void StdConsole::out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void StdConsole::err(std::string_view text) {
    if (err_fd_ < 0) {
        write_stderr(text);
        return;
    }
    // Only the main thread writes here; the core's threads write to descriptor 2.
    while (!text.empty()) {
        const ssize_t n = ::write(err_fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void StdConsole::silence_diagnostics() {
    if (err_fd_ >= 0) return;
    const int kept = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (kept >= 0 && null >= 0) {
        std::fflush(stderr);
        if (::dup2(null, STDERR_FILENO) >= 0) {
            err_fd_ = kept;
            ::close(null);
            return;
        }
    }
    if (kept >= 0) ::close(kept);
    if (null >= 0) ::close(null);
}

}  // namespace quorvane::cli
