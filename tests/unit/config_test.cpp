/*
 * Checks how the TOML configuration is found, loaded and written back, using real files in a
 * scratch directory made for each fixture test. Most tests write a text, pass it to Config::load
 * and check the fields or the error message. The rewrite tests go on to turn the loaded Config
 * back into text with to_toml, and most of them load that text again, so a setting that is read
 * but not written shows up as a difference. Writing to disk through write_file_atomically has its
 * own tests for mode, leftovers and links.
 */
#include "quorvane/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal. The unique name keeps tests that run at the same time
        // apart.
        char tmpl[] = "/tmp/qv-config-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/config.toml";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces the whole file on each call. The unnamed stream is destroyed at the end of the
    // statement, which flushes and closes it, so a load on the next line sees the full text.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes the text, expects the load to fail and returns the message for the caller to compare.
    // If the load succeeds after all, it returns an empty text, which fails the callers'
    // comparisons too, and error() is not called on a result that holds a value.
    std::string load_error(const std::string& text) {
        write(text);
        auto r = Config::load(path_);
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(read(), text) << "a failed load must leave the file untouched";
        return r ? "" : r.error().display();
    }

    std::string dir_;
    std::string path_;
};

TEST_F(ConfigFile, MinimalFileGetsEveryDefault) {
    // A [broker] table with base_url is the least a file may contain: LoadErrors shows that
    // leaving out either one is an error.
    write("[broker]\nbase_url = \"https://x\"\n");
    auto cfg = Config::load(path_);
    ASSERT_TRUE(cfg) << cfg.error().display();
    EXPECT_EQ(cfg->broker.broker_type, BrokerType::Dxtrade);
    EXPECT_FALSE(cfg->account.id);
    EXPECT_FALSE(cfg->account.allow_live);
    EXPECT_EQ(cfg->tui.refresh_ms, 100u);
    EXPECT_EQ(cfg->hotkeys, default_hotkeys());
    EXPECT_EQ(cfg->hotkeys.size(), 6u);
    EXPECT_FALSE(cfg->broker.client_id);
}

