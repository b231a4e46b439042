// quorvane-tui's start-up and frame loop: symbols on the command line take
// the one symbol rule, the loop takes in what its data brings the moment the
// data's wake descriptor says so, not at its next look, and frames are paced
// only once they come thick and fast.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tui/app.h"
#include "tui/frame_pacer.h"
#include "tui_fakes.h"

namespace quorvane::tui {
namespace {

std::variant<TuiArgs, int> parse(std::vector<std::string> words, std::string& err) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    std::string out;
    return parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
}

TEST(TuiApp, SymbolsAreUpperCasedByTheOneRule) {
    std::string err;
    const auto args = parse({"quorvane-tui", "aapl", "straße", "brk.b"}, err);
    ASSERT_TRUE(std::holds_alternative<TuiArgs>(args)) << err;
    EXPECT_EQ(std::get<TuiArgs>(args).symbols, (std::vector<std::string>{"AAPL", "STRASSE", "BRK.B"}));

    const auto bad = parse({"quorvane-tui", "aa pl"}, err);
    ASSERT_TRUE(std::holds_alternative<int>(bad));
    EXPECT_EQ(std::get<int>(bad), 2);
    EXPECT_NE(err.find("Invalid symbol \"aa pl\""), std::string::npos) << err;
}

// Four frames go at once after a quiet moment; a steady stream then gets one
// per refresh; a quiet refresh gives one back.
TEST(TuiApp, FramesComeAtOnceAfterAQuietMomentAndAFloodIsPaced) {
    using namespace std::chrono_literals;
    FramePacer pacer(100ms, 4);
    const auto t0 = FramePacer::Clock::time_point{} + 1h;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pacer.may_draw(t0 + std::chrono::milliseconds(i))) << i;
        pacer.drew(t0 + std::chrono::milliseconds(i));
    }
    EXPECT_FALSE(pacer.may_draw(t0 + 5ms));
    EXPECT_EQ(pacer.free_at(), t0 + 100ms);
    pacer.drew(t0 + 100ms);
    EXPECT_EQ(pacer.free_at(), t0 + 200ms) << "one per refresh while it stays busy";
    EXPECT_TRUE(pacer.may_draw(t0 + 400ms));
    pacer.drew(t0 + 400ms);
    EXPECT_TRUE(pacer.may_draw(t0 + 401ms)) << "quiet time gave frames back";
    FramePacer unpaced(0ms, 4);
    for (int i = 0; i < 10; ++i) unpaced.drew(t0);
    EXPECT_TRUE(unpaced.may_draw(t0));
}

// A terminal whose keys come through a pipe, so read() waits as on a real
// terminal: on the keys and the wake descriptor, for the time given. It
// records why each read returned and the watch list's first row of each frame.
class PipeTerminal final : public TerminalBackend {
public:
    enum class Woke { Key, Wake, TimedOut };

    PipeTerminal() { EXPECT_EQ(::pipe(keys_), 0); }
    ~PipeTerminal() override {
        ::close(keys_[0]);
        ::close(keys_[1]);
    }
    void press(char key) { ASSERT_EQ(::write(keys_[1], &key, 1), 1); }

    int width() const override { return 80; }
    int height() const override { return 24; }
    void draw(const Grid& grid) override {
        frames.push_back(grid.row_text(3));
        if (on_draw) on_draw();
    }
    std::optional<int> read(int timeout_ms, int wake_fd) override {
        pollfd fds[2] = {{keys_[0], POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            char c = 0;
            EXPECT_EQ(::read(keys_[0], &c, 1), 1);
            woke.push_back(Woke::Key);
            return c;
        }
        woke.push_back(n > 0 ? Woke::Wake : Woke::TimedOut);
        if (on_read) on_read();
        return std::nullopt;
    }
    bool stop_requested() const override { return false; }

    std::vector<std::string> frames;
    std::vector<Woke> woke;
    std::function<void()> on_draw, on_read;

private:
    int keys_[2] = {-1, -1};
};

void PrintTo(PipeTerminal::Woke woke, std::ostream* os) {
    *os << (woke == PipeTerminal::Woke::Key ? "Key" : woke == PipeTerminal::Woke::Wake ? "Wake" : "TimedOut");
}

// Data that changes only when the test says so, and then makes its eventfd
// readable, as the live session does.
class EventSource final : public ViewSource {
public:
    EventSource() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~EventSource() override { ::close(fd_); }
    void push(double last) {
        pending_ = last;
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    bool poll(ViewModel& vm, std::int64_t) override {
        std::uint64_t count = 0;
        (void)::read(fd_, &count, sizeof count);
        if (!pending_) return false;
        vm.quotes["AAPL"].last = *pending_;
        pending_.reset();
        return true;
    }
    int wake_fd() const override { return fd_; }

private:
    int fd_;
    std::optional<double> pending_;
};

// A quote pushed while the loop sleeps wakes it: the very next read returns
// for the wake descriptor and the next frame shows the quote, with no read
// running out its time in between (the loop's own sleep is up to a second
// here, until the clock turns).
TEST(TuiApp, APushedQuoteIsTakenInOnTheWakeNotOnATick) {
    PipeTerminal terminal;
    EventSource source;
    FakeController controller;
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    keyboard.watch("AAPL");
    std::size_t woke_before_push = 0;
    bool pushed = false;
    terminal.on_draw = [&] {
        if (!pushed) {
            pushed = true;
            woke_before_push = terminal.woke.size();
            source.push(187.43);
        } else if (terminal.frames.back().find("187.43") != std::string::npos) {
            terminal.press('q');
        }
    };
    // Bounded: a loop that misses the wake gives up after a few reads.
    terminal.on_read = [&] {
        if (terminal.woke.size() > woke_before_push + 3) terminal.press('q');
    };
    EXPECT_EQ(run_screen(terminal, keyboard, source, std::chrono::milliseconds(0)), 0);

    ASSERT_GE(terminal.frames.size(), 2u);
    EXPECT_NE(terminal.frames.back().find("187.43"), std::string::npos) << terminal.frames.back();
    ASSERT_GT(terminal.woke.size(), woke_before_push);
    const std::vector<PipeTerminal::Woke> after(terminal.woke.begin() + static_cast<long>(woke_before_push),
                                                terminal.woke.end());
    EXPECT_EQ(after, (std::vector<PipeTerminal::Woke>{PipeTerminal::Woke::Wake, PipeTerminal::Woke::Key}))
        << "the quote was taken in on the wake, drawn, and q quit";
}

}  // namespace
}  // namespace quorvane::tui
