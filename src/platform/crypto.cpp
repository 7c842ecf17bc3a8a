#include "platform/crypto.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <mutex>
#include <string>

namespace tolvo::crypto {

namespace {

// libcrypto is opened on first use, like libcurl: linked in (even
// statically) its start-up work costs milliseconds on every run, and most
// runs never hash anything.
struct Api {
    decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
    decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    std::string error;  // why the library is unusable; empty when it loaded
};

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        void* h = dlopen(TOLVO_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
        if (h) {
            a.ctxNew = reinterpret_cast<decltype(a.ctxNew)>(dlsym(h, "EVP_MD_CTX_new"));
            a.ctxFree = reinterpret_cast<decltype(a.ctxFree)>(dlsym(h, "EVP_MD_CTX_free"));
            a.init = reinterpret_cast<decltype(a.init)>(dlsym(h, "EVP_DigestInit_ex"));
            a.update = reinterpret_cast<decltype(a.update)>(dlsym(h, "EVP_DigestUpdate"));
            a.final = reinterpret_cast<decltype(a.final)>(dlsym(h, "EVP_DigestFinal_ex"));
            a.sha256 = reinterpret_cast<decltype(a.sha256)>(dlsym(h, "EVP_sha256"));
        }
        if (!h) {
            const char* e = dlerror();
            a.error = e ? e : TOLVO_LIBCRYPTO " could not be loaded";
        } else if (!a.ctxNew || !a.ctxFree || !a.init || !a.update || !a.final || !a.sha256) {
            a.error = TOLVO_LIBCRYPTO " lacks the SHA-256 functions";
        }
    });
    return a;
}

}  // namespace

struct Sha256::Impl {
    EVP_MD_CTX* ctx = api().ctxNew();
    ~Impl() { api().ctxFree(ctx); }
};

Result<Sha256> Sha256::create() {
    if (!api().error.empty()) return fail("SHA-256 unavailable: " + api().error);
    return Sha256();
}

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { api().init(impl_->ctx, api().sha256(), nullptr); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t n) { api().update(impl_->ctx, data, n); }

std::string Sha256::hexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    api().final(impl_->ctx, md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

Result<std::string> sha256Hex(std::string_view s) {
    TRY_ASSIGN(auto h, Sha256::create());
    h.update(s);
    return h.hexDigest();
}

}  // namespace tolvo::crypto