TEST_F(ConfigFile, FullFile) {
    // theme has to stand before the first table header, because in TOML a key after a header
    // belongs to that table.
    write(R"(theme = "dark"
[broker]
broker_type = "ibkr"
base_url = "https://x"
gateway_address = "127.0.0.1:7497"
client_id = 17
[account]
id = "ACC1"
allow_live = true
[tui]
debug_log = "/tmp/x.log"
[[hotkeys]]
key = "F1"
action = "limit_buy"
quantity = 3
)");
    auto cfg = Config::load(path_);
    ASSERT_TRUE(cfg) << cfg.error().display();
    EXPECT_EQ(cfg->broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(cfg->broker.gateway_address, "127.0.0.1:7497");
    EXPECT_EQ(cfg->broker.client_id, 17);
    EXPECT_EQ(cfg->account.id, "ACC1");
    EXPECT_TRUE(cfg->account.allow_live);
    EXPECT_EQ(cfg->tui.refresh_ms, 100u);
    EXPECT_EQ(cfg->tui.debug_log, "/tmp/x.log");
    // One [[hotkeys]] entry gives a list of one: the file's bindings replace the six defaults and
    // are not added to them.
    ASSERT_EQ(cfg->hotkeys.size(), 1u);
    // The file has the integer 3, and the field holds a floating-point 3.0, so whole numbers are
    // accepted for quantities.
    EXPECT_EQ(cfg->hotkeys[0].quantity, 3.0);
    EXPECT_EQ(cfg->theme, "dark");
}

TEST_F(ConfigFile, LoadErrors) {
    const std::string p = path_;
    struct Case {
        const char* text;
        std::string expected;
    };
    // Each text breaks one rule, and the whole message is compared. Broker names are
    // case-sensitive, so IBKR is refused; hotkey entries are counted from 1 in messages; and
    // 3000000000 is above the 32-bit maximum of 2147483647, so it has to be reported and not
    // wrapped.
    const Case cases[] = {
        {"[account]\nid = \"x\"\n", "config error: Failed to parse " + p + ": missing field `broker`"},
        {"[broker]\nbroker_type = \"ibkr\"\n", "config error: Failed to parse " + p + ": missing field `base_url` in [broker]"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n",
         "config error: Failed to parse " + p +
             ": unknown variant `IBKR`, expected `dxtrade` or `ibkr` for key `broker_type` in [broker]"},
        {"[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n",
         "config error: Failed to parse " + p + ": invalid type: string, expected a boolean for key `allow_live` in [account]"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"F1\"\n",
         "config error: Failed to parse " + p + ": missing field `action` in [[hotkeys]] entry 1"},
        {"[broker]\nbase_url = \"u\"\nclient_id = 3000000000\n",
         "config error: Failed to parse " + p +
             ": invalid value: integer `3000000000`, expected i32 for key `client_id` in [broker]"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.expected) << c.text;
    // The TOML reader's own errors: a duplicate key and malformed text.
    EXPECT_TRUE(load_error("[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n").starts_with("config error: Failed to parse " + p + ": "));
    // Only the start of the message is compared for these two texts, since the rest comes from the
    // TOML reader and its wording is not fixed here.
    EXPECT_TRUE(load_error("[broker\n").starts_with("config error: Failed to parse " + p + ": "));
    // The byte 0xff occurs in no valid UTF-8 text. It is reported as a failure to read and not to
    // parse, which keeps encoding errors apart from TOML errors.
    EXPECT_EQ(load_error("[broker]\nbase_url = \"\xff\"\n"),
              "config error: Failed to read " + p + ": stream did not contain valid UTF-8");
}

TEST_F(ConfigFile, MissingFileCreatesNothing) {
    // Neither the file nor its directory exists. A failed load must not create the directory,
    // whereas write_file_atomically does create missing parents.
    const std::string missing = dir_ + "/sub/config.toml";
    auto r = Config::load(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "config error: Config file not found: " + missing + ". Copy config.example.toml to " + missing);
    EXPECT_FALSE(fs::exists(dir_ + "/sub"));
}

TEST_F(ConfigFile, DefaultPathFromXdgConfigHomeElseHome) {
    const std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    const char* old_xdg_env = getenv("XDG_CONFIG_HOME");
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer that
    // getenv returned. The environment belongs to the whole process, so the values are put back at
    // the end for the tests that follow.
    const std::optional<std::string> old_xdg = old_xdg_env ? std::optional<std::string>(old_xdg_env) : std::nullopt;
    setenv("HOME", dir_.c_str(), 1);
    const std::string under_home = dir_ + "/.config/quorvane/config.toml";
    // (XDG_CONFIG_HOME or none when unset, the default path)
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, under_home},
        {"", under_home},                   // empty: ignored
        {"relative/dir", under_home},       // not absolute: ignored
        {"/xdg/conf", "/xdg/conf/quorvane/config.toml"},
    };
    for (const auto& [xdg, expected] : cases) {
        if (xdg) setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(default_config_path().value(), expected) << xdg.value_or("(unset)");
    }
    // With both variables gone there is nothing left to build a path from, so the function has to
    // return an error and not a relative path.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    EXPECT_EQ(default_config_path().error().display(), "config error: Cannot determine home directory");
    setenv("HOME", old_home.c_str(), 1);
    if (old_xdg) setenv("XDG_CONFIG_HOME", old_xdg->c_str(), 1);
}

TEST_F(ConfigFile, CredentialsNeverReturnedAndKeptWhenOnlyOneIsSet) {
    // A username with an empty password is the half-filled case: neither value may appear in the
    // returned Config, and the file must keep its exact bytes, username included.
    const std::string text = "[broker]\nbase_url = \"u\"\nusername = \"bob\"\npassword = \"\"\n";
    write(text);
    auto cfg = Config::load(path_);
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(cfg->broker.username);
    EXPECT_FALSE(cfg->broker.password);
    EXPECT_FALSE(cfg->broker.session_username);
    EXPECT_EQ(read(), text);
}

