/*
 * Defines libcurl's C functions under their own names and passes each call on through a table of
 * pointers that dlopen and dlsym fill in on first use. One missing symbol marks the whole table as
 * failed, even though the pointers that did resolve stay set. From then on the functions that can
 * be called without a handle return an error value, a fixed text or nullptr. Those that take an
 * easy handle skip that check: a handle can come only from a curl_easy_init that found the table
 * complete.
 */
#include "dxtrade/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <type_traits>

namespace quorvane::dxtrade {
namespace {

// The soname of libcurl's current ABI (Debian's libcurl4).
constexpr const char* kLibrary = "libcurl.so.4";

// The real entry points, resolved together; `failure` says why they are not.
struct Api {
    // These signatures have to match curl.h by hand: dlsym returns void*, so the compiler accepts
    // a wrong one and the call breaks at run time.
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    // Stays variadic like the real function, because a platform may pass variadic arguments
    // differently from named ones.
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    void (*free_memory)(void*) = nullptr;
    std::string failure;

    // The empty text is the success flag, so each failing path in load() must leave some text in
    // it.
    bool loaded() const { return failure.empty(); }
};

Api load() {
    Api api;
    // Never closed: the handles it hands out live as long as the process.
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = ::dlerror();
        // dlerror may return null; the library name then keeps the text non-empty, or loaded()
        // would report success with null pointers.
        api.failure = why != nullptr ? why : kLibrary;
        return api;
    }
    // Casts the symbol to the field's own type. The first missing name is the one reported, as in
    // "libcurl.so.4 has no curl_url".
    const auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
        if (fn == nullptr && api.failure.empty()) {
            api.failure = kLibrary;
            api.failure.append(" has no ").append(name);
        }
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    bind(api.url, "curl_url");
    bind(api.url_cleanup, "curl_url_cleanup");
    bind(api.url_set, "curl_url_set");
    bind(api.url_get, "curl_url_get");
    bind(api.free_memory, "curl_free");
    return api;
}

const Api& api() {
    // Initialised once, with concurrent first callers waiting for it. A failed load is kept as
    // well and is not tried again.
    static const Api loaded = load();
    return loaded;
}

}  // namespace

// Loads the library if nothing has yet. The leading comma lets the text be appended to another
// message.
std::string curl_unavailable_reason() {
    if (api().loaded()) return {};
    std::string text = ", libcurl could not be loaded: ";
    text.append(api().failure);
    return text;
}

}  // namespace quorvane::dxtrade

using quorvane::dxtrade::api;

// The forwarding definitions. Hidden: the program never offers them to a
// shared library (libcurl itself included).
#define QV_CURL_SHIM extern "C" __attribute__((visibility("hidden")))

QV_CURL_SHIM CURLcode curl_global_init(long flags) {
    return api().loaded() ? api().global_init(flags) : CURLE_FAILED_INIT;
}

QV_CURL_SHIM CURL* curl_easy_init() { return api().loaded() ? api().easy_init() : nullptr; }

QV_CURL_SHIM void curl_easy_cleanup(CURL* handle) {
    // The null test also keeps a failed load, which hands out no handles, from reaching a null
    // pointer.
    if (handle != nullptr) api().easy_cleanup(handle);
}

// The third argument's type follows the option's number range, as libcurl
// itself reads it: long, object pointer, function pointer, curl_off_t, blob.
QV_CURL_SHIM CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    std::va_list args;
    va_start(args, option);
    CURLcode rc;
    // The ranges start 10000 apart and are tested in ascending order: CURLOPT_TIMEOUT_MS (155)
    // reads a long, CURLOPT_URL (10002) a pointer, CURLOPT_WRITEFUNCTION (20011) a function.
    // Callers must pass a real long for numeric options, since an int would be read at the wrong
    // width.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = api().easy_setopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = api().easy_setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using Fn = void (*)();
        rc = api().easy_setopt(handle, option, va_arg(args, Fn));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = api().easy_setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        rc = api().easy_setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

// Every CURLINFO takes one pointer to where the value goes.
QV_CURL_SHIM CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    std::va_list args;
    va_start(args, info);
    const CURLcode rc = api().easy_getinfo(handle, info, va_arg(args, void*));
    va_end(args);
    return rc;
}

QV_CURL_SHIM CURLcode curl_easy_perform(CURL* handle) { return api().easy_perform(handle); }

QV_CURL_SHIM const char* curl_easy_strerror(CURLcode code) {
    return api().loaded() ? api().easy_strerror(code) : "libcurl is not loaded";
}

QV_CURL_SHIM curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    // As in libcurl, nullptr means the append failed and the old list still belongs to the caller.
    return api().loaded() ? api().slist_append(list, text) : nullptr;
}

QV_CURL_SHIM void curl_slist_free_all(curl_slist* list) {
    if (list != nullptr) api().slist_free_all(list);
}

QV_CURL_SHIM CURLU* curl_url() { return api().loaded() ? api().url() : nullptr; }

QV_CURL_SHIM void curl_url_cleanup(CURLU* url) {
    if (url != nullptr) api().url_cleanup(url);
}

QV_CURL_SHIM CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    return api().loaded() ? api().url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

QV_CURL_SHIM CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    // When the library is not loaded, *content is left untouched.
    return api().loaded() ? api().url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

QV_CURL_SHIM void curl_free(void* p) {
    // Strings from curl_url_get must come back here, so that the library that allocated them frees
    // them.
    if (p != nullptr) api().free_memory(p);
}
