/*
 * Supplies the data for the manual page: a source line with the build version, the manual title,
 * and tables of exit statuses, environment variables and files. Each call fills and returns a
 * fresh ManualInfo value.
 */
#include "cmd/manual.h"

#include "config/build.h"

namespace tolvo::cmd {

cli::ManualInfo manualInfo() {
    cli::ManualInfo info;
    // The version comes from the build configuration, so the source line matches the built
    // program.
    info.source = std::string("tolvo ") + build::kVersion;
    info.manual = "Tolvo Manual";
    // Status 3 is what emitSheetsAuthError returns, and the lint help text promises 2 when an
    // Error or Warning is reported.
    info.exitStatus = {
        {"0", "Success."},
        {"1", "Failure: a usage error, a transport or service error, or a script that failed."},
        {"2", "Findings: lint diagnostics of severity Error or Warning, formula errors, or values that changed "
              "under --verify."},
        {"3", "A person must act: choose an organization, or authorize a spreadsheet."},
    };
    // Each entry pairs a variable, or a comma-separated group of related variables, with its
    // meaning. TOLVO_LOCALE is the fallback that resolveLocale reads in the rpc command, where a
    // bad value only means no locale.
    info.environment = {
        {"TOLVO_API_KEY", "API key for requests to the document service (as --api-key)."},
        {"TOLVO_API_URL", "Base URL of the document service's API (as --api-url)."},
        {"TOLVO_STATELESS", "1 or true: send the file with every request, never reuse uploaded revisions "
                            "(as --stateless)."},
        {"TOLVO_MANAGEMENT_API_URL", "Base URL of the management service, where sessions are issued (as "
                                     "--management-api-url); derived from the API URL when unset."},
        {"TOLVO_ORG", "The organization chosen at sign-in when --org is not given."},
        {"TOLVO_CONFIG_DIR", "Folder of config.json and cookies.json; default $XDG_CONFIG_HOME/tolvo, "
                             "else ~/.config/tolvo."},
        {"TOLVO_LOCALE", "Locale for script execution; otherwise LC_ALL, LC_MESSAGES, LANG."},
        {"TOLVO_DEBUG", "api: print one line per HTTP attempt, retry decision and WebSocket event on standard "
                        "error; credentials show as [redacted], bodies are never printed. Other values are "
                        "ignored."},
        {"TMPDIR", "Temporary files, and the revision cache in $TMPDIR/tolvo (default /tmp)."},
        {"SSL_CERT_FILE, SSL_CERT_DIR", "Trusted certificate authorities for HTTPS and WSS."},
        {"http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY", "Proxies, as libcurl reads them (http_proxy in lower case only)."},
    };
    // Each entry gives a path, its permission mode as text and a description. The mode is a plain
    // string, so it can hold a phrase such as "0644 less the umask".
    info.files = {
        {"$TOLVO_CONFIG_DIR/config.json", "0600",
         "The saved session and its organization, and the organization chosen for each API key (kept by a hash, "
         "never the key); written by auth login, removed by auth logout. The folder defaults to $XDG_CONFIG_HOME/tolvo, else ~/.config/tolvo, and is made 0700."},
        {"$TOLVO_CONFIG_DIR/cookies.json", "0600", "Cookies the services set, kept between runs, beside config.json."},
        {"$TMPDIR/tolvo/cache.json", "0644 less the umask",
         "The revision cache: which uploaded file and revision hold each local file's content. Kept only in a "
         "folder of the user's own that no one else may write (made 0700); when $TMPDIR/tolvo is not one, "
         "$XDG_CACHE_HOME/tolvo (default ~/.cache/tolvo), else in memory for the run."},
        {"$TMPDIR/tolvo-*", "0600",
         "Temporary files: rendered images without --output and images a script returned (kept), and what read "
         "downloads (removed when it ends)."},
    };
    return info;
}

}  // namespace tolvo::cmd