// Works on a Config built in memory, so it needs no file. The whole text is compared, which fixes
// the order of tables and keys, the blank lines and the form of numbers.
TEST(ConfigToml, WriteBackOrderAndForm) {
    Config cfg;
    cfg.theme = "dark";
    cfg.broker.base_url = "https://demo \"x\"";
    cfg.broker.client_id = 7;
    cfg.account.id = "A1";
    // The first binding sets both optional numbers and the second sets neither, so the expected
    // text shows that an unset value leaves out its line entirely.
    cfg.hotkeys = {{"Alt+1", "limit_sell", 1.0, 0.05}, {"Shift+X", "close_position", std::nullopt, std::nullopt}};
    // Quotes inside base_url are escaped, and a whole quantity is written as 1.0 so that it stays
    // a float. allow_live and refresh_ms are written even at their defaults.
    EXPECT_EQ(*to_toml(cfg),
              "theme = \"dark\"\n\n"
              "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://demo \\\"x\\\"\"\nclient_id = 7\n\n"
              "[account]\nid = \"A1\"\nallow_live = false\n\n"
              "[tui]\nrefresh_ms = 100\n\n"
              "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 1.0\nprice_offset = 0.05\n\n"
              "[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_position\"\n");
    // TOML integers are signed 64-bit, so 18446744073709551615 has no valid form. to_toml has to
    // return no text here and not a wrapped, negative number.
    cfg.tui.refresh_ms = ~0ull;
    EXPECT_FALSE(to_toml(cfg));
}

TEST_F(ConfigFile, AtomicRewriteKeepsModeAndRoundTrips) {
    write("old");
    // Set explicitly because the mode given at creation depends on the umask. The rewrite must
    // carry this mode over to the new content.
    chmod(path_.c_str(), 0640);
    Config cfg;
    cfg.broker.base_url = "https://x";
    cfg.hotkeys = default_hotkeys();
    ASSERT_TRUE(write_file_atomically(path_, *to_toml(cfg)));
    struct stat st{};
    stat(path_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    auto again = Config::load(path_);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->hotkeys, default_hotkeys());
    // Only the target remains in the directory: no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    // Parent directories are created.
    ASSERT_TRUE(write_file_atomically(dir_ + "/a/b/c.toml", "x"));
    EXPECT_TRUE(fs::exists(dir_ + "/a/b/c.toml"));
}

// A configuration kept as a symbolic link (dotfiles) is rewritten at the
// link's target, in the target's directory and with its mode: the link stays,
// and no copy of the old text (the password) is left behind at the target.
TEST_F(ConfigFile, RewriteThroughALinkReplacesItsTarget) {
    fs::create_directories(dir_ + "/dots");
    const std::string target = dir_ + "/dots/config.toml";
    std::ofstream(target) << "password = \"secret\"\n";
    chmod(target.c_str(), 0600);
    // A relative link is resolved from the directory that holds the link, so this one leads to
    // dots/config.toml under dir_. A rewrite that resolved it from the working directory would
    // miss the target.
    fs::create_symlink("dots/config.toml", path_);
    ASSERT_TRUE(write_file_atomically(path_, "[broker]\n"));
    // Replacing the path itself would leave a regular file here and cut the link, while read()
    // below would still return the new text. That is why the link and its stored text are checked
    // separately.
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(fs::read_symlink(path_), "dots/config.toml");
    EXPECT_EQ(read(), "[broker]\n");
    struct stat st{};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/dots"), fs::directory_iterator()), 1)
        << "no temporary file is left beside the target";
}

// confirm_live defaults to true and is written back only when turned off, so
// a file that never set it is rewritten as before.
TEST_F(ConfigFile, ConfirmLiveDefaultsOnAndIsWrittenOnlyWhenOff) {
    write("[broker]\nbase_url = \"https://x\"\n[tui]\nrefresh_ms = 50\n");
    auto on = Config::load(path_);
    ASSERT_TRUE(on) << on.error().display();
    EXPECT_TRUE(on->tui.confirm_live);
    EXPECT_EQ(to_toml(*on)->find("confirm_live"), std::string::npos);
    write("[broker]\nbase_url = \"https://x\"\n[tui]\nconfirm_live = false\n");
    auto off = Config::load(path_);
    ASSERT_TRUE(off) << off.error().display();
    EXPECT_FALSE(off->tui.confirm_live);
    // refresh_ms was not in the file and still appears with its default of 100, ahead of
    // confirm_live, because it is written unconditionally.
    EXPECT_NE(to_toml(*off)->find("[tui]\nrefresh_ms = 100\nconfirm_live = false\n"), std::string::npos);
    EXPECT_NE(load_error("[broker]\nbase_url = \"x\"\n[tui]\nconfirm_live = \"no\"\n").find("confirm_live"),
              std::string::npos);
}

