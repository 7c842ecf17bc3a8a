/*
 * Normalises locale strings to a single dash-separated tag form, and picks a locale from a flag or
 * from environment variables in a fixed order. normalizeLocale does the parsing. resolveLocale
 * consults the sources through EnvLookup, so the environment it reads can be supplied by the
 * caller. The Command overload only adds the question of whether the flag was changed.
 */
#include "cmd/common/locale.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

namespace tolvo::cmd {

namespace {

// These are ASCII-only tests that do not depend on the C locale.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool allOf(const std::string& s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// This is used for every part after the first: four letters form a title-case script, two letters
// an upper-case region, and anything else (numeric regions, variants) is lower-cased.
std::string rewritePart(const std::string& part) {
    std::string out = text::toLower(part);
    if (part.size() == 4 && allOf(part, isAlpha)) {
        out[0] = upper(out[0]);  // a script: Hant, Latn
    } else if (part.size() == 2 && allOf(part, isAlpha)) {
        for (char& c : out) c = upper(c);  // a region: US, TW
    }
    return out;  // numeric regions (419) are unchanged by lower-casing
}

}  // namespace

NormalizedLocale normalizeLocale(std::string_view value) {
    std::string v = text::trimSpace(value);
    // Blank input is valid and means no locale.
    if (v.empty()) return {"", true};
    // The dot is cut first, so "en_US.UTF-8@euro" loses everything from the dot and becomes
    // "en_US"; "de_DE@euro" is cut at the "@".
    if (auto dot = v.find('.'); dot != std::string::npos) v.resize(dot);
    if (auto at = v.find('@'); at != std::string::npos) v.resize(at);
    for (char& c : v)
        if (c == '_') c = '-';
    v = text::trimSpace(v);
    // This second check catches values such as ".UTF-8", which reduce to nothing and are treated
    // as blank and valid.
    if (v.empty()) return {"", true};
    std::string lower = text::toLower(v);
    if (lower == "c" || lower == "posix" || v == "*") return {"", false};

    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splitting keeps empty parts, so "en--US" or a trailing "en-" yields an empty part, which is
    // rejected below.
    for (;;) {
        std::size_t dash = v.find('-', start);
        parts.push_back(v.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    std::string tag;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.empty()) return {"", false};
        for (char c : p)
            if (!isAlpha(c) && !isDigit(c)) return {"", false};
        if (i > 0) tag += '-';
        // For example, "zh_hant_tw" becomes "zh-Hant-TW", and "es-419" stays "es-419".
        tag += i == 0 ? text::toLower(p) : rewritePart(p);
    }
    return {tag, true};
}

Result<std::string> resolveLocale(bool flagGiven, const std::string& flagName, const std::string& flagValue,
                                  bool validateFlag, bool strictEnvironment, const EnvLookup& env) {
    if (flagGiven) {
        // An unvalidated flag value is returned verbatim, even when it is empty or has spaces
        // around it.
        if (!validateFlag) return flagValue;
        auto n = normalizeLocale(flagValue);
        if (!n.valid) return failCoded("usage", fmt::format("invalid --{} {}", flagName, text::quote(flagValue)));
        return n.tag;
    }
    // A variable holding only whitespace counts as unset.
    auto present = [](const std::string& v) { return !text::trimSpace(v).empty(); };

    if (std::string v = env("TOLVO_LOCALE"); present(v)) {
        auto n = normalizeLocale(v);
        // When not strict, an invalid TOLVO_LOCALE yields the empty tag and does not fall through
        // to the later variables.
        if (!n.valid && strictEnvironment) return fail("invalid TOLVO_LOCALE " + text::quote(v));
        return n.tag;
    }
    // LC_ALL overrides every category: an unusable value means no locale,
    // never a fall-back to the variables it overrides.
    if (std::string v = env("LC_ALL"); present(v)) return normalizeLocale(v).tag;
    // An invalid LC_MESSAGES falls through to LANG.
    for (const char* name : {"LC_MESSAGES", "LANG"}) {
        std::string v = env(name);
        if (!present(v)) continue;
        auto n = normalizeLocale(v);
        if (n.valid) return n.tag;
    }
    // No source applied: empty, which means the service's default.
    return std::string();
}

Result<std::string> resolveLocale(cli::Command& c, const std::string& flagName, const std::string& flagValue,
                                  bool validateFlag, bool strictEnvironment, const EnvLookup& env) {
    return resolveLocale(c.flagChanged(flagName), flagName, flagValue, validateFlag, strictEnvironment, env);
}

}  // namespace tolvo::cmd
