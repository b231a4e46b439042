// The "[state]" diagnostic lines, checked in a fresh child process so the
// once-only QUORVANE_DEBUG switch can be turned on.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "quorvane/debug.h"
#include "quorvane/state.h"

namespace quorvane {
namespace {

// Points file descriptor 2 at a temporary file, runs body and returns what it wrote to standard
// error. The redirection is not undone, so the callers run this in an EXPECT_EXIT child, which
// ends soon after.
std::string run_with_debug_capture(void (*body)()) {
    char path[] = "/tmp/qv-state-XXXXXX";
    const int fd = mkstemp(path);
    dup2(fd, STDERR_FILENO);
    body();
    std::fflush(stderr);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

// The order of the events decides the lines. The two orders for B come before any account is
// current, so they are held without a line, and the Accounts event then reports applying 2
// buffered orders. The switch to Z, which is not in the list, gives both a switch line and a
// not-found line.
void events() {
    AppState s;
    s.apply(ev::Orders{"B", {Order{}, Order{}}});
    Account b{.id = "B", .account_code = "BC", .paper = true};
    s.apply(ev::Accounts{{b}, b});
    AccountMetrics m;
    m.equity = 1000;
    s.apply(ev::AccountMetrics{m, "B"});
    s.apply(ev::AccountSwitched{"Z"});
    s.apply(ev::ShortLocateDestinations{{"LOC1", "LOC2"}});
    s.apply(ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 1.5}});
    Instrument inst{.symbol = "AAPL", .additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}}};
    s.apply(ev::Instruments{{inst}});
    s.apply(ev::UserSettings{{{"k", "v"}}});
}

// Compared as one text, so a missing, extra or reordered line fails.
const char* kExpected =
    "[state] ACCOUNTS: old_current=None new_current=Some(\"B\") available=1\n"
    "[state] Account changed \u2014 metrics_cached=false\n"
    "[state] Applying 2 buffered orders for account B\n"
    "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"B\") matches=true\n"
    "[state] Metrics values: equity=Some(1000.0) bp=None openPl=None dayRpl=None\n"
    "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=Z\n"
    "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"
    "[state] SHORT_LOCATE_DESTINATIONS: [\"LOC1\", \"LOC2\"]\n"
    "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.5) ask=None last=None\n"
    "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"EASY_TO_BORROW\": \"true\"})\n"
    "[state] USER_SETTINGS: 1 keys\n";

// The threadsafe style starts the test program anew for each child, so no earlier test has read
// the switch there. The child reports its comparison through the exit code, 0 for a match and 1
// otherwise.
TEST(StateDebugLines, WrittenOnlyWithQuorvaneDebug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QUORVANE_DEBUG", "", 1);
            const std::string got = run_with_debug_capture(events);
            std::exit(got == kExpected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            unsetenv("QUORVANE_DEBUG");
            const std::string got = run_with_debug_capture(events);
            // Set after the first use: stays off.
            setenv("QUORVANE_DEBUG", "1", 1);
            std::exit(got.empty() && !debug_enabled() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A value whose bytes are not valid UTF-8 leaves the switch off.
    EXPECT_EXIT(
        {
            setenv("QUORVANE_DEBUG", "\xff\xfe", 1);
            std::exit(debug_enabled() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// The wire log and Always lines are written in every run; Debug lines only
// with QUORVANE_DEBUG. Each line names its level, so the output shows which
// got through.
void one_line_per_level() {
    log_line(Level::Wire, "wire");
    log_line(Level::Debug, "debug");
    log_always("always");
    to_diagnostics(Level::Wire, "plain-wire\n");
    to_diagnostics(Level::Debug, "plain-debug\n");
    to_diagnostics("plain-always\n");
}

// Drops the leading time stamp and ends each line with a space instead of a newline, so
// "[2024-01-02 03:04:05.678] wire" gives "wire ". Looking for "[20" keeps lines that start with
// another bracket, such as "[state]", whole.
std::string without_timestamps(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[20")) line.erase(0, line.find("] ") + 2);
        out += line + " ";
    }
    return out;
}

TEST(DiagnosticLevels, DebugLinesOnlyWithQuorvaneDebug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("QUORVANE_DEBUG");
            const std::string got = without_timestamps(run_with_debug_capture(one_line_per_level));
            std::exit(got == "wire always plain-wire plain-always " ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The same six calls with the switch on add only debug and plain-debug, each at its place in
    // the call order.
    EXPECT_EXIT(
        {
            setenv("QUORVANE_DEBUG", "1", 1);
            const std::string got = without_timestamps(run_with_debug_capture(one_line_per_level));
            std::exit(got == "wire debug always plain-wire plain-debug plain-always " ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A log file that cannot be opened must not keep the line from standard error. The 28 characters
// are a bracket, 23 for the stamp, a bracket and 3 for the rest; the point before the milliseconds
// is at index 20, after one bracket and 19 characters of date and time.
TEST(LogAlways, LineShapeAndUnreachableLogFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_log_file("/nonexistent-dir/x/log.txt");
            const std::string got = run_with_debug_capture([] { log_always("x"); });
            // "[YYYY-MM-DD HH:MM:SS.mmm] x\n"
            const bool ok = got.size() == 28 && got[0] == '[' && got[24] == ']' && got.substr(25) == " x\n" &&
                            got[20] == '.';
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LogAlways, AppendsToLogFile) {
    char path[] = "/tmp/qv-log-XXXXXX";
    close(mkstemp(path));
    set_log_file(std::string(path));
    log_always("first");
    log_always("second");
    // This test runs in the test process itself, so the log file is turned off again; otherwise
    // later tests would go on logging to it.
    set_log_file(std::nullopt);
    std::ifstream in(path);
    std::string l1, l2;
    std::getline(in, l1);
    std::getline(in, l2);
    unlink(path);
    EXPECT_TRUE(l1.ends_with("] first")) << l1;
    EXPECT_TRUE(l2.ends_with("] second")) << l2;
}

}  // namespace
}  // namespace quorvane
