// The keyring against a real Secret Service. Tests that need the daemon run
// only under tests/with-keyring.sh (a private D-Bus session with its own
// gnome-keyring-daemon) and skip otherwise, so the desktop keyring of whoever
// runs the suite is never touched. The failure paths without any service
// start a private dbus-daemon of their own.
#include "quorvane/keyring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/config.h"
#include "quorvane/credentials.h"
#include "secret_service/client.h"
#include "secret_service/connection.h"
#include "secret_service/message.h"
#include "secret_service/names.h"
#include "secret_service/session.h"
#include "keyring_test_support.h"

// POSIX leaves this declaration to the program. PrivateBus hands it to posix_spawnp, so the
// dbus-daemon child starts with the environment of the test process.
extern char** environ;

namespace quorvane::keyring {
namespace {

namespace ss = secret_service;
using namespace std::chrono_literals;

// The advice load_credentials adds after the em dash when storage cannot be reached. The other
// failures checked below end differently: a missing user name points to Settings, several matching
// items ask to check the keyring service, and a missing password gets no advice at all.
constexpr const char* kNoBackendHint =
    "No keyring backend available. Ensure gnome-keyring-daemon is running and the "
    "`QUORVANE_WITH_SECRET_SERVICE` feature is enabled.";

// Sets (or with nullopt unsets) an environment variable until scope end.
class ScopedEnv {
public:
    // An empty string and nullopt are different requests: "" leaves the variable set but empty,
    // nullopt removes it. KeyringNoBus tries both and expects the same failure.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before anything is changed, because the pointer from getenv may
        // no longer be valid after the setenv or unsetenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // A variable that did not exist before is removed again rather than left empty, so nested or
    // successive uses find the state they started from.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object. The callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Runs a shell command (bounded to 10 s) and returns its standard output.
std::string run(const std::string& command, int* status = nullptr) {
    std::string output;
    // timeout starts a program and knows no shell syntax, so a shell builtin or a pipeline that
    // should fall wholly under the limit has to be wrapped in sh -c, as have_tool and
    // secret_tool_store do. With a plain "a | b" the limit covers only a.
    FILE* pipe = popen(("timeout 10 " + command).c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 512> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    // pclose gives a wait status, which is decoded to the exit code, or -1 if the shell did not
    // exit normally. When popen fails, the function returns earlier and leaves *status alone, so a
    // caller should set it to a failing value first.
    const int rc = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// The inner sh looks the tool up with its output discarded, and the outer shell then echoes the
// exit status. The captured text is therefore exactly "0\n" when the tool is found, and another
// number when it is not.
bool have_tool(const char* tool) {
    return run(std::string("sh -c 'command -v ") + tool + "' >/dev/null 2>&1; echo $?") == "0\n";
}

// Single-quotes a word for the shell.
std::string sh_quote(const std::string& word) {
    // Nothing is special to the shell inside single quotes except the quote itself. Each one
    // closes the word, adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Stores through secret-tool, the reference client; returns its exit status.
int secret_tool_store(const std::string& label, const std::string& attributes, const std::string& secret) {
    // The words are quoted once for the inner sh, and the whole pipeline once more for the shell
    // that popen starts. The attributes go in as they are, so callers quote their values. printf
    // %s adds no newline, so the stored secret has exactly the given bytes. The status is that of
    // secret-tool, the last command of the pipeline, and it stays -1 if nothing could be started.
    int status = -1;
    run("sh -c " + sh_quote("printf %s " + sh_quote(secret) + " | secret-tool store --label=" + sh_quote(label) +
                            " " + attributes),
        &status);
    return status;
}

// Reads the bytes unchanged, so a comparison with kText also catches a changed line ending. A file
// that cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A configuration file with plain-text credentials in a fresh directory.
class ConfigWithCredentials {
public:
    ConfigWithCredentials() {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/quorvane-migrate-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ / "config.toml";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test passes its path to Config::load.
        std::ofstream(path_) << kText;
    }
    ~ConfigWithCredentials() {
        // The overload taking an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ConfigWithCredentials(const ConfigWithCredentials&) = delete;
    ConfigWithCredentials& operator=(const ConfigWithCredentials&) = delete;

    // Serves as the file's content and also as the expected text when a migration must leave the
    // file alone. The accented letter lets the migration test see whether a password outside ASCII
    // reaches the keyring intact. The .invalid domain is reserved and never resolves.
    static constexpr const char* kText =
        "[broker]\nbase_url = \"https://example.invalid\"\nusername = \"bob\"\npassword = \"pw \u00e9\"\n";
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// The entry's secret, or the failure text marked as such.
std::string read_text(const Entry& entry) {
    // With the failure returned as text, a plain EXPECT_EQ on the secret prints the cause when the
    // read fails, and no separate check of the result is needed.
    auto got = entry.read();
    return got ? *got : "failure: " + got.error().text;
}

// Removes the items that carry the given attributes, whatever others they have, so the service
// alone covers both the user name and the password entry. The exit status is not looked at, since
// having nothing to clear is no error here.
void clear_items(const std::string& attributes) { run("secret-tool clear " + attributes + " 2>/dev/null"); }

// The fixture for tests against the daemon that tests/with-keyring.sh starts.
// Each test works on items of a service name of its own.
class KeyringDaemon : public ::testing::Test {
protected:
    // Tests that touch only items of their own service can share the lock. A fixture that changes
    // something common to all tests overrides this with Exclusive, as LockedKeyring and
    // CredentialsDaemon do.
    virtual test_support::KeyringTestLock::Mode lock_mode() const { return test_support::KeyringTestLock::Mode::Shared; }

    void SetUp() override {
        // GTEST_SKIP returns from this function only, and TearDown still runs. At that point lock_
        // and service_ are both empty, and TearDown relies on this.
        if (auto reason = test_support::test_keyring_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
        lock_.emplace(lock_mode());
        ASSERT_TRUE(lock_->held()) << "could not take the keyring test lock";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Set last, so a non-empty name tells TearDown that the lock is held and there may be
        // items to clear. The process id separates parallel test processes and the test name
        // separates tests: process 4242 running NonUtf8SecretIsBadEncoding gets
        // quorvane-test-4242-NonUtf8SecretIsBadEncoding.
        service_ = "quorvane-test-" + std::to_string(getpid()) + "-" + info->name();
    }
    void TearDown() override {
        // The items are cleared while the lock is still held, so a test waiting for exclusive use
        // does not start in the middle of the cleanup.
        if (!service_.empty()) clear_items("service " + sh_quote(service_));
        lock_.reset();
    }

    std::optional<test_support::KeyringTestLock> lock_;
    std::string service_;
};

// The wording matters beyond this test: load_credentials puts these texts into its own messages,
// and the Credentials tests below compare those in full or by their beginning. A change of wording
// here has to be followed there.
TEST(KeyringFailure, Texts) {
    struct Case { Failure failure; Failure::Kind kind; const char* text; };
    const Case cases[] = {
        {Failure::no_entry(), Failure::Kind::NoEntry, "No matching entry found in secure storage"},
        {Failure::no_storage_access("x"), Failure::Kind::NoStorageAccess,
         "Couldn't access platform secure storage: x"},
        {Failure::platform("y"), Failure::Kind::PlatformFailure, "Platform secure storage failure: y"},
        {Failure::bad_encoding(), Failure::Kind::BadEncoding, "Data is not UTF-8 encoded"},
        {Failure::invalid("username", "must not be empty"), Failure::Kind::Invalid,
         "Attribute username is invalid: must not be empty"},
        {Failure::ambiguous({"/a/1", "/a/2"}), Failure::Kind::Ambiguous,
         "Entry is matched by 2 credentials: [/a/1, /a/2]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.kind, c.kind) << c.text;
        EXPECT_EQ(c.failure.text, c.text);
    }
}

TEST(KeyringNoBus, FailsPromptlyAsStorageNotAccessible) {
    if (!has_secret_service_backend()) GTEST_SKIP() << "built without the Secret Service back end";
    struct Case { std::optional<std::string> address; const char* cause; };
    // An unset and an empty address must give the same cause. The last cause ends in a colon
    // because the system's own reason follows it, which is why the check below compares only the
    // beginning.
    const Case cases[] = {
        {std::nullopt, "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"},
        {"", "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"},
        {"autolaunch:", "the D-Bus session bus address asks for autolaunch, which is not done"},
        {"unix:path=/nonexistent/quorvane-test-bus", "cannot connect to the D-Bus session bus: "},
    };
    for (const auto& c : cases) {
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.address);
        const auto started = std::chrono::steady_clock::now();
        auto got = read("username");
        auto stored = store("username", "someone");
        // The limit covers the read and the store together, so neither may wait for a bus that is
        // not there.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        ASSERT_FALSE(got);
        ASSERT_FALSE(stored);
        EXPECT_EQ(got.error().kind, Failure::Kind::NoStorageAccess);
        // rfind with position 0 can only match at the very start, so a result of 0 means "starts
        // with". Later tests use the same form.
        EXPECT_EQ(got.error().text.rfind(std::string("Couldn't access platform secure storage: ") + c.cause, 0), 0u)
            << got.error().text;
        EXPECT_EQ(stored.error(), got.error());
    }
}

TEST(Credentials, BothSessionFieldsBypassTheKeyring) {
    // With no bus address the keyring cannot answer, so success here shows that the two values
    // came from the arguments alone.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    auto credentials = load_credentials(std::string("trader"), std::string("hunter2"));
    ASSERT_TRUE(credentials) << credentials.error().display();
    EXPECT_EQ(credentials->username, "trader");
    EXPECT_EQ(credentials->password, "hunter2");
}

TEST(Credentials, OneSessionFieldAloneIsIgnored) {
    if (!has_secret_service_backend()) GTEST_SKIP() << "built without the Secret Service back end";
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // The message has three parts: the prefix of load_credentials, the text of the keyring
    // failure, and the hint after an em dash. It is the same whichever single field is given,
    // which shows that the field neither helps nor changes the error.
    const std::string expected =
        "config error: Failed to load credentials: Couldn't access platform secure storage: no D-Bus session bus "
        "(DBUS_SESSION_BUS_ADDRESS is not set) \u2014 " + std::string(kNoBackendHint);
    // Only the first pair names its type, and the second takes its type from it. The cases are a
    // user name without a password, then a password without a user name.
    for (const auto& [user, pass] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"trader", {}},
                                     {{}, "hunter2"}}) {
        auto credentials = load_credentials(user, pass);
        ASSERT_FALSE(credentials);
        EXPECT_EQ(credentials.error().kind(), Error::Kind::Config);
        EXPECT_EQ(credentials.error().display(), expected);
    }
}

TEST(Credentials, WipeDoesNotDisturbCopiesAndMoves) {
    // Forty characters are more than common standard libraries keep inside the string object,
    // while "short" fits there. The test thus covers strings with storage of their own as well as
    // strings held in place.
    Credentials a("user", std::string(40, 'p'));
    Credentials b = a;
    Credentials c = std::move(a);
    // The standard only promises that a moved-from string is valid, not that it is empty.
    // Credentials has to promise more, so that no password stays behind in the source of a move.
    EXPECT_TRUE(a.username.empty() && a.password.empty());
    EXPECT_EQ(b.password, std::string(40, 'p'));
    EXPECT_EQ(c.password, std::string(40, 'p'));
    // The temporary is destroyed at the end of this statement. The checks that follow show that
    // its destruction leaves the value just assigned to b untouched.
    b = Credentials("other", "short");
    EXPECT_EQ(b.username, "other");
    EXPECT_EQ(b.password, "short");
    c = b;
    EXPECT_EQ(c.password, "short");
}

// When the keyring cannot take the credentials, the file holds their only copy, so it must stay
// the same byte for byte. The loaded configuration still leaves both fields empty, just as after a
// successful move.
TEST(CredentialMigration, UnreachableKeyringLeavesTheFileAsItWas) {
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ConfigWithCredentials file;
    auto config = Config::load(file.path().string());
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_FALSE(config->broker.username);
    EXPECT_FALSE(config->broker.password);
    EXPECT_EQ(file_text(file.path()), ConfigWithCredentials::kText);
}

// A dbus-daemon of the test's own with no services on it.
class PrivateBus {
public:
    PrivateBus() {
        // The name depends on the process id alone, so a process can have only one PrivateBus
        // alive at a time. Tests that need one for each case create it inside the loop body, where
        // the previous one is already gone.
        dir_ = std::filesystem::temp_directory_path() / ("quorvane-bus-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        const auto config = dir_ / "bus.conf";
        // With unix:dir= the daemon picks the socket name itself, so its address is known only
        // once it prints it. As in ConfigWithCredentials, the unnamed stream has closed the file
        // before the daemon is started.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << dir_.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        // Every failure in this constructor ends with an empty address(), and tests check that
        // instead of an exception. Here pid_ is still -1, so the destructor has no process to
        // stop.
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end of the pipe becomes the child's standard output, which is where
        // --print-address=1 sends the address.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // Kept in a named string because argv only points into it, and the buffer has to last
        // until the spawn call returns.
        const std::string config_arg = "--config-file=" + config.string();
        std::array<char*, 5> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                                     const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copy of the write end. Otherwise a daemon that exits
        // without printing anything would never show up as end of file on the read end, and the
        // loop below would run for its full 5 s.
        close(fds[1]);
        // The daemon prints its address once it listens; wait at most 5 s.
        pollfd waiter{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::array<char, 256> buffer{};
        while (pid_ > 0 && address_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            // Each wait lasts at most 100 ms, so the deadline is checked again soon even if
            // nothing arrives. A timeout and an interrupted poll both just go round the loop.
            if (poll(&waiter, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
            if (n <= 0) break;
            address_.append(buffer.data(), static_cast<std::size_t>(n));
        }
        close(fds[0]);
        // The address may arrive in several pieces, and only the newline shows that it is whole. A
        // piece without one is thrown away, so a test never tries to connect to half an address.
        if (auto end = address_.find('\n'); end != std::string::npos) {
            address_.resize(end);
        } else {
            address_.clear();
        }
    }
    ~PrivateBus() {
        // The check matters because kill with -1 would signal every process the user is allowed to
        // signal. waitpid then collects the child, so the daemon has ended before its directory is
        // removed.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string address_;
};

TEST(KeyringNoService, BusWithoutSecretServiceIsStorageNotAccessible) {
    if (!has_secret_service_backend()) GTEST_SKIP() << "built without the Secret Service back end";
    if (!have_tool("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "the private dbus-daemon did not start";
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());

    auto got = read("username");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Failure::Kind::NoStorageAccess);
    // Only the beginning is compared, up to the opening bracket, as the detail inside the brackets
    // comes from the bus.
    EXPECT_EQ(got.error().text.rfind("Couldn't access platform secure storage: no Secret Service on the D-Bus session "
                                     "bus (",
                                     0),
              0u)
        << got.error().text;

    auto credentials = load_credentials(std::nullopt, std::nullopt);
    ASSERT_FALSE(credentials);
    EXPECT_TRUE(credentials.error().message().ends_with(std::string(" \u2014 ") + kNoBackendHint))
        << credentials.error().message();
}

TEST(KeyringNoService, SilentServiceTimesOut) {
    if (!have_tool("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "the private dbus-daemon did not start";
    // A peer that owns the service name but never reads its messages.
    auto squatter = ss::Connection::open(bus.address(), 2s);
    ASSERT_TRUE(squatter) << squatter.error().cause;
    // The request goes to the bus daemon itself, which hands out names. Once this peer holds the
    // service name, the bus delivers the client's calls to it, and they wait there unread.
    ss::Message request = ss::Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                   "RequestName");
    ss::MessageWriter(request).string(ss::kServiceName).uint32(DBUS_NAME_FLAG_DO_NOT_QUEUE);
    ASSERT_TRUE(squatter->call(request));

    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // Connecting succeeds although the service is silent. The first call left without an answer is
    // ReadAlias in default_collection, and so the expected message names it. The short timeout of
    // 300 ms leaves ample room below the 2 s limit.
    auto client = ss::Client::connect({.timeout = 300ms});
    ASSERT_TRUE(client) << client.error().text;
    const auto started = std::chrono::steady_clock::now();
    auto collection = client->default_collection();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(collection);
    EXPECT_EQ(collection.error(),
              Failure::no_storage_access("the Secret Service did not answer ReadAlias in time"));
}

// A Secret Service of the test's own on a private bus: one unlocked default
// collection holding one item, whose OpenSession answers the encrypted
// algorithm with `dh_answer` (an error name) and accepts "plain". It records
// the algorithms asked for, in order. Its first `no_alias` answers to
// ReadAlias are "/", as gnome-keyring answers while it loads a collection again.
class FakeSecretService {
public:
    // Success shows only through running(): if connecting, registering or taking the name fails,
    // the constructor returns without starting the thread.
    FakeSecretService(const std::string& address, std::string dh_answer, int no_alias = 0)
        : dh_answer_(std::move(dh_answer)), no_alias_(no_alias) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared with other users of libdbus in this process, such as
        // the client being tested, and its owner may close it. It also has to be registered with
        // the bus by hand before it can ask for a name.
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ == nullptr || !dbus_bus_register(connection_, &error) ||
            dbus_bus_request_name(connection_, ss::kServiceName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_error_free(&error);
            return;
        }
        // Started in the body, when all members have been constructed. thread_ is declared before
        // mutex_ and algorithms_, so starting it in its own initializer would let it use them too
        // early.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSecretService() {
        // The order is fixed: ask the thread to stop, wait for it, and only then close the
        // connection it was using. A private connection must be closed before its last reference
        // is dropped.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    bool running() const { return thread_.joinable(); }
    int alias_reads() const { return alias_reads_; }
    std::vector<std::string> algorithms() {
        std::lock_guard lock(mutex_);
        return algorithms_;
    }

private:
    void serve() {
        // Waits at most 20 ms for traffic, so the thread notices stop_ soon, and ends as well when
        // the bus disconnects. One read can bring in several messages, hence the inner loop that
        // empties the queue.
        while (!stop_ && dbus_connection_read_write(connection_, 20)) {
            while (DBusMessage* call = dbus_connection_pop_message(connection_)) {
                answer(call);
                dbus_message_unref(call);
            }
        }
    }

    void answer(DBusMessage* call) {
        // Signals arrive here too, for instance the bus reporting that the name was acquired. They
        // expect no answer.
        if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
        const std::string member = dbus_message_get_member(call);
        // The reply is prepared before the method is known. The branches that answer with an error
        // must first release it and then put the error in its place.
        DBusMessage* reply = dbus_message_new_method_return(call);
        DBusMessageIter out;
        dbus_message_iter_init_append(reply, &out);
        const auto path = [&](const char* value) { dbus_message_iter_append_basic(&out, DBUS_TYPE_OBJECT_PATH, &value); };
        if (member == "ReadAlias") {
            ++alias_reads_;
            // The counter has already been raised, so with no_alias_ = 2 the first and second
            // reads get "/" and the third gets the collection. With 0 the first read succeeds.
            path(alias_reads_ <= no_alias_ ? "/" : kCollection);
        } else if (member == "Get") {
            DBusMessageIter variant;
            // The property name is not looked at: any Get is answered with false, which the client
            // takes as "not locked". dbus_bool_t is needed because libdbus reads four bytes for a
            // boolean, more than a C++ bool usually has.
            const dbus_bool_t locked = FALSE;
            dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "b", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &locked);
            dbus_message_iter_close_container(&out, &variant);
        } else if (member == "SearchItems") {
            DBusMessageIter list;
            const char* item = kItem;
            dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "o", &list);
            dbus_message_iter_append_basic(&list, DBUS_TYPE_OBJECT_PATH, &item);
            dbus_message_iter_close_container(&out, &list);
        } else if (member == "OpenSession") {
            DBusMessageIter in;
            const char* algorithm = "";
            // The first argument of OpenSession is the algorithm's name. It is noted before the
            // decision below, so refused requests appear in algorithms() as well.
            if (dbus_message_iter_init(call, &in)) dbus_message_iter_get_basic(&in, &algorithm);
            {
                std::lock_guard lock(mutex_);
                algorithms_.emplace_back(algorithm);
            }
            if (std::string(algorithm) != "plain") {
                dbus_message_unref(reply);
                reply = dbus_message_new_error(call, dh_answer_.c_str(), "not this one");
            } else {
                DBusMessageIter variant;
                // A session without encryption has nothing to exchange, so the output value is an
                // empty string in a variant, followed by the path of the new session.
                const char* empty = "";
                dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "s", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &empty);
                dbus_message_iter_close_container(&out, &variant);
                path(kSession);
            }
        } else if (member == "GetSecret") {
            // A secret is a structure of four fields in a fixed order: session path, parameters,
            // value and content type. The first byte array stays empty because a plain session has
            // no parameters.
            DBusMessageIter secret, bytes;
            const char* session = kSession;
            const char* type = "text/plain";
            const unsigned char* value = reinterpret_cast<const unsigned char*>("trader7");
            dbus_message_iter_open_container(&out, DBUS_TYPE_STRUCT, nullptr, &secret);
            dbus_message_iter_append_basic(&secret, DBUS_TYPE_OBJECT_PATH, &session);
            dbus_message_iter_open_container(&secret, DBUS_TYPE_ARRAY, "y", &bytes);
            dbus_message_iter_close_container(&secret, &bytes);
            dbus_message_iter_open_container(&secret, DBUS_TYPE_ARRAY, "y", &bytes);
            // 7 is the length of "trader7" without its terminating zero. libdbus wants the address
            // of the pointer to the bytes, not the pointer itself.
            dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &value, 7);
            dbus_message_iter_close_container(&secret, &bytes);
            dbus_message_iter_append_basic(&secret, DBUS_TYPE_STRING, &type);
            dbus_message_iter_close_container(&out, &secret);
        } else {
            // Answering unknown calls with an error makes the client fail at once and name the
            // method, where silence would cost it a timeout.
            dbus_message_unref(reply);
            reply = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, member.c_str());
        }
        // Sending only queues the message, and the flush writes it out. The queue holds a
        // reference of its own, so this one can be dropped afterwards.
        dbus_connection_send(connection_, reply, nullptr);
        dbus_connection_flush(connection_);
        dbus_message_unref(reply);
    }

    static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/fake";
    static constexpr const char* kItem = "/org/freedesktop/secrets/collection/fake/1";
    static constexpr const char* kSession = "/org/freedesktop/secrets/session/1";

    std::string dh_answer_;
    int no_alias_ = 0;
    // Atomic because the serving thread counts while the test thread reads. The list of algorithms
    // is shared in the same way and is guarded by mutex_.
    std::atomic<int> alias_reads_{0};
    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> algorithms_;
};

TEST(KeyringFakeService, PlainOnlyWhenTheEncryptedSessionIsRefused) {
    if (!has_secret_service_backend()) GTEST_SKIP() << "built without the Secret Service back end";
    if (!have_tool("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    struct Case {
        const char* dh_answer;
        bool read;  // whether the secret comes, through a plain session
    };
    // Only "not supported" may lead to a second request for a plain session. For the other two
    // errors the read must fail after the one encrypted request, so that the secret is not sent
    // unencrypted because of some unrelated failure.
    const Case cases[] = {
        {DBUS_ERROR_NOT_SUPPORTED, true},
        {DBUS_ERROR_FAILED, false},
        {DBUS_ERROR_ACCESS_DENIED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dh_answer);
        PrivateBus bus;
        ASSERT_FALSE(bus.address().empty()) << "the private dbus-daemon did not start";
        FakeSecretService service(bus.address(), c.dh_answer);
        ASSERT_TRUE(service.running());
        // Declared last and so destroyed first: the variable is restored, then the fake service
        // leaves the bus, and then the bus is stopped. The next case starts afresh.
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
        auto got = read("username");
        std::vector<std::string> asked{"dh-ietf1024-sha256-aes128-cbc-pkcs7"};
        if (c.read) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, "trader7");
            asked.emplace_back("plain");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, Failure::Kind::PlatformFailure) << got.error().text;
        }
        EXPECT_EQ(service.algorithms(), asked);
    }
}

// A service that has no default collection for a moment (it is loading it
// again) is asked again; one that keeps saying so is believed, soon.
TEST(KeyringFakeService, ADefaultCollectionMissingForAMomentIsReadAgain) {
    if (!has_secret_service_backend()) GTEST_SKIP() << "built without the Secret Service back end";
    if (!have_tool("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    // With 2 the third read finds the collection. 1000 is far more than the client will try, so it
    // stands for a collection that never appears.
    for (const int missing : {2, 1000}) {
        SCOPED_TRACE(missing);
        PrivateBus bus;
        ASSERT_FALSE(bus.address().empty()) << "the private dbus-daemon did not start";
        FakeSecretService service(bus.address(), DBUS_ERROR_NOT_SUPPORTED, missing);
        ASSERT_TRUE(service.running());
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
        const auto started = std::chrono::steady_clock::now();
        auto got = read("username");
        if (missing == 2) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, "trader7");
            EXPECT_EQ(service.alias_reads(), 3);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), Failure::no_storage_access("the Secret Service has no default collection"));
            // The client reads the alias six times in all before it gives up. A change to its
            // number of attempts has to be made here too, and the total wait must stay below the 2
            // s checked next.
            EXPECT_EQ(service.alias_reads(), 6);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        }
    }
}

TEST_F(KeyringDaemon, StoreReadOverwriteRemove) {
    Entry entry(service_, "password");
    auto missing = entry.read();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Failure::no_entry());

    const std::string first = "p\xc3\xa4ss w\xc3\xb6rd \xe2\x9c\x93";
    ASSERT_TRUE(entry.store(first));
    auto got = entry.read();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, first);

