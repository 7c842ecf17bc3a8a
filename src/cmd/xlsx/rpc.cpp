#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "client/files.h"
#include "client/workbook.h"
#include "client/xlsx_ws.h"
#include "cmd/common/credentials.h"
#include "cmd/common/exec.h"
#include "cmd/common/extension_repair.h"
#include "cmd/common/locale.h"
#include "cmd/common/rpc.h"
#include "cmd/common/workbook.h"
#include "cmd/xlsx/xlsx.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/media_type.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

struct RPCOptions {
    std::string hint;
    std::string locale;
    bool create = false;
};

const char* const kRPCLong =
    "Run newline-delimited xlsx RPC over stdio.\n"
    "\n"
    "The command opens <file> as a WebSocket-backed workbook session, then relays\n"
    "one JSON object per input line to the xlsx RPC endpoint. Stdout contains one\n"
    "redacted JSON response per request. Stderr is reserved for CLI diagnostics.\n"
    "\n"
    "Requests go one at a time: after each line the next message from the service\n"
    "is printed as its response, without matching ids, so a message the service\n"
    "sends unasked is printed as the response to the next request.\n"
    "\n"
    "Input shape:\n"
    "  {\"id\":\"1\",\"op\":\"listSheets\",\"args\":{}}\n"
    "  {\"id\":\"2\",\"op\":\"readRange\",\"args\":{\"address\":\"Sheet1!A1:B10\"}}\n"
    "  {\"id\":\"3\",\"op\":\"save\",\"args\":{}}\n"
    "\n"
    "Use --create to start a new .xlsx workbook session; no local file is written\n"
    "until the session receives a save operation.\n"
    "\n"
    "The CLI owns session setup. Do not include a workbook field. Save metadata\n"
    "returned by the API is used for local writeback and omitted from stdout.";

// ---------------------------------------------------------------- records

// What the relay reads of a request line (its operation); the line itself
// goes out as it is. Nothing is refused here: a line that is no JSON
// object, or an op of another kind, reads as no operation.
std::string requestOp(std::string_view line) {
    std::string op;
    auto members = json::objectMemberTexts(line);
    if (!members) return op;
    for (const auto& [key, value] : *members) {
        if (key != "op") continue;
        RPCText t = rpcText(value);
        op = t.isString ? std::string(t.text()) : std::string();
    }
    return op;
}

// The members of a response the relay acts on. Kinds the relay does not
// expect count as absent: a caller's numeric request id echoed back must
// not end the session.
struct RpcResponseEnvelope {
    std::string id;
    bool hasID = false;  // present, not null and not ""
    bool ok = false;
    std::string code;
    std::string message;
    std::optional<std::string_view> meta;  // raw text, a view into the response
    // Every member as written, keys decoded, views into the response.
    std::vector<std::pair<std::string, std::string_view>> members;
};

Result<RpcResponseEnvelope> parseResponseEnvelope(std::string_view text) {
    RpcResponseEnvelope e;
    TRY_ASSIGN(e.members, json::objectMemberTexts(text));
    // A key given twice counts with its last value, as a decoder reads it.
    for (const auto& [key, value] : e.members) {
        if (key == "id") {
            RPCText t = rpcText(value);
            e.id = t.isString ? std::string(t.text()) : std::string();
            e.hasID = t.isString ? !e.id.empty() : true;
        } else if (key == "ok") {
            e.ok = value == "true";
        } else if (key == "code" || key == "message") {
            RPCText t = rpcText(value);
            (key == "code" ? e.code : e.message) = t.isString ? std::string(t.text()) : std::string();
        } else if (key == "meta") {
            e.meta = value;
        }
    }
    return e;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return text::toLower(a) == text::toLower(b); }

// ---------------------------------------------------------------- session

class RpcSession {
public:
    RpcSession(Context& ctx, client::Client& c, std::string path, std::string mode)
        : ctx_(ctx), client_(c), filePath_(std::move(path)), mode_(std::move(mode)) {}

