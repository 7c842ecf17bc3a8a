// libcurl, loaded on first use.
//
// Linking libcurl directly maps it and its ~30 dependent libraries at every
// start, which costs tens of milliseconds before main() runs, even for
// `--help`. The program is therefore not linked against libcurl; this file
// defines the curl functions the program calls and forwards each one to the
// library, opened with dlopen the first time any of them is used.
// The forwarding definitions below need the plain declarations, not the
// type-checking macros curl.h puts over them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/cancel.h"
#include "platform/curl_lazy.h"
#include "platform/http.h"
#include "platform/library.h"

namespace {

#define TOLVO_CURL_FUNCTIONS(X) \
    X(curl_global_init)         \
    X(curl_free)                \
    X(curl_easy_init)           \
    X(curl_easy_cleanup)        \
    X(curl_easy_reset)          \
    X(curl_easy_setopt)         \
    X(curl_easy_getinfo)        \
    X(curl_easy_strerror)       \
    X(curl_easy_escape)         \
    X(curl_easy_send)           \
    X(curl_easy_recv)           \
    X(curl_multi_init)          \
    X(curl_multi_cleanup)       \
    X(curl_multi_add_handle)    \
    X(curl_multi_remove_handle) \
    X(curl_multi_perform)       \
    X(curl_multi_poll)          \
    X(curl_multi_info_read)     \
    X(curl_multi_strerror)      \
    X(curl_multi_setopt)        \
    X(curl_slist_append)        \
    X(curl_slist_free_all)      \
    X(curl_url)                 \
    X(curl_url_cleanup)         \
    X(curl_url_get)             \
    X(curl_url_set)             \
    X(curl_url_strerror)        \
    X(curl_version_info)

struct Api {
#define X(name) decltype(&::name) name = nullptr;
    TOLVO_CURL_FUNCTIONS(X)
#undef X
    bool ok = false;
    tolvo::Status status;
};

// 7.85.0 brought CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, the
// only way left to keep redirects on http and https; everything else the
// program calls (curl_multi_poll, the URL API's curl_url_strerror) is older.
constexpr unsigned kMinimumVersion = 0x075500;

// Apart from api() so that preloadCurl can have it built before its thread
// starts (see there).
Api& storage() {
    static Api a;
    return a;
}

// Set by whoever opens the library first, on whichever thread.
std::atomic<bool> opening{false};
// Set by preloadCurl: a request is coming, so the thread that opens the
// library also makes curl's global initialisation (TLS library set-up, a
// couple of milliseconds). Done inside the once-only opening, it is over
// before any other curl call starts.
std::atomic<bool> initialiseToo{false};

// curl's global initialisation, the one call of it: once per process, by
// the preloading thread or the first transport, whichever comes first.
void initialiseOnce(const Api& a) {
    static std::once_flag once;
    std::call_once(once, [&a] { a.curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const Api& api() {
    static Api& a = storage();
    static std::once_flag once;
    std::call_once(once, [] {
        opening = true;
        tolvo::library::Wanted wanted{
            "libcurl", TOLVO_LIBCURL, "7.85.0", [] {
                const curl_version_info_data* v = a.curl_version_info(CURLVERSION_NOW);
                if (v != nullptr && v->version_num >= kMinimumVersion) return std::string();
                return v != nullptr && v->version != nullptr ? std::string(v->version) : std::string("unknown");
            }};
        a.status = tolvo::library::open(wanted, {
#define X(name) tolvo::library::symbol(#name, a.name),
                                                  TOLVO_CURL_FUNCTIONS(X)
#undef X
                                              });
        a.ok = a.status.has_value();
        if (a.ok && initialiseToo) initialiseOnce(a);
    });
    return a;
}

}  // namespace

namespace tolvo {

Status curlLoaded() { return api().status; }

Status curlInitialised() {
    const Api& a = api();
    if (!a.ok) return a.status;
    initialiseOnce(a);
    return {};
}

Status setTrustRoots(void* easy) {
    auto set = [&](CURLoption opt, const char* name, const char* env) -> Status {
        const char* v = std::getenv(env);
        if (v == nullptr || *v == '\0') return {};
        if (CURLcode rc = curl_easy_setopt(static_cast<CURL*>(easy), opt, v); rc != CURLE_OK)
            return failWith<TransportError>(TransportError::Kind::Other,
                                            std::string("setting ") + name + ": " + curl_easy_strerror(rc));
        return {};
    };
    TRY(set(CURLOPT_CAINFO, "CURLOPT_CAINFO", "SSL_CERT_FILE"));
    TRY(set(CURLOPT_CAPATH, "CURLOPT_CAPATH", "SSL_CERT_DIR"));
    return {};
}

void preloadCurl() {
    if (opening.exchange(true)) return;
    // The thread is joined when static objects are destroyed at exit, which
    // happens in the reverse order of their construction: the library's
    // record is built first, so it outlives the join and is never destroyed
    // under a thread still filling it.
    (void)storage();
    struct Joined {
        std::thread thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    };
    static Joined loader;
    initialiseToo = true;
    try {
        // The first curl call on the main thread waits in api()'s call_once
        // until this one is through; a failure is kept there and reported by
        // that call, as when the library is opened on first use.
        // With every signal blocked: a Ctrl-C taken by this thread would
        // leave the main thread's blocked call uninterrupted.
        SignalsBlocked quiet;
        loader.thread = std::thread([] { (void)api(); });
    } catch (const std::system_error&) {
        // No thread to be had: opened on first use, as before.
    }
}

}  // namespace tolvo

extern "C" {

void curl_free(void* p) {
    if (api().ok) api().curl_free(p);
}

CURL* curl_easy_init(void) { return api().ok ? api().curl_easy_init() : nullptr; }
void curl_easy_cleanup(CURL* h) {
    if (api().ok) api().curl_easy_cleanup(h);
}
void curl_easy_reset(CURL* h) {
    if (api().ok) api().curl_easy_reset(h);
}

// The option number encodes the argument's type, so the one variadic
// argument can be passed on with its real type.
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
    if (!api().ok) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, opt);
    CURLcode rc;
    if (opt < CURLOPTTYPE_OBJECTPOINT)
        rc = api().curl_easy_setopt(h, opt, va_arg(ap, long));
    else if (opt < CURLOPTTYPE_FUNCTIONPOINT)
        rc = api().curl_easy_setopt(h, opt, va_arg(ap, void*));
    else if (opt < CURLOPTTYPE_OFF_T)
        rc = api().curl_easy_setopt(h, opt, va_arg(ap, void (*)()));
    else if (opt < CURLOPTTYPE_BLOB)
        rc = api().curl_easy_setopt(h, opt, va_arg(ap, curl_off_t));
    else
        rc = api().curl_easy_setopt(h, opt, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

// Every info kind is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    if (!api().ok) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = api().curl_easy_getinfo(h, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

const char* curl_easy_strerror(CURLcode c) {
    return api().ok ? api().curl_easy_strerror(c) : "HTTP library (" TOLVO_LIBCURL ") not available";
}
char* curl_easy_escape(CURL* h, const char* s, int n) { return api().ok ? api().curl_easy_escape(h, s, n) : nullptr; }
CURLcode curl_easy_send(CURL* h, const void* buf, size_t n, size_t* sent) {
    return api().ok ? api().curl_easy_send(h, buf, n, sent) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_recv(CURL* h, void* buf, size_t n, size_t* got) {
    return api().ok ? api().curl_easy_recv(h, buf, n, got) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init(void) { return api().ok ? api().curl_multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* m) { return api().ok ? api().curl_multi_cleanup(m) : CURLM_INTERNAL_ERROR; }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
    return api().ok ? api().curl_multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
    return api().ok ? api().curl_multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
    return api().ok ? api().curl_multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned n, int timeoutMs, int* ret) {
    return api().ok ? api().curl_multi_poll(m, extra, n, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return api().ok ? api().curl_multi_info_read(m, left) : nullptr; }
const char* curl_multi_strerror(CURLMcode c) {
    return api().ok ? api().curl_multi_strerror(c) : "HTTP library (" TOLVO_LIBCURL ") not available";
}
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption opt, ...) {
    if (!api().ok) return CURLM_INTERNAL_ERROR;
    va_list ap;
    va_start(ap, opt);
    CURLMcode rc;
    if (opt < CURLOPTTYPE_OBJECTPOINT)
        rc = api().curl_multi_setopt(m, opt, va_arg(ap, long));
    else if (opt < CURLOPTTYPE_FUNCTIONPOINT)
        rc = api().curl_multi_setopt(m, opt, va_arg(ap, void*));
    else if (opt < CURLOPTTYPE_OFF_T)
        rc = api().curl_multi_setopt(m, opt, va_arg(ap, void (*)()));
    else
        rc = api().curl_multi_setopt(m, opt, va_arg(ap, curl_off_t));
    va_end(ap);
    return rc;
}

struct curl_slist* curl_slist_append(struct curl_slist* l, const char* s) {
    return api().ok ? api().curl_slist_append(l, s) : nullptr;
}
void curl_slist_free_all(struct curl_slist* l) {
    if (api().ok) api().curl_slist_free_all(l);
}

CURLU* curl_url(void) { return api().ok ? api().curl_url() : nullptr; }
void curl_url_cleanup(CURLU* u) {
    if (api().ok) api().curl_url_cleanup(u);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
    return api().ok ? api().curl_url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    return api().ok ? api().curl_url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
const char* curl_url_strerror(CURLUcode c) {
    return api().ok ? api().curl_url_strerror(c) : "HTTP library (" TOLVO_LIBCURL ") not available";
}
curl_version_info_data* curl_version_info(CURLversion v) { return api().ok ? api().curl_version_info(v) : nullptr; }

}  // extern "C"