    ASSERT_TRUE(entry.store("second"));
    got = entry.read();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "second");
    // Replacing keeps one item; a sibling entry of the same service is separate.
    EXPECT_EQ(run("secret-tool search --all service " + sh_quote(service_) + " 2>&1 | grep -c '^label = '"), "1\n");
    ASSERT_TRUE(Entry(service_, "username").store("trader"));
    EXPECT_EQ(read_text(entry), "second");
    EXPECT_EQ(read_text(Entry(service_, "username")), "trader");

    ASSERT_TRUE(entry.remove());
    EXPECT_EQ(entry.read().error(), Failure::no_entry());
    // Removing an entry that is already gone reports no entry, not success.
    EXPECT_EQ(entry.remove().error(), Failure::no_entry());
}

TEST_F(KeyringDaemon, EmptySecretAndInvalidNames) {
    Entry entry(service_, "password");
    ASSERT_TRUE(entry.store(""));
    auto got = entry.read();
    ASSERT_TRUE(got) << got.error().text;
    // An empty secret is a stored value like any other and must not be reported as a missing
    // entry.
    EXPECT_EQ(*got, "");

    EXPECT_EQ(Entry(service_, "").read().error().kind, Failure::Kind::Invalid);
    // The byte 0xff never occurs in UTF-8, and the next case has a zero byte inside the name. Its
    // length is given explicitly, since the string would otherwise end after the "a". A D-Bus
    // string can carry neither.
    EXPECT_EQ(Entry(service_, "bad\xff").store("x").error().kind, Failure::Kind::Invalid);
    EXPECT_EQ(Entry(service_, std::string("a\0b", 3)).read().error().kind, Failure::Kind::Invalid);
}

TEST_F(KeyringDaemon, SecretToolReadsWhatWeStore) {
    if (!have_tool("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
    ASSERT_TRUE(Entry(service_, "password").store("s3cr\xc3\xa9t"));
    const std::string query = "service " + sh_quote(service_) + " username password";
    EXPECT_EQ(run("secret-tool lookup " + query), "s3cr\xc3\xa9t");
    // Standard error is merged in, so the label, schema and attribute lines are found on whichever
    // stream the tool prints them.
    const std::string listing = run("secret-tool search --all " + query + " 2>&1");
    EXPECT_NE(listing.find("label = " + service_ + " password\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("schema = org.freedesktop.Secret.Generic\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("attribute.username = password\n"), std::string::npos) << listing;
}

TEST_F(KeyringDaemon, WeReadWhatSecretToolStores) {
    if (!have_tool("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
    ASSERT_EQ(secret_tool_store("by hand", "service " + sh_quote(service_) + " username username", "trader \xe2\x82\xac"),
              0);
    auto got = Entry(service_, "username").read();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "trader \xe2\x82\xac");
    // Storing replaces the secret of that item (which has no schema attribute)
    // rather than adding a second item.
    ASSERT_TRUE(Entry(service_, "username").store("new"));
    EXPECT_EQ(read_text(Entry(service_, "username")), "new");
    EXPECT_EQ(run("secret-tool lookup service " + sh_quote(service_) + " username username"), "new");
    EXPECT_EQ(run("secret-tool search --all service " + sh_quote(service_) + " 2>&1 | grep -c '^label = '"),
              "1\n");
}

TEST_F(KeyringDaemon, SeveralMatchingItemsAreAmbiguous) {
    if (!have_tool("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
    const std::string base = "service " + sh_quote(service_) + " username password";
    // The additional attribute makes these two separate items, while a lookup by service and
    // username still matches both. Neither reading nor storing may pick one of them on its own.
    ASSERT_EQ(secret_tool_store("one", base + " extra 1", "a"), 0);
    ASSERT_EQ(secret_tool_store("two", base + " extra 2", "b"), 0);
    auto got = Entry(service_, "password").read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Failure::Kind::Ambiguous);
    EXPECT_EQ(got.error().text.rfind("Entry is matched by 2 credentials: [/org/freedesktop/secrets/collection/", 0), 0u)
        << got.error().text;
    EXPECT_EQ(Entry(service_, "password").store("c").error().kind, Failure::Kind::Ambiguous);
}

TEST_F(KeyringDaemon, NonUtf8SecretIsBadEncoding) {
    auto client = ss::Client::connect();
    ASSERT_TRUE(client) << client.error().text;
    auto collection = client->default_collection();
    ASSERT_TRUE(collection) << collection.error().text;
    // Entry::store takes text, so the item is created through the client directly. It carries the
    // same service and username attributes that Entry searches for, which is how the read below
    // finds it.
    const std::array<unsigned char, 3> raw = {'a', 0xff, 'b'};
    ASSERT_TRUE(client->create_item(*collection, "raw", {{"service", service_}, {"username", "password"}}, raw));
    EXPECT_EQ(Entry(service_, "password").read().error(), Failure::bad_encoding());
}

TEST_F(KeyringDaemon, EncryptedAndPlainSessionsCarryTheSameBytes) {
    std::array<unsigned char, 33> secret{};
    // The bytes run 1, 8, 15 and so on up to 225, so some are not ASCII. 33 bytes are two AES
    // blocks of 16 and one more, so the encrypted form needs padding, to 48 bytes, and reading
    // must take it off again.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::vector<ss::Attribute> attributes = {{"service", service_}, {"username", "bytes"}};

    auto encrypted = ss::Client::connect();
    ASSERT_TRUE(encrypted) << encrypted.error().text;
    auto collection = encrypted->default_collection();
    ASSERT_TRUE(collection) << collection.error().text;
    auto item = encrypted->create_item(*collection, "bytes", attributes, secret);
    ASSERT_TRUE(item) << item.error().text;
    EXPECT_EQ(encrypted->session_algorithm(), ss::Algorithm::DhIetf1024Sha256Aes128CbcPkcs7);

    // A second client with encryption turned off reads the item that was written through the
    // encrypted session, so the bytes must not depend on how they travelled.
    auto plain = ss::Client::connect({.allow_encryption = false});
    ASSERT_TRUE(plain) << plain.error().text;
    auto read_plain = plain->get_secret(*item);
    ASSERT_TRUE(read_plain) << read_plain.error().text;
    EXPECT_EQ(plain->session_algorithm(), ss::Algorithm::Plain);
    EXPECT_EQ(std::vector<unsigned char>(read_plain->data(), read_plain->data() + read_plain->size()),
              std::vector<unsigned char>(secret.begin(), secret.end()));

    // Written in plain, read back through a fresh encrypted session.
    std::reverse(secret.begin(), secret.end());
    ASSERT_TRUE(plain->set_secret(*item, secret));
    auto fresh = ss::Client::connect();
    ASSERT_TRUE(fresh) << fresh.error().text;
    auto back = fresh->get_secret(*item);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(fresh->session_algorithm(), ss::Algorithm::DhIetf1024Sha256Aes128CbcPkcs7);
    EXPECT_EQ(std::vector<unsigned char>(back->data(), back->data() + back->size()),
              std::vector<unsigned char>(secret.begin(), secret.end()));
}

// Locks the default collection for one test and unlocks it again afterwards
// with the test password (gnome-keyring's own non-interactive unlock call).
class LockedKeyring : public KeyringDaemon {
protected:
    test_support::KeyringTestLock::Mode lock_mode() const override { return test_support::KeyringTestLock::Mode::Exclusive; }

    void SetUp() override {
        KeyringDaemon::SetUp();
        // A skip in the base class returns only from the base SetUp, so this function has to
        // notice it and stop as well.
        if (IsSkipped()) return;
        auto client = ss::Client::connect();
        ASSERT_TRUE(client) << client.error().text;
        auto collection = client->default_collection();
        ASSERT_TRUE(collection) << collection.error().text;
        // Remembered before the collection is locked, so TearDown unlocks it even if a later step
        // here fails. The item is stored next, while the collection is still open.
        collection_ = *collection;
        ASSERT_TRUE(Entry(service_, "password").store("kept"));
        auto locked = client->lock(collection_);
        ASSERT_TRUE(locked) << locked.error().text;
    }
    void TearDown() override {
        // Unlocking comes first, since the base class then clears the test's items and releases
        // the exclusive lock. The next test has to find the collection open.
        if (!collection_.empty()) unlock_with_test_password();
        KeyringDaemon::TearDown();
    }

    // Sends the test password through a plain session of its own, then checks with a new client
    // that the collection is really open. The unlocking test calls this itself and TearDown calls
    // it again, so it must also succeed on a collection that is already unlocked.
    void unlock_with_test_password() {
        auto connection = ss::Connection::open_session_bus(5s);
        ASSERT_TRUE(connection);
        auto session = ss::Session::open(*connection, false);
        ASSERT_TRUE(session) << session.error().text;
        // The second field, the parameters, is empty because the session is plain, and the
        // password goes as it is. The secret names the session it belongs to, so that session must
        // be open on this same connection.
        ss::WireSecret master{session->path(), ss::SecureBytes(), ss::SecureBytes(std::string_view("testpass")),
                              "text/plain"};
        ss::Message call = ss::Message::method_call(ss::kServiceName, ss::kServicePath,
                                                    "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                                    "UnlockWithMasterPassword");
        ss::MessageWriter(call).object_path(collection_).secret(master);
        auto reply = connection->call(call);
        ASSERT_TRUE(reply) << reply.error().name << ": " << reply.error().message;
        auto client = ss::Client::connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->ensure_unlocked(collection_)) << "the default collection stayed locked";
    }

    std::string collection_;
};

TEST_F(LockedKeyring, LockedCollectionIsStorageNotAccessible) {
    const Failure expected = Failure::no_storage_access(
        "unlocking the default collection needs an interactive prompt, which is not shown");
    const auto started = std::chrono::steady_clock::now();
    auto got = Entry(service_, "password").read();
    auto stored = Entry(service_, "password").store("other");
    // Both calls must give up without waiting for anyone to answer a prompt.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), expected);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), expected);
}

TEST_F(LockedKeyring, UnlockingWithThePasswordRestoresAccess) {
    unlock_with_test_password();
    auto got = Entry(service_, "password").read();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "kept");
}

// The credential lookup under the real entry names of service "quorvane".
// The daemon is private to the test run, so these names are free to use.
class CredentialsDaemon : public KeyringDaemon {
protected:
    // The service name "quorvane" is the same for every test of this fixture, unlike the names
    // KeyringDaemon makes up, so two of them must not run at once.
    test_support::KeyringTestLock::Mode lock_mode() const override { return test_support::KeyringTestLock::Mode::Exclusive; }

    void SetUp() override {
        KeyringDaemon::SetUp();
        if (IsSkipped()) return;
        // Clears what an earlier, interrupted run may have left, as the first test below depends
        // on there being no entry.
        clear_items("service quorvane");
    }
    void TearDown() override {
        if (!service_.empty()) clear_items("service quorvane");  // only after a SetUp that did not skip
        KeyringDaemon::TearDown();
    }
};

TEST_F(CredentialsDaemon, EmptyKeyringGivesTheNoEntryHint) {
    auto credentials = load_credentials(std::nullopt, std::nullopt);
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error().display(),
              "config error: Failed to load credentials: No matching entry found in secure storage \u2014 No "
              "credentials saved. Open Settings and enter your broker username/password.");
}

TEST_F(CredentialsDaemon, UserNameWithoutPasswordFailsAtThePassword) {
    ASSERT_TRUE(store("username", "trader"));
    auto credentials = load_credentials(std::nullopt, std::nullopt);
    ASSERT_FALSE(credentials);
    // The user name was found, so the message speaks of the password, and no advice follows the
    // failure text.
    EXPECT_EQ(credentials.error().display(),
              "config error: Failed to load password from keyring: No matching entry found in secure storage");
}

TEST_F(CredentialsDaemon, StoredPairIsReturnedAndLaidOutForSecretTool) {
    ASSERT_TRUE(store("username", "trader"));
    ASSERT_TRUE(store("password", "hunter2"));
    // A user name alone is ignored as a session value, so both fields come from the keyring:
    // "trader" and not "only-one".
    auto credentials = load_credentials(std::string("only-one"), std::nullopt);
    ASSERT_TRUE(credentials) << credentials.error().display();
    EXPECT_EQ(credentials->username, "trader");
    EXPECT_EQ(credentials->password, "hunter2");
    // Returns instead of skipping, because the main part of the test has already been checked and
    // would otherwise be reported as not run.
    if (!have_tool("secret-tool")) return;
    EXPECT_EQ(run("secret-tool lookup service quorvane username password"), "hunter2");
    const std::string listing = run("secret-tool search --all service quorvane username username 2>&1");
    EXPECT_NE(listing.find("label = quorvane username\n"), std::string::npos) << listing;
}

TEST_F(CredentialsDaemon, ConfigLoadMovesPlainCredentialsIntoTheKeyring) {
    ConfigWithCredentials file;
    auto config = Config::load(file.path().string());
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_FALSE(config->broker.username);
    EXPECT_FALSE(config->broker.password);
    const std::string rewritten = file_text(file.path());
    // The keys themselves must be gone, not just their values, while the setting beside them stays
    // as it was.
    EXPECT_EQ(rewritten.find("username"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("password"), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("base_url = \"https://example.invalid\""), std::string::npos) << rewritten;

    auto credentials = load_credentials(std::nullopt, std::nullopt);
    ASSERT_TRUE(credentials) << credentials.error().display();
    EXPECT_EQ(credentials->username, "bob");
    EXPECT_EQ(credentials->password, "pw \u00e9");
}

TEST_F(CredentialsDaemon, OtherFailuresGiveTheServiceHint) {
    if (!have_tool("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
    // Both items match the user name entry, which is looked up first. The message therefore says
    // "credentials" and not "password", and it ends with the general advice about the keyring
    // service.
    ASSERT_EQ(secret_tool_store("one", "service quorvane username username extra 1", "a"), 0);
    ASSERT_EQ(secret_tool_store("two", "service quorvane username username extra 2", "b"), 0);
    auto credentials = load_credentials(std::nullopt, std::nullopt);
    ASSERT_FALSE(credentials);
    const std::string text = credentials.error().display();
    EXPECT_EQ(text.rfind("config error: Failed to load credentials: Entry is matched by 2 credentials: [", 0), 0u)
        << text;
    EXPECT_TRUE(text.ends_with("] \u2014 Check that your OS keyring service is running.")) << text;
}

}  // namespace
}  // namespace quorvane::keyring
