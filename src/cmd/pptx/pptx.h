// Presentation commands: `tolvo pptx exec | exec-types | lint | render`.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "client/pptx.h"
#include "cmd/common/exec.h"
#include "cmd/common/context.h"
#include "cmd/common/group.h"
#include "platform/cli/cli.h"
#include "platform/error.h"

namespace tolvo::cmd {

// The presentation files the leaves take, for completion.
inline const std::vector<std::string> kPresentationExtensions = {".pptx"};

// Adds the group and its leaves to the root.
void addPPTXCommand(cli::Command& root, Context& ctx);

// Each leaf attaches itself to the group.
void addPPTXExecCommand(cli::Command& pptx, Context& ctx);
void addPPTXExecTypesCommand(cli::Command& pptx, Context& ctx);
void addPPTXLintCommand(cli::Command& pptx, Context& ctx);
void addPPTXRenderCommand(cli::Command& pptx, Context& ctx);

// "PPTX path must end in .pptx" unless the extension (after the last slash
// or backslash), in any case, is .pptx.
Status checkPPTXExtension(const std::string& path);

// The deck for pptx exec: an existing file that is not a folder, or with
// create a new path in an existing folder. Never renamed.
Result<std::string> resolvePPTXExecPresentationPath(const std::string& path, bool create);

// The script from exactly one of --code, --script, --stdin and --expr.
Result<std::string> resolvePPTXExecCodeSource(cli::Command& c, int stdinFd, const ExecFlags& f);

// The lint report in the service's order (JSON with every field in JSON
// mode); ExitError 2 for any Error or Warning, in both modes.
Status outputPPTXLintResult(const client::PptxLintResponse& resp, bool jsonMode, std::ostream& out);

}  // namespace tolvo::cmd
