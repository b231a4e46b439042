// libFuzzer target for configuration loading: any file content must give a
// Config or a Config error, never a crash or an escaping exception. The
// keyring is unreachable here (no session bus), so a credential migration
// stops before touching the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvane/config.h"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        char tmpl[] = "/tmp/qv-config-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl);
        close(fd);
        return std::string(tmpl);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratch_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    auto cfg = quorvane::Config::load(path);
    if (cfg) {
        // A loaded model never carries credentials, and it always writes back.
        if (cfg->broker.username || cfg->broker.password) std::abort();
        (void)quorvane::to_toml(*cfg);
    }
    return 0;
}