    Status openFiles(const std::string& hint, const std::string& locale);
    Status openStateless(const std::string& hint, const std::string& locale, bool create);

    // One request line to its printed response.
    Result<std::string> sendRPCLine(const std::string& op, std::string_view line);
    void close() { closeRPCConnection(conn_); }

private:
    bool filesMode() const { return mode_ == "files"; }
    Status reconnectFilesRPCSession();
    bool isFilesStaleCacheResponse(const RpcResponseEnvelope& env) const;
    bool isFilesStaleCacheReadError(const Error& e) const;
    Result<std::string> applyRPCResponseSideEffects(const std::string& op, const RpcResponseEnvelope& env);
    Status applySaveResponse(const RpcResponseEnvelope& env);
    Status writeSaved(std::string_view bytes);
    Status dialFiles(const client::UploadedRevision& ids);

    Context& ctx_;
    client::Client& client_;
    RPCConnection conn_;
    std::string filePath_;
    std::string fileID_;
    std::string hint_, locale_;
    std::string mode_;
    // --create: nothing on disk until the first save, which must not replace
    // a file that appeared meanwhile.
    bool creating_ = false;
    // What the local file held when the session last read or wrote it: a
    // save never overwrites edits made there since.
    std::optional<fs::DocumentVersion> onDisk_;
};

Status RpcSession::dialFiles(const client::UploadedRevision& ids) {
    TRY_ASSIGN(std::string url, client::FilesXlsxRPCWebSocketURL(client_, ids.fileID, ids.revisionID, hint_, locale_));
    TRY_ASSIGN(conn_, dialRPCWebSocket(ctx_, url, client_.apiKey, client_.userAgent));
    fileID_ = ids.fileID;
    return {};
}

Status RpcSession::openFiles(const std::string& hint, const std::string& locale) {
    hint_ = hint;
    locale_ = locale;
    if (auto v = fs::readDocumentVersion(filePath_)) onDisk_ = std::move(*v);
    TRY_ASSIGN(client::UploadedRevision ids, client::EnsureUploaded(client_, filePath_));
    // The service loads the workbook at the first request: problems with the
    // bound file show there (stale recovery).
    return dialFiles(ids);
}

Status RpcSession::openStateless(const std::string& hint, const std::string& locale, bool create) {
    TRY_ASSIGN(std::string url, client::StatelessXlsxRPCWebSocketURL(client_));
    TRY_ASSIGN(conn_, dialRPCWebSocket(ctx_, url, client_.apiKey, client_.userAgent));
    creating_ = create;
    // From here on a failure drops the connection without a closing handshake.
    auto init = [&]() -> Status {
        json::Value msg = json::Value::record();
        msg.set("type", "init");
        msg.set("id", std::string(kRPCInitID));
        if (!create) {
            TRY_ASSIGN(std::string bytes, fs::readFile(filePath_), "reading workbook: %w");
            TRY_ASSIGN(std::string digest, crypto::sha256Hex(bytes), "reading workbook: %w");
            onDisk_ = fs::DocumentVersion{bytes.size(), std::move(digest)};
            msg.setIfNotEmpty("content_type", media_type::detectContentType(filePath_));
            std::string encoded = base64::encode(bytes);
            bytes = std::string();  // only one copy of the workbook at a time
            msg.setIfNotEmpty("file", std::move(encoded));
        }
        msg.setIfNotEmpty("create", create);
        msg.setIfNotEmpty("hint", hint);
        msg.setIfNotEmpty("locale", locale);
        TRY_ASSIGN(std::string text, json::jsonCompactString(msg), "marshaling init message: %w");
        msg = json::Value();
        TRY_ASSIGN(std::string reply, exchangeRPCInit(*conn_, text));
        text = std::string();
        TRY_ASSIGN(RpcResponseEnvelope env, parseResponseEnvelope(reply), "parsing init response: %w");
        if (env.ok) return {};
        return fail(rpcInitRefused(env.code, env.message));
    };
    if (auto st = init(); !st) {
        conn_->drop();
        conn_.reset();
        return st;
    }
    return {};
}

