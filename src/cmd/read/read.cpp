/*
 * Registers the read command and runs it. Flags fill a shared ReadOptions. runRead then resolves
 * the argument to a local file, downloading a URL, builds the client and the query, and hands off
 * to runReadOutline or runReadContent. Once the client exists, a guard object drops a downloaded
 * file's revision-cache entry on every return.
 */
#include <memory>
#include <string>

#include "cmd/read/read.h"

#include "client/cache.h"
#include "cmd/common/workbook.h"
#include "cmd/read/input.h"
#include "cmd/read/output.h"
#include "platform/media_type.h"

namespace tolvo::cmd {

namespace {

// Filled by the flag parser before run; an offset or limit of zero means unset.
struct ReadOptions {
    std::string pages;
    std::string slides;
    long long offset = 0;
    long long limit = 0;
    bool outline = false;
    bool json = false;
};

const char* const kReadLong =
    "Extract text content or document outline from source material.\n"
    "\n"
    "Supported formats:\n"
    "  PDF   (.pdf)    Plain text extraction via PdfPig\n"
    "  Word  (.doc, .docx)  Markdown via mammoth\n"
    "  PPTX  (.ppt, .pptx)  Slide text extraction\n"
    "  HTML  (.html, .htm)   Markdown via readability + turndown\n"
    "  Text  (.txt, .md, .csv, .json, .xml, .yaml, .toml)\n"
    "\n"
    "Navigation:\n"
    "  Use --outline to get the document structure first, then target\n"
    "  specific sections with --pages, --slides, or --offset/--limit.\n"
    "\n"
    "URL support:\n"
    "  Pass an HTTP(S) URL as the argument to download and read remote\n"
    "  content. Content-Type is detected from the HTTP response header.\n"
    "\n"
    "Examples:\n"
    "  tolvo read report.pdf\n"
    "  tolvo read report.pdf --outline\n"
    "  tolvo read report.pdf --pages 1-5\n"
    "  tolvo read slides.pptx --slides 1-3\n"
    "  tolvo read notes.docx --offset 50 --limit 100\n"
    "  tolvo read https://example.com/report.pdf --outline\n"
    "  tolvo read data.csv --json";

// The query the service reads the window from: ranges as typed, counts
// only when positive.
client::MultiParams readQuery(const ReadOptions& opts) {
    client::MultiParams q;
    if (!opts.pages.empty()) q["pages"] = {opts.pages};
    if (!opts.slides.empty()) q["slides"] = {opts.slides};
    // A zero or negative count sends no parameter at all.
    if (opts.offset > 0) q["offset"] = {std::to_string(opts.offset)};
    if (opts.limit > 0) q["limit"] = {std::to_string(opts.limit)};
    return q;
}

// A downloaded file's revision-cache entry goes with the file: its random
// name never recurs, so the entry could never serve again.
struct ForgetDownload {
    client::Client& api;
    const ReadInput& input;
    // Runs on every return from runRead after the client is built, including an error from the
    // read itself. A local input, or a client without a cache, leaves the cache alone.
    ~ForgetDownload() {
        if (input.downloaded() && api.cache) api.cache->Evict(input.path(), api.baseURL, api.orgID);
    }
};

Status runRead(Context& ctx, cli::Command& c, const cli::Args& args, const ReadOptions& opts) {
    // Errors from here on are reported without the usage text.
    c.silenceUsage = true;
    // From here on every way out removes a downloaded file (ReadInput).
    TRY_ASSIGN(ReadInput input, resolveReadInput(ctx.plainTransport(), args[0], ctx.settings().transferDeadline));
    TRY_ASSIGN(client::Client api, workbookClient(ctx));
    // Declared after input and api so it is destroyed before them, while its references still
    // point at live objects.
    ForgetDownload forget{api, input};
    const client::MultiParams query = readQuery(opts);
    if (opts.outline) return runReadOutline(api, input.path(), query, opts.json, ctx.out(), ctx.err());
    return runReadContent(api, input.path(), query, opts.json, ctx.out(), ctx.err());
}

}  // namespace

void addReadCommand(cli::Command& root, Context& ctx) {
    // Shared with the run closure so the flag targets outlive this function and hold the parsed
    // values when run is called.
    auto opts = std::make_shared<ReadOptions>();
    auto c = std::make_unique<cli::Command>(
        "read <file-or-url>", "Extract text from documents (PDF, DOCX, PPTX, HTML, text)", kReadLong);
    c->args = cli::exactArgs(1);
    c->fileExtensions = media_type::readExtensions();
    auto& f = c->flags();
    f.stringVar(&opts->pages, "pages", "", "", "PDF page range (e.g. 1-5, 1,3,5)");
    f.stringVar(&opts->slides, "slides", "", "", "Presentation slide range (e.g. 1-3)");
    f.intVar(&opts->offset, "offset", "", 0, "Start line (1-indexed)");
    f.intVar(&opts->limit, "limit", "", 0, "Max lines to return");
    f.boolVar(&opts->outline, "outline", "", false, "Show document structure instead of content");
    f.boolVar(&opts->json, "json", "", false, "Output full JSON response");
    // ctx is captured by reference and must outlive the command tree.
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runRead(ctx, cmd, args, *opts); };
    root.add(std::move(c));
}

}  // namespace tolvo::cmd
