// Build-time settings (CMake cache variables). Defined in one generated
// source file, so changing one recompiles that file only.
#pragma once

namespace tolvo::build {

extern const char kVersion[];         // the program version
extern const char kServiceDomain[];   // api.<domain>, management-api.<domain>
extern const char kGoogleDocsHost[];  // Google's documents host
extern const char kWebAppURL[];       // the web app, without a trailing "/"

}  // namespace tolvo::build