bool RpcSession::isFilesStaleCacheResponse(const RpcResponseEnvelope& env) const {
    if (!filesMode() || env.hasID) return false;
    std::string code = text::toLower(env.code);
    return code == "file_not_found" || code == "revision_not_found";
}

bool RpcSession::isFilesStaleCacheReadError(const Error& e) const {
    if (!filesMode()) return false;
    auto* closed = e.as<websocket::CloseReceived>();
    return closed != nullptr && closed->code == 4404;
}

Status RpcSession::reconnectFilesRPCSession() {
    if (conn_) conn_->drop();
    conn_.reset();
    // The re-upload sends what the file holds now.
    if (auto v = fs::readDocumentVersion(filePath_)) onDisk_ = std::move(*v);
    TRY_ASSIGN(client::UploadedRevision ids, client::ReuploadFile(client_, filePath_),
               "reuploading workbook after stale RPC session: %w");
    return dialFiles(ids);
}

Result<std::string> RpcSession::sendRPCLine(const std::string& op, std::string_view line) {
    for (int attempt = 1;; ++attempt) {
        if (!conn_) return fail("sending RPC message: connection closed");
        auto m = roundTripRPCLine(*conn_, line);
        if (!m) {
            if (attempt == 1 && isFilesStaleCacheReadError(m.error())) {
                TRY(reconnectFilesRPCSession());
                continue;
            }
            return fail(std::move(m.error()));
        }
        TRY_ASSIGN(std::string response, rpcResponseText(std::move(*m)));
        // Read once: the stale check, the save and the printed line share it.
        TRY_ASSIGN(RpcResponseEnvelope env, parseResponseEnvelope(response), "parsing RPC response: %w");
        if (attempt == 1 && isFilesStaleCacheResponse(env)) {
            TRY(reconnectFilesRPCSession());
            continue;
        }
        return applyRPCResponseSideEffects(op, env);
    }
}

Result<std::string> RpcSession::applyRPCResponseSideEffects(const std::string& op, const RpcResponseEnvelope& env) {
    if (env.ok && equalsIgnoreCase(op, "save")) TRY(applySaveResponse(env));
    // Sorted keys (the last of a repeated one), compact, every value laid out
    // by the one writer; the transport's metadata never reaches the caller.
    const auto& members = env.members;
    std::vector<std::size_t> order;
    order.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first != "meta") order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    std::string line;
    json::Emitter e(line, json::Emitter::Layout::Compact);
    e.beginObject();
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && members[order[k]].first == members[order[k + 1]].first) continue;
        e.key(members[order[k]].first);
        TRY(e.rawValid(members[order[k]].second), "redacting RPC response: %w");
    }
    e.endObject();
    return line;
}

Status RpcSession::applySaveResponse(const RpcResponseEnvelope& env) {
    if (!env.meta || *env.meta == "null") return fail("save response missing transport metadata");
    TRY_ASSIGN(auto members, json::objectMemberTexts(*env.meta), "parsing save metadata: %w");
    RPCText revision, file;
    for (const auto& [key, value] : members) {
        if (key != "revision_id" && key != "file" && key != "content_type") continue;
        RPCText t = rpcText(value);
        if (!t.isString) {
            auto got = json::parseGeneric(value, json::OutOfRange::Keep);
            std::string_view kind = got ? json::unmarshalKindName(*got) : "value";
            return fail(Error(json::unmarshalText(kind, "rpcResponseMeta." + key, "string")).wrap("parsing save metadata: %w"));
        }
        if (key == "revision_id") revision = std::move(t);
        if (key == "file") file = std::move(t);
    }
    // An empty member counts as missing.
    auto given = [](const RPCText& t) { return t.text().empty() ? std::nullopt : std::optional(t.text()); };
    TRY(writeBackSaved(client_, filePath_, {given(file), given(revision), fileID_},
                       {"decoding saved workbook: %w", "downloading saved workbook: %w",
                        "save response missing file metadata", "save response missing revision_id metadata"},
                       [&](std::string_view bytes) -> Result<std::string> {
                           TRY(writeSaved(bytes));
                           return filePath_;
                       }));
    return {};
}

