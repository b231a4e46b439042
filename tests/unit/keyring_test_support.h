// Helpers for unit tests that use the private keyring of tests/with-keyring.sh
// (a D-Bus session and gnome-keyring-daemon of the test run's own).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "quorvane/keyring.h"

namespace quorvane::test_support {

// Empty if the private test keyring is there; otherwise why a test that needs
// it must skip. The marker variable keeps the tests away from a desktop
// keyring that merely happens to be on the session bus.
inline std::string test_keyring_unavailable() {
    if (!keyring::has_secret_service_backend()) return "built without the Secret Service back end";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        return "no D-Bus session bus: run the tests under tests/with-keyring.sh";
    }
    if (std::getenv("QUORVANE_TEST_KEYRING") == nullptr) {
        return "the session bus is not the private test keyring of tests/with-keyring.sh; skipped so that the "
               "desktop keyring is left alone";
    }
    return {};
}

// A lock shared by all test processes of one tests/with-keyring.sh run
// (ctest -j runs tests in parallel processes). Tests that only touch items of
// their own take it shared; tests that lock the collection or use the real
// entry names "username" / "password" take it exclusive. Waits at most 60 s.
class KeyringTestLock {
public:
    enum class Mode { Shared, Exclusive };

    explicit KeyringTestLock(Mode mode) {
        const char* dir = std::getenv("XDG_RUNTIME_DIR");
        const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/quorvane-keyring-tests.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        const int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::flock(fd_, operation) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        held_ = true;
    }
    ~KeyringTestLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    KeyringTestLock(const KeyringTestLock&) = delete;
    KeyringTestLock& operator=(const KeyringTestLock&) = delete;

    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace quorvane::test_support
