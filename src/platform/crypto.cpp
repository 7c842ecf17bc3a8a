/*
 * Computes SHA-256 and SHA-1 digests through libcrypto functions looked up at run time instead of
 * linked. api() opens the library once, fills a table of function pointers and keeps the outcome
 * in a Status that each public entry point checks with TRY before calling any pointer. Sha256
 * keeps an OpenSSL digest context and an ok flag in its Impl; the flag turns false at the first
 * refused step, so update can return nothing and hexDigest reports any earlier failure. sha256Hex
 * runs create, update and hexDigest in that order.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>
#include <string>

#include "platform/library.h"

namespace tolvo::crypto {

namespace {

// libcrypto is opened on first use, like libcurl: linked in (even
// statically) its start-up work costs milliseconds on every run, and most
// runs never hash anything.
struct Api {
    // All null until api() resolves them, so nothing may call one before status has been checked.
    decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
    decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_sha1) sha1 = nullptr;
    decltype(&OpenSSL_version_num) versionNum = nullptr;
    Status status;
};

// 1.1.0 brought EVP_MD_CTX_new and EVP_MD_CTX_free (and OpenSSL_version_num,
// which the check itself needs).
constexpr unsigned long kMinimumVersion = 0x10100000UL;

const Api& api() {
    static Api a;
    static std::once_flag once;
    // call_once lets exactly one thread open the library; concurrent callers wait, then all read
    // the same table and status.
    std::call_once(once, [] {
        library::Wanted wanted{"libcrypto", TOLVO_LIBCRYPTO, "1.1.0", [] {
                               // Needs versionNum already resolved. A number of at least
                               // kMinimumVersion gives an empty string; a lower one is split into
                               // major, minor and patch fields, e.g. 0x1000207f gives 1, 0 and 2.
                               unsigned long v = a.versionNum();
                               if (v >= kMinimumVersion) return std::string();
                               return library::versionText(unsigned(v >> 28) & 0xf, unsigned(v >> 20) & 0xff,
                                                           unsigned(v >> 12) & 0xff);
                           }};
        wanted.versionSymbol = "OpenSSL_version_num";
        a.status = library::open(wanted, {library::symbol("OpenSSL_version_num", a.versionNum),
                                        library::symbol("EVP_MD_CTX_new", a.ctxNew),
                                        library::symbol("EVP_MD_CTX_free", a.ctxFree),
                                        library::symbol("EVP_DigestInit_ex", a.init),
                                        library::symbol("EVP_DigestUpdate", a.update),
                                        library::symbol("EVP_DigestFinal_ex", a.final),
                                        library::symbol("EVP_sha256", a.sha256),
                                        library::symbol("EVP_sha1", a.sha1)});
    });
    return a;
}

}  // namespace

struct Sha256::Impl {
    // A null context from a failed allocation leaves ok false, which create then reports.
    EVP_MD_CTX* ctx = api().ctxNew();
    bool ok = ctx != nullptr;  // every call so far succeeded
    ~Impl() { api().ctxFree(ctx); }
};

constexpr const char* kSha256Failed = "SHA-256 failed";
constexpr unsigned kSha256Bytes = 32;

// Status is checked before a Sha256 is built because Impl's initialiser calls ctxNew through the
// table.
Result<Sha256> Sha256::create() {
    TRY(api().status);
    Sha256 h;
    if (!h.impl_->ok || api().init(h.impl_->ctx, api().sha256(), nullptr) != 1) return fail(kSha256Failed);
    return h;
}

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t n) {
    // After the first refusal no further data is fed in, and the flag stays false so hexDigest
    // fails.
    if (impl_->ok && api().update(impl_->ctx, data, n) != 1) impl_->ok = false;
}

Result<std::string> Sha256::hexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!impl_->ok || api().final(impl_->ctx, md, &len) != 1 || len != kSha256Bytes) {
        impl_->ok = false;
        return fail(kSha256Failed);
    }
    impl_->ok = false;  // a context is finalised once
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    // Two digits per byte, high nibble first: 0xa7 becomes "a7", so 32 bytes give 64 characters.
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

Result<std::string> sha1(std::string_view s) {
    TRY(api().status);
    EVP_MD_CTX* ctx = api().ctxNew();
    if (ctx == nullptr) return fail("SHA-1: out of memory");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The && chain stops at the first refused step; the context is freed below whichever way it
    // ended.
    const bool ok = api().init(ctx, api().sha1(), nullptr) == 1 && api().update(ctx, s.data(), s.size()) == 1 &&
                    api().final(ctx, md, &len) == 1;
    api().ctxFree(ctx);
    if (!ok) return fail("SHA-1 failed");
    return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace tolvo::crypto
