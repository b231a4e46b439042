// The diagnostic sink: with one installed, every line of the core reaches it
// and nothing reaches file descriptor 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "dxtrade/ws.h"
#include "dxtrade_sim_process.h"
#include "fake_tws_process.h"
#include "quorvane/debug.h"
#include "quorvane/ibkr.h"

namespace quorvane {
namespace {

// Keeps log lines and plain lines in separate strings so that tests can tell which way a line
// came. One mutex guards both, as a write may come from another thread while the test reads, and
// the readers return copies that stay valid after the lock is released.
class CapturingSink final : public DiagnosticSink {
public:
    void write(Line kind, std::string_view text) override {
        std::lock_guard g(mutex_);
        (kind == Line::Log ? log_ : plain_) += text;
    }
    std::string log() {
        std::lock_guard g(mutex_);
        return log_;
    }
    std::string plain() {
        std::lock_guard g(mutex_);
        return plain_;
    }

private:
    std::mutex mutex_;
    std::string log_, plain_;
};

// Points file descriptor 2 at a temporary file for one scope.
class Fd2Capture {
public:
    Fd2Capture() : path_(std::filesystem::temp_directory_path() / fmt::format("fd2-{}", ::getpid())) {
        // Text still buffered for the real stderr has to go out first, or it would land in the
        // capture file.
        std::fflush(stderr);
        // Keeps the original stderr open under a second number, so that restore() can put it back.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~Fd2Capture() { restore(); }
    // Restores fd 2 and returns what was written to it.
    std::string finish() {
        // Restoring comes first because it flushes stderr into the capture file. Reading before
        // that could miss the last lines.
        restore();
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        std::filesystem::remove(path_);
        return text.str();
    }

private:
    void restore() {
        // Runs from finish() and again from the destructor. The value -1 marks the work as done,
        // so the second call does not close a descriptor number that may be in use elsewhere by
        // then.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path path_;
    int saved_ = -1;
};

class SinkInstalled : public ::testing::Test {
protected:
    void SetUp() override { set_diagnostic_sink(sink_); }
    // The sink and the log file are global settings, so both are reset here, even after a failed
    // assertion, to keep them out of later tests.
    void TearDown() override {
        set_diagnostic_sink(nullptr);
        set_log_file(std::nullopt);
    }
    std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

TEST_F(SinkInstalled, ConnectLinesReachTheSinkAndNothingReachesFd2) {
    // The rigs start before fd 2 is taken, so their own output cannot count.
    test_support::FakeTwsProcess tws(test_support::FakeTwsProcess::scenario("basic"));
    auto sim = test_support::SimProcess::start("demo");
    ASSERT_TRUE(sim) << "simulator did not start";

    Fd2Capture fd2;
    auto session = ibkr::connect(tws.config(7100));
    auto channel = dxtrade::handshake(sim->url, "JSESSIONID=s1");
    // Ends the capture before the first assertion, so that only the two connects are measured.
    const std::string on_fd2 = fd2.finish();

    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(channel) << channel.error().display();
    EXPECT_EQ(on_fd2, "");
    const std::string plain = sink_->plain();
    EXPECT_NE(plain.find(fmt::format("[ibkr] connecting to 127.0.0.1:{} with client_id=", tws.port())),
              std::string::npos)
        << plain;
    EXPECT_NE(plain.find("[ibkr] connected successfully (server_version=176)\n"), std::string::npos) << plain;
    const std::string log = sink_->log();
    // Log lines carry a bracketed prefix whose content varies, so only its start and the text that
    // follows it are matched.
    EXPECT_TRUE(log.starts_with("[20")) << log;
    EXPECT_NE(log.find("] [wire/ws-handshake-tx] url="), std::string::npos) << log;
    EXPECT_NE(log.find("] [wire/ws-rx] opcode=Text"), std::string::npos) << log;
    dxtrade::close_channel(*channel->channel);
}

TEST_F(SinkInstalled, TheSinkDecidesAboutTheLogFileAndNullRestoresTheDefault) {
    const auto path = std::filesystem::temp_directory_path() / fmt::format("sink-log-{}", ::getpid());
    std::filesystem::remove(path);
    set_log_file(path.string());
    Fd2Capture fd2;
    // With a sink installed this line reaches neither fd 2 nor the log file, although a log file
    // is set. append_to_log_file on the next line still writes to the file.
    log_always("to the sink only");
    append_to_log_file("kept\n");
    // From here the default applies: to_diagnostics writes to fd 2 alone, and log_always writes to
    // fd 2 and to the log file.
    set_diagnostic_sink(nullptr);
    to_diagnostics("default again\n");
    log_always("both");
    const std::string on_fd2 = fd2.finish();

    std::ifstream in(path);
    std::stringstream file;
    file << in.rdbuf();
    std::filesystem::remove(path);
    EXPECT_NE(sink_->log().find("] to the sink only\n"), std::string::npos);
    EXPECT_TRUE(on_fd2.starts_with("default again\n[")) << on_fd2;
    EXPECT_TRUE(on_fd2.ends_with("] both\n")) << on_fd2;
    // "kept" directly followed by a bracket shows that neither the sink's line nor "default again"
    // came between them in the file.
    EXPECT_TRUE(file.str().starts_with("kept\n[")) << file.str();
    EXPECT_TRUE(file.str().ends_with("] both\n")) << file.str();
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A debug log is private whether it is new or was left wider by an older
// run, and is never opened through a symbolic link (whose target keeps its mode).
TEST(PrivateLog, NewAndExistingLogsAre0600AndLinksAreRefused) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("quorvane-log-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Returns 0 when stat fails. That equals none of the modes expected below, so a missing file
    // fails the check.
    auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    const fs::path wide = dir / "wide.log";
    std::ofstream(wide) << "old\n";
    ::chmod(wide.c_str(), 0644);
    // One log does not exist yet and the other is 0644 with old text in it, so the mode has to be
    // set on opening as well as on creation.
    for (const fs::path& log : {dir / "new.log", wide}) {
        const int fd = open_private_log(log.string());
        ASSERT_GE(fd, 0) << log;
        ::close(fd);
        EXPECT_EQ(mode(log), 0600u) << log;
    }
    const fs::path target = dir / "target";
    std::ofstream(target) << "x";
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, dir / "link.log");
    EXPECT_EQ(open_private_log((dir / "link.log").string()), -1);
    // The refusal must come before any change: the target still has its wider mode and its single
    // byte, so it was neither given a new mode nor truncated.
    EXPECT_EQ(mode(target), 0644u);
    EXPECT_EQ(fs::file_size(target), 1u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane
