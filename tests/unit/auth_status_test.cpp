// The credential report: how failures classify, the status and hint each
// outcome gets, and both written forms.
#include "cmd/auth/status.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/json/writer.h"

namespace tolvo::cmd {
namespace {

// classifyAuthValidationError judges the error by its text. No error is "ok"; an HTTP 401 or 403,
// even after a prefix, and the missing-organisations message are "invalid"; a server error,
// refused connection or timeout is "unknown". validationError carries the text unchanged, or is
// empty when there is no error.
TEST(AuthStatusTest, Classification) {
    struct Case {
        const char* text;  // null: no error
        const char* validation;
    };
    const std::vector<Case> cases = {
        {nullptr, "ok"},
        {"HTTP 401", "invalid"},
        {"resolving org for API key: HTTP 403", "invalid"},
        {"no organizations found for this API key", "invalid"},
        {"HTTP 500", "unknown"},
        {"connection refused (127.0.0.1:9)", "unknown"},
        {"request timed out after 10s (h:443)", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "none");
        // Built from text alone, so the text is all the classifier has to go on. The null case
        // still constructs one but passes nullptr.
        Error e(c.text ? c.text : "");
        auto v = classifyAuthValidationError(c.text ? &e : nullptr);
        EXPECT_EQ(v.validation, c.validation);
        EXPECT_EQ(v.validationError, c.text ? c.text : "");
    }
}

// finalizeAuthStatus sets status from the active credential. "ok" means authenticated, except a
// session without an organisation, which is unauthenticated with a hint to finish signing in.
// "invalid" means unauthenticated, and "unknown" stays unknown with no hint. A rejected key's hint
// depends on whether a session is among the ignored credentials. A hint already set is kept
// whatever the outcome.
TEST(AuthStatusTest, StatusAndHint) {
    const AuthCredentialReport ignoredSession{.type = "session", .source = "saved session"};
    const AuthCredentialReport ignoredKey{.type = "api_key", .source = "TOLVO_API_KEY"};
    struct Case {
        const char* name;
        AuthCredentialReport active;
        std::vector<AuthCredentialReport> ignored;
        std::string presetHint;
        std::string status, hint;
    };
    const std::vector<Case> cases = {
        {"key ok", {.type = "api_key", .orgID = "o", .validation = "ok"}, {}, "", "authenticated", ""},
        {"key rejected, session saved", {.type = "api_key", .validation = "invalid"}, {ignoredKey, ignoredSession},
         "", "unauthenticated", "remove or replace the active API key to use the saved session"},
        {"key rejected alone", {.type = "api_key", .validation = "invalid"}, {ignoredKey}, "", "unauthenticated",
         "update the API key or run `tolvo auth login`"},
        {"key unchecked", {.type = "api_key", .validation = "unknown"}, {ignoredSession}, "", "unknown", ""},
        {"session rejected", {.type = "session", .orgID = "o", .validation = "invalid"}, {}, "", "unauthenticated",
         "run `tolvo auth login` again"},
        {"session without organisation", {.type = "session", .validation = "ok"}, {}, "", "unauthenticated",
         "organization not selected: run `tolvo auth login --org <id>` (or set TOLVO_ORG) to finish signing in"},
        {"session unchecked without organisation", {.type = "session", .validation = "unknown"}, {}, "", "unknown",
         ""},
        {"session ok", {.type = "session", .orgID = "o", .validation = "ok"}, {}, "", "authenticated", ""},
        {"a hint already set stays", {.type = "session", .validation = "invalid"}, {}, "given", "unauthenticated",
         "given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Members not named keep their defaults. hint starts as presetHint, which is empty in
        // every case but the last.
        AuthStatusReport r{.activeAuth = c.active, .ignoredCredentials = c.ignored, .hint = c.presetHint};
        finalizeAuthStatus(r);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.hint, c.hint);
    }
}

// Both forms leave out empty fields, such as the third ignored key's missing source. The human
// form writes api_key as "api key", shortens a fingerprint to sha256: plus its first 12 hex
// digits, and puts a validation error in parentheses. It also lists User before Org, while the
// JSON keeps the whole fingerprint and writes org_id before user_email.
TEST(AuthStatusTest, WrittenForms) {
    // fp2 starts with distinct digits so the 12-character cut shows as sha256:0123456789ab, while
    // fp, being all 'a', shows as twelve a's.
    const std::string fp(64, 'a'), fp2 = "0123456789abcdef" + std::string(48, 'f');
    struct Case {
        const char* name;
        AuthStatusReport report;
        std::string human, json;
    };
    const std::vector<Case> cases = {
        {"key with outranked credentials",
         {.status = "unauthenticated",
          .activeAuth = {.type = "api_key",
                         .source = "--api-key",
                         .credentialFingerprint = fp,
                         .orgID = "org_1",
                         .validation = "invalid",
                         .validationError = "resolving org for API key: HTTP 401"},
          .ignoredCredentials = {{.type = "api_key", .source = "TOLVO_API_KEY", .credentialFingerprint = fp2},
                                 {.type = "session", .source = "saved session", .orgID = "org_s"},
                                 {.type = "api_key", .credentialFingerprint = fp2}},
          .hint = "remove or replace the active API key to use the saved session"},
         "Status: unauthenticated\n"
         "Active auth: api key\n"
         "Source: --api-key\n"
         "Credential: sha256:aaaaaaaaaaaa\n"
         "Org: org_1\n"
         "Validation: invalid (resolving org for API key: HTTP 401)\n"
         "Ignored credentials:\n"
         "- api key (TOLVO_API_KEY, sha256:0123456789ab)\n"
         "- session (saved session) org=org_s\n"
         "- api key (sha256:0123456789ab)\n"
         "Hint: remove or replace the active API key to use the saved session\n",
         "{\n"
         "  \"status\": \"unauthenticated\",\n"
         "  \"active_auth\": {\n"
         "    \"type\": \"api_key\",\n"
         "    \"source\": \"--api-key\",\n"
         "    \"credential_fingerprint\": \"" + fp + "\",\n"
         "    \"org_id\": \"org_1\",\n"
         "    \"validation\": \"invalid\",\n"
         "    \"validation_error\": \"resolving org for API key: HTTP 401\"\n"
         "  },\n"
         "  \"ignored_credentials\": [\n"
         "    {\n"
         "      \"type\": \"api_key\",\n"
         "      \"source\": \"TOLVO_API_KEY\",\n"
         "      \"credential_fingerprint\": \"" + fp2 + "\"\n"
         "    },\n"
         "    {\n"
         "      \"type\": \"session\",\n"
         "      \"source\": \"saved session\",\n"
         "      \"org_id\": \"org_s\"\n"
         "    },\n"
         "    {\n"
         "      \"type\": \"api_key\",\n"
         "      \"credential_fingerprint\": \"" + fp2 + "\"\n"
         "    }\n"
         "  ],\n"
         "  \"hint\": \"remove or replace the active API key to use the saved session\"\n"
         "}\n"},
        {"unreadable config",
         {.status = "unauthenticated",
          .activeAuth = {.type = "none"},
          .error = "loading auth config: bad",
          .hint = "run `tolvo auth login` or set `TOLVO_API_KEY`"},
         "Status: unauthenticated\nActive auth: none\nError: loading auth config: bad\n"
         "Hint: run `tolvo auth login` or set `TOLVO_API_KEY`\n",
         "{\n  \"status\": \"unauthenticated\",\n  \"active_auth\": {\n    \"type\": \"none\"\n  },\n"
         "  \"error\": \"loading auth config: bad\",\n"
         "  \"hint\": \"run `tolvo auth login` or set `TOLVO_API_KEY`\"\n}\n"},
        {"session",
         {.status = "authenticated",
          .activeAuth = {.type = "session", .source = "saved session", .orgID = "o", .userEmail = "u@x",
                         .validation = "ok"}},
         "Status: authenticated\nActive auth: session\nSource: saved session\nUser: u@x\nOrg: o\nValidation: ok\n",
         "{\n  \"status\": \"authenticated\",\n  \"active_auth\": {\n    \"type\": \"session\",\n"
         "    \"source\": \"saved session\",\n    \"org_id\": \"o\",\n    \"user_email\": \"u@x\",\n"
         "    \"validation\": \"ok\"\n  }\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream human;
        printAuthStatus(human, c.report);
        EXPECT_EQ(human.str(), c.human);
        // jsonString returns a result that can fail, hence the assert. Its output indents by two
        // spaces per level and ends with a newline, as the expected texts show.
        auto doc = json::jsonString(authStatusDocument(c.report));
        ASSERT_TRUE(doc);
        EXPECT_EQ(*doc, c.json);
    }
}

}  // namespace
}  // namespace tolvo::cmd