Status RpcSession::writeSaved(std::string_view bytes) {
    // Replaced whole or not at all, keeping the file's mode, owner and links;
    // edits made to the file during the session are never overwritten (the
    // saved workbook then goes beside it).
    if (creating_)
        TRY(createReturnedDocument(kWorkbookDocument, filePath_, bytes), "writing saved workbook: %w");
    else
        TRY(replaceReturnedDocument(kWorkbookDocument, filePath_, onDisk_ ? &*onDisk_ : nullptr, bytes),
            "writing saved workbook: %w");
    creating_ = false;
    TRY_ASSIGN(std::string digest, crypto::sha256Hex(bytes));
    onDisk_ = fs::DocumentVersion{bytes.size(), std::move(digest)};
    TRY_ASSIGN(filePath_, fixWritebackExtension(filePath_, ctx_.err()));
    return {};
}

Result<std::unique_ptr<RpcSession>> openRPCSession(Context& ctx, client::Client& c, const std::string& path, const std::string& hint,
                                                   const std::string& locale, bool create) {
    if (c.stateless) {
        auto s = std::make_unique<RpcSession>(ctx, c, path, "stateless");
        TRY(s->openStateless(hint, locale, create));
        return s;
    }
    if (create) return failCoded("usage", "--create requires stateless xlsx RPC transport");
    auto s = std::make_unique<RpcSession>(ctx, c, path, "files");
    TRY(s->openFiles(hint, locale));
    return s;
}

Status relayRPCStdio(RpcSession& session, int in, int out) {
    RPCLineReader reader(in);
    for (;;) {
        TRY_ASSIGN(std::optional<std::string> line, reader.next(), "reading RPC stdin: %w");
        if (!line) return {};
        TRY_ASSIGN(std::string response, session.sendRPCLine(requestOp(*line), *line));
        TRY(writeRPCResponse(out, response));
    }
}

Status runRPC(Context& ctx, cli::Command& c, const cli::Args& args, const RPCOptions& opts) {
    c.silenceUsage = true;
    TRY_ASSIGN(std::string path, resolveExecWorkbookPath(args[0], opts.create, ctx.err()));
    TRY_ASSIGN(std::string locale, resolveLocale(c, "locale", opts.locale, true, true, ctx.env));
    TRY_ASSIGN(ResolvedAuth auth, resolveAuth(ctx));
    // A new workbook has nothing to upload: always a stateless session.
    client::Client api =
        opts.create ? newStatelessAPIClient(ctx, auth.token, auth.orgID) : newAPIClient(ctx, auth.token, auth.orgID);
    TRY_ASSIGN(std::unique_ptr<RpcSession> session, openRPCSession(ctx, api, path, opts.hint, locale, opts.create));
    Status result = relayRPCStdio(*session, ctx.stdinFd, ctx.stdoutFd);
    session->close();
    return result;
}

}  // namespace

void addXlsxRPCCommand(cli::Command& xlsx, Context& ctx) {
    auto opts = std::make_shared<RPCOptions>();
    auto c = std::make_unique<cli::Command>("rpc <file>", "Run newline-delimited xlsx RPC over stdio", kRPCLong);
    c->args = cli::exactArgs(1);
    c->fileExtensions = kWorkbookExtensions;
    auto& f = c->flags();
    f.stringVar(&opts->hint, "hint", "", "", "Sheet name or address hint for lazy workbook loading");
    addLocaleFlag(f, opts->locale);
    f.boolVar(&opts->create, "create", "", false,
              "Create a new .xlsx workbook session; target path must not exist and is written only after save");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runRPC(ctx, cmd, args, *opts); };
    xlsx.add(std::move(c));
}

}  // namespace tolvo::cmd
