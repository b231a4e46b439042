/*
 * Carries diagnostics from any thread to a replaceable sink. Messages are filtered by level, then
 * written through a shared reference to the current sink; the built-in sink writes to stderr and
 * also appends log lines to a file when a path is set. The sink, the path and stderr are shared by
 * the whole process, each under its own lock.
 */
#include "quorvane/utf8.h"
#include "quorvane/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace quorvane {
namespace {

std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}

struct LogFile {
    std::shared_mutex lock;
    std::optional<std::string> path;  // guarded by lock
};

LogFile& log_file() {
    static LogFile f;
    return f;
}

// Loops because write may take only part of the text; an interrupted call is retried, while
// another error drops the rest silently.
void write_all(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::shared_ptr<DiagnosticSink> default_sink() {
    static const auto sink = std::make_shared<StderrSink>();
    return sink;
}

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<DiagnosticSink> sink = default_sink();  // guarded by mutex
};

// Never destroyed: detached stream threads may still log while the process exits.
SinkSlot& sink_slot() {
    static auto* slot = new SinkSlot;
    return *slot;
}

// A reference of its own, so the sink outlives a replacement while in use.
std::shared_ptr<DiagnosticSink> current_sink() {
    auto& slot = sink_slot();
    std::lock_guard guard(slot.mutex);
    return slot.sink;
}

std::string local_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // Milliseconds are zero-padded to three digits, so 42 ms ends the stamp with ".042".
    return fmt::format("{}.{:03}", buf, ms);
}

}  // namespace

bool debug_enabled() {
    // Evaluated once, on first use; later changes to the environment have no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("QUORVANE_DEBUG");
        return value != nullptr && utf8::valid(value);
    }();
    return enabled;
}

void StderrSink::write(Line kind, std::string_view text) {
    {
        std::lock_guard guard(stderr_mutex());
        // Text still buffered by stdio goes out first, because the direct write below bypasses
        // that buffer and would overtake it.
        std::fflush(stderr);
        write_all(STDERR_FILENO, text);
    }
    if (kind == Line::Log) append_to_log_file(text);
}

void set_diagnostic_sink(std::shared_ptr<DiagnosticSink> sink) {
    auto& slot = sink_slot();
    std::lock_guard guard(slot.mutex);
    // A null sink restores the shared default, so the slot never holds null and callers can use it
    // unchecked.
    slot.sink = sink ? std::move(sink) : default_sink();
}

bool diagnostic_enabled(Level level) { return level != Level::Debug || debug_enabled(); }

void to_diagnostics(Level level, std::string_view text) {
    if (diagnostic_enabled(level)) current_sink()->write(DiagnosticSink::Line::Plain, text);
}

void to_diagnostics(std::string_view text) { to_diagnostics(Level::Always, text); }

void log_line(Level level, std::string_view message) {
    if (!diagnostic_enabled(level)) return;
    const std::string line = fmt::format("[{}] {}\n", local_timestamp(), message);
    current_sink()->write(DiagnosticSink::Line::Log, line);
}

void log_always(std::string_view message) { log_line(Level::Always, message); }

void append_to_log_file(std::string_view line) {
    auto& file = log_file();
    // Appends share the lock and may overlap; set_log_file takes it exclusively and so waits for
    // them before changing the path.
    std::shared_lock guard(file.lock);
    if (!file.path) return;
    const int fd = ::open(file.path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

int open_private_log(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st{};
    // The mode given to open counts only for a new file, so an existing one is tightened here:
    // 0644 & 077 is 044, not zero, and becomes 0600. Files of another owner and non-regular files
    // keep their mode. The caller must close the returned descriptor.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        (void)::fchmod(fd, 0600);
    return fd;
}

void set_log_file(std::optional<std::string> path) {
    auto& file = log_file();
    std::unique_lock guard(file.lock);
    file.path = std::move(path);
}

}  // namespace quorvane
