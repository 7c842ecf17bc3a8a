/*
 * Checks how an HTTP error reply becomes an APIError and how that error reads. parseAPIError keeps
 * the body's error code and message only when the message is a non-empty string and any code
 * present is a string; otherwise the whole body, even an empty one, becomes the message. text()
 * gives a fixed sentence for the combinations it knows and a generic "API error" line for the
 * rest. friendlyErrorMessage returns that same sentence, or an empty string for the generic forms.
 */
#include "client/api_error.h"

#include <gtest/gtest.h>

namespace tolvo::client {
namespace {

TEST(ParseAPIError, ErrorBodyOrRawText) {
    struct Case {
        const char* body;
        std::string wantCode;
        std::string wantMessage;
    };
    // Kept as a std::string so that html.c_str() in the table below points into storage that lives
    // as long as the cases.
    const std::string html = "<html><body>Bad Gateway</body></html>";
    const Case cases[] = {
        {R"({"error":{"code":"not_found","message":"file gone"}})", "not_found", "file gone"},
        {R"({"error":{"message":"no code"},"extra":1})", "", "no code"},
        // Not a usable error body: the whole text becomes the message.
        {R"({"error":{"code":"x","message":""}})", "", R"({"error":{"code":"x","message":""}})"},
        {R"({"error":{"code":5,"message":"m"}})", "", R"({"error":{"code":5,"message":"m"}})"},
        {R"({"error":"boom"})", "", R"({"error":"boom"})"},
        {R"([1,2])", "", "[1,2]"},
        {"null", "", "null"},
        {html.c_str(), "", html},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Status 502 and Retry-After "7" are the same for every body, and the checks below show
        // parsing passes them through even when the body is empty or not JSON.
        APIError e = parseAPIError(502, c.body, "7");
        EXPECT_EQ(e.statusCode, 502);
        EXPECT_EQ(e.code, c.wantCode);
        EXPECT_EQ(e.message, c.wantMessage);
        EXPECT_EQ(e.retryAfter, "7");
    }
}

TEST(APIErrorText, FixedSentencesAndGenericFormats) {
    struct Case {
        int status;
        const char* code;
        const char* message;
        const char* retryAfter;
        const char* want;
    };
    // Both sentences are compared whole. The route /v0/xlsx/pptx gets the PPTX one, so a route
    // naming both formats is treated as PPTX.
    const char* xlsxOff = "XLSX commands are not enabled on this Tolvo deployment. Contact your administrator.";
    const char* pptxOff = "PPTX commands are not enabled on this Tolvo deployment. Contact your administrator.";
    // The groups trace text()'s choices. Status 429 wins over any code, quotes Retry-After
    // verbatim, and says "retry in a moment" when it is empty. A 404 not_found whose message
    // starts with "Route" gets a deployment sentence, while other 404 messages, or a route message
    // at 400, stay generic. Upper-case codes and 403 unauthorized show the message alone.
    const Case cases[] = {
        // Rate limiting, whatever the code.
        {429, "", "slow down", "30", "rate limited by API; retry after 30"},
        {429, "rate_limited", "slow down", "Sun, 06 Nov 1994 08:49:37 GMT",
         "rate limited by API; retry after Sun, 06 Nov 1994 08:49:37 GMT"},
        {429, "google_auth_required", "x", "", "rate limited by API; retry in a moment"},
        // Missing routes.
        {404, "not_found", "Route POST /v0/orgs/o1/pptx/render not found", "", pptxOff},
        {404, "not_found", "Route GET /v0/xlsx/lint not found", "", xlsxOff},
        {404, "not_found", "Route GET /v0/xlsx/pptx not found", "", pptxOff},
        {404, "not_found", "file file_1 not found", "",
         "API error 404: not_found \u2014 file file_1 not found"},
        {400, "not_found", "Route GET /v0/xlsx/lint not found", "",
         "API error 400: not_found \u2014 Route GET /v0/xlsx/lint not found"},
        // The service's own message.
        {404, "NOT_FOUND", "revision rev_9 not found", "", "revision rev_9 not found"},
        {400, "INVALID_ARG", "bad range", "", "bad range"},
        {400, "SHEET_NOT_FOUND", "no sheet Data", "", "no sheet Data"},
        {400, "ADDRESS_PARSE_ERROR", "cannot parse A0", "", "cannot parse A0"},
        {403, "unauthorized", "key lacks scope", "", "key lacks scope"},
        // Fixed sentences.
        {401, "unauthorized", "jwt expired", "",
         "authentication required \u2014 run 'tolvo auth login' or set TOLVO_API_KEY"},
        {500, "spawn_failed", "exit 1", "", "file is not a valid Excel file (.xlsx, .xls, or .xlsm)"},
        {400, "NOT_IMPLEMENTED", "rule formula-x", "",
         "rule formula-x (this lint rule is not supported for Google Sheets)"},
        {400, "NOT_IMPLEMENTED", "", "", "lint rule not supported for Google Sheets"},
        {422, "invalid_mime_type", "got text/plain", "",
         "unsupported file type \u2014 expected .xlsx, .xls, or .xlsm"},
        {422, "invalid_mime_type", "Expected a PPTX upload", "", "unsupported file type - expected .pptx"},
        {403, "google_auth_required", "x", "",
         "Google Sheets requires authorization. Run 'tolvo gsheets connect' to enable access."},
        {403, "google_sheets_forbidden", "x", "",
         "you don't have permission to access this Google Sheets spreadsheet"},
        {404, "google_sheets_not_found", "x", "",
         "Google Sheets spreadsheet not found or not shared with your account"},
        {403, "needs_file_authorization", "x", "",
         "This Google Sheet must be authorized before Tolvo can access it (it may also not exist). "
         "Run 'tolvo gsheets authorize <spreadsheet>'."},
        // Generic formats; codes compare case-sensitively.
        {400, "not_implemented", "nope", "", "API error 400: not_implemented \u2014 nope"},
        {418, "teapot", "short and stout", "", "API error 418: teapot \u2014 short and stout"},
        {500, "", "<html>oops</html>", "", "API error 500: <html>oops</html>"},
        {500, "", "", "", "API error 500: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.code << " " << c.message);
        APIError e(c.status, c.code, c.message, c.retryAfter);
        EXPECT_EQ(e.text(), c.want);
        std::string friendly = friendlyErrorMessage(c.status, c.code, c.message, c.retryAfter);
        // friendlyErrorMessage is empty exactly when text() falls back to a line starting "API
        // error ", and otherwise equals text(). The loop checks both halves on every case,
        // including the 429 and NOT_IMPLEMENTED variants.
        if (std::string_view(c.want).starts_with("API error "))
            EXPECT_EQ(friendly, "");
        else
            EXPECT_EQ(friendly, c.want);
    }
}

// Parsed bodies go through the same choice. A non-JSON body lands after "API error 500: ", an
// empty body leaves only the colon and space, and a 429 ignores the body's message and, with no
// Retry-After, says to retry in a moment.
TEST(APIErrorText, ParsedBodies) {
    EXPECT_EQ(parseAPIError(500, "<html>Internal</html>", "").text(), "API error 500: <html>Internal</html>");
    EXPECT_EQ(parseAPIError(502, "", "").text(), "API error 502: ");
    EXPECT_EQ(parseAPIError(429, R"({"error":{"code":"rate_limited","message":"x"}})", "").text(),
              "rate limited by API; retry in a moment");
}

TEST(APIErrorText, InspectableUnderContext) {
    // Error::of wraps the APIError in a general Error, and wrap replaces %w with the inner text
    // after "linting: ". The text gains that prefix, while as<APIError>() still reaches the typed
    // value and its fields.
    Error e = Error::of<APIError>(parseAPIError(404, R"({"error":{"code":"not_found","message":"gone"}})", ""))
                  .wrap("linting: %w");
    const APIError* api = e.as<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->statusCode, 404);
    EXPECT_EQ(api->code, "not_found");
    EXPECT_EQ(e.text(), "linting: API error 404: not_found \u2014 gone");
}

}  // namespace
}  // namespace tolvo::client