// The screen's own client id: [tui] client_id, else the one after the
// broker's (which the agent and the commands use); it survives the rewrite.
TEST_F(ConfigFile, TheScreensClientIdIsItsOwnAndSurvivesTheRewrite) {
    struct Case {
        const char* file;
        std::int32_t screen;
    };
    // With no id set the result is 2002, and a broker id of 7 gives 8. The largest 32-bit id has
    // no successor, so it wraps to the smallest, spelled -2147483647 - 1 because 2147483648 does
    // not fit in an int. An id of its own, 3100, wins over the broker's 7.
    const Case cases[] = {
        {"[broker]\nbase_url = \"x\"\n", 2002},
        {"[broker]\nbase_url = \"x\"\nclient_id = 7\n", 8},
        {"[broker]\nbase_url = \"x\"\nclient_id = 2147483647\n", -2147483647 - 1},
        {"[broker]\nbase_url = \"x\"\nclient_id = 7\n[tui]\nclient_id = 3100\n", 3100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file);
        auto cfg = Config::load(path_);
        ASSERT_TRUE(cfg) << cfg.error().display();
        EXPECT_EQ(screen_client_id(*cfg), c.screen);
        write(*to_toml(*cfg));
        auto again = Config::load(path_);
        ASSERT_TRUE(again) << again.error().display();
        // Compares the stored setting as well as the id worked out from it, since different files
        // can lead to the same id: a broker id of 7 gives 8, and so does an explicit 8 under
        // [tui].
        EXPECT_EQ(again->tui.client_id, cfg->tui.client_id);
        EXPECT_EQ(screen_client_id(*again), c.screen);
    }
    write("[broker]\nbase_url = \"x\"\n[tui]\nclient_id = 3100\n");
    EXPECT_NE(to_toml(*Config::load(path_))->find("[tui]\nrefresh_ms = 100\nclient_id = 3100\n"), std::string::npos);
    // 4294967296 is 2 to the power of 32 and would become 0 if cut to 32 bits, so it has to be
    // refused and not narrowed.
    EXPECT_NE(load_error("[broker]\nbase_url = \"x\"\n[tui]\nclient_id = 4294967296\n").find("client_id"),
              std::string::npos);
}

// A sell binding may short only with allow_short = true; the flag survives
// the credential rewrite and is written only when set.
TEST_F(ConfigFile, AllowShortLoadsAndSurvivesTheRewrite) {
    write("[broker]\nbase_url = \"https://x\"\n[[hotkeys]]\nkey = \"Shift+S\"\naction = \"limit_sell\"\nquantity = 1\n"
          "allow_short = true\n[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 1\n");
    auto cfg = Config::load(path_);
    ASSERT_TRUE(cfg) << cfg.error().display();
    ASSERT_EQ(cfg->hotkeys.size(), 2u);
    EXPECT_TRUE(cfg->hotkeys[0].allow_short);
    EXPECT_FALSE(cfg->hotkeys[1].allow_short);
    const std::string text = *to_toml(*cfg);
    EXPECT_NE(text.find("key = \"Shift+S\"\naction = \"limit_sell\"\nquantity = 1.0\nallow_short = true\n"),
              std::string::npos);
    // The first and last occurrence being the same means that the flag is written exactly once,
    // for the first binding. The check above has already shown that it is present, so both cannot
    // be npos.
    EXPECT_EQ(text.find("allow_short"), text.rfind("allow_short"));
    write(text);
    auto again = Config::load(path_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hotkeys, cfg->hotkeys);
    EXPECT_NE(load_error("[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"F1\"\naction = \"limit_sell\"\n"
                         "allow_short = \"yes\"\n")
                  .find("expected a boolean for key `allow_short`"),
              std::string::npos);
}

