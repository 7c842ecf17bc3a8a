// The JSON Schemas of what commands print with --json, built into the
// program from schemas/ and shown by `tolvo help --json-schema <command>`.
#pragma once

#include <span>
#include <string_view>

#include "platform/cli/cli.h"

namespace tolvo::cmd {

struct EmbeddedSchema {
    std::string_view name;  // the command path below the root, words joined by '-': "xlsx-calc"
    std::string_view text;  // the schema document as the file holds it
};

// Every schema, by name (defined in the source the build generates).
std::span<const EmbeddedSchema> jsonSchemas();

// The schema of a command that has a --json flag; null for any other.
const EmbeddedSchema* jsonSchemaFor(cli::Command& c);

// Gives the tree's `help` command its --json-schema flag.
void addJSONSchemaFlag(cli::Command& root);

}  // namespace tolvo::cmd
