#include "cmd/manual.h"

#include "config/build.h"

namespace tolvo::cmd {

cli::ManualInfo manualInfo() {
    cli::ManualInfo info;
    info.source = std::string("tolvo ") + build::kVersion;
    info.manual = "Tolvo Manual";
    info.exitStatus = {
        {"0", "Success."},
        {"1", "Failure: a usage error, a transport or service error, or a script that failed."},
        {"2", "Findings: lint diagnostics of severity Error or Warning, formula errors, or values that changed "
              "under --verify."},
        {"3", "A person must act: choose an organization, or authorize a spreadsheet."},
    };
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
    return info;
}

}  // namespace tolvo::cmd