// The screen's order keys default as documented, load from [tui.keys] (an
// empty text unbinds), and only those changed are written back, so a file
// that never set them is rewritten as before.
TEST_F(ConfigFile, ScreenKeysLoadAndOnlyChangedOnesAreWrittenBack) {
    write("[broker]\nbase_url = \"https://x\"\n");
    auto plain = Config::load(path_);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->tui.keys, TuiKeys{});
    EXPECT_EQ(plain->tui.keys.flatten, "Ctrl+F");
    EXPECT_EQ(to_toml(*plain)->find("[tui.keys]"), std::string::npos);

    // The [trading] table is there to fix the order of the output: [tui.keys] has to come after
    // [tui] and before [trading].
    write("[broker]\nbase_url = \"https://x\"\n[tui]\nrefresh_ms = 50\n[tui.keys]\ntick_toward = \"]\"\n"
          "flatten = \"\"\n[trading]\nmax_order_quantity = 5\n");
    auto cfg = Config::load(path_);
    ASSERT_TRUE(cfg) << cfg.error().display();
    EXPECT_EQ(cfg->tui.keys.tick_toward, "]");
    EXPECT_EQ(cfg->tui.keys.tick_away, "-");
    // An empty text differs from a missing key. It has to be written back as flatten = "", because
    // leaving it out would bring Ctrl+F back on the next load.
    EXPECT_EQ(cfg->tui.keys.flatten, "");
    const std::string text = *to_toml(*cfg);
    EXPECT_NE(text.find("[tui]\nrefresh_ms = 50\n\n[tui.keys]\ntick_toward = \"]\"\nflatten = \"\"\n\n[trading]\n"),
              std::string::npos)
        << text;
    write(text);
    auto again = Config::load(path_);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->tui.keys, cfg->tui.keys);
    EXPECT_NE(load_error("[broker]\nbase_url = \"x\"\n[tui.keys]\nflatten = 6\n")
                  .find("expected a string for key `flatten` in [tui.keys]"),
              std::string::npos);
}

// A binding's bracket offsets load and survive the rewrite, written only when set.
TEST_F(ConfigFile, BracketOffsetsLoadAndSurviveTheRewrite) {
    // The first binding has both offsets, the second has neither. The take-profit offset is given
    // as the integer 1 and comes back as 1.0.
    write("[broker]\nbase_url = \"https://x\"\n[[hotkeys]]\nkey = \"Shift+B\"\naction = \"limit_buy\"\nquantity = 10\n"
          "stop_loss_offset = 0.5\ntake_profit_offset = 1\n[[hotkeys]]\nkey = \"F2\"\naction = \"limit_buy\"\n"
          "quantity = 1\n");
    auto cfg = Config::load(path_);
    ASSERT_TRUE(cfg) << cfg.error().display();
    ASSERT_EQ(cfg->hotkeys.size(), 2u);
    EXPECT_EQ(cfg->hotkeys[0].stop_loss_offset, 0.5);
    EXPECT_EQ(cfg->hotkeys[0].take_profit_offset, 1.0);
    EXPECT_FALSE(cfg->hotkeys[1].stop_loss_offset);
    const std::string text = *to_toml(*cfg);
    EXPECT_NE(text.find("quantity = 10.0\nstop_loss_offset = 0.5\ntake_profit_offset = 1.0\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("stop_loss_offset"), text.rfind("stop_loss_offset"));
    write(text);
    auto again = Config::load(path_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hotkeys, cfg->hotkeys);
}

TEST_F(ConfigFile, TradingLimitsLoadAndSurviveTheRewrite) {
    write("[broker]\nbase_url = \"https://x\"\n\n[trading]\nmax_order_value = 25000\nmax_order_quantity = 500\n");
    auto cfg = Config::load(path_);
    ASSERT_TRUE(cfg) << cfg.error().display();
    EXPECT_EQ(cfg->trading.max_order_value, 25000.0);
    EXPECT_EQ(cfg->trading.max_order_quantity, 500);
    const std::string text = *to_toml(*cfg);
    // The value limit is a float and gains a decimal point, 25000.0, while the quantity limit
    // remains the integer 500.
    EXPECT_NE(text.find("\n[trading]\nmax_order_value = 25000.0\nmax_order_quantity = 500\n"), std::string::npos);
    write(text);
    auto again = Config::load(path_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->trading, cfg->trading);
    // A negative limit is refused at load. Only the key's name is looked for, so the rest of the
    // message may change.
    EXPECT_NE(load_error("[broker]\nbase_url = \"x\"\n[trading]\nmax_order_quantity = -1\n").find("max_order_quantity"),
              std::string::npos);
    EXPECT_NE(load_error("[broker]\nbase_url = \"x\"\n[trading]\nmax_order_value = \"lots\"\n").find("max_order_value"),
              std::string::npos);
}

}  // namespace
}  // namespace quorvane
