// Plumbing shared by the workbook commands: the client, running an
// operation in the client's mode, writing the service's bytes back, and the
// recalculation report.
#pragma once

#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.h"
#include "client/files.h"
#include "client/workbook.h"
#include "platform/error.h"

namespace tolvo::cmd {

// The service client for a workbook command: credential and organisation
// resolved, stateless or files-backed as the flags, environment and saved
// session decide.
Result<client::Client> workbookClient();

// Runs stateless(path) on a stateless client; on a files-backed one runs
// files(fileID, revisionID) on the file's uploaded revision, uploading it
// when needed and once more when the service has forgotten the revision.
// usedFileID (when given) receives the file id of the last attempt.
template <class Stateless, class Files>
auto runWorkbookOperation(client::Client& c, const std::string& path, Stateless&& stateless, Files&& files,
                          std::string* usedFileID = nullptr) -> decltype(stateless(path)) {
    if (c.Stateless) return stateless(path);
    return client::withStaleRevisionRetry(c, path, [&](const std::string& fileID, const std::string& revisionID) {
        if (usedFileID) *usedFileID = fileID;
        return files(fileID, revisionID);
    });
}

// Replaces the workbook at path with the bytes the service returned,
// keeping its permission bits; the old content stays whole until the new
// one is complete on disk. Then repairs the extension for the format the
// bytes are in. Returns the path from now on.
Result<std::string> writeBackWorkbook(const std::string& path, std::string_view bytes,
                                      std::ostream& err = std::cerr);

struct CalcOutputOptions {
    bool json = false;
    bool showTouched = false;
    bool verify = false;
};

// Prints a recalculation result (the workbook bytes are never printed) and
// returns ExitError 2 for formula errors, or, under verify, for changed
// values.
Status outputCalcResult(client::CalcResponse resp, const CalcOutputOptions& opts, std::ostream& out = std::cout);

}  // namespace tolvo::cmd
