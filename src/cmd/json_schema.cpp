/*
 * Adds --json-schema to the help command and finds the built-in schema for a command. The wrapped
 * help handler walks the argument words down from the root to the target command, names it by
 * joining its path with hyphens, and prints the matching schema text. Without the flag, the
 * original help handler runs unchanged.
 */
#include "cmd/json_schema.h"

#include <memory>
#include <ostream>
#include <string>

#include "platform/text.h"

namespace tolvo::cmd {

// The name is built by prepending each ancestor below the root: for `tolvo xlsx calc` the walk
// gives "calc", then "xlsx-calc", and the root's own name is never added. A command without a
// --json flag, or one whose name has no schema, gives null.
const EmbeddedSchema* jsonSchemaFor(cli::Command& c) {
    if (c.flag("json") == nullptr) return nullptr;
    std::string name;
    for (const cli::Command* p = &c; p->parent() != nullptr; p = p->parent())
        name = p->name() + (name.empty() ? "" : "-") + name;
    for (const EmbeddedSchema& s : jsonSchemas())
        if (s.name == name) return &s;
    return nullptr;
}

void addJSONSchemaFlag(cli::Command& root) {
    cli::Command* help = root.findChild("help");
    if (help == nullptr) return;
    // Owned by the handler, so it lives exactly as long as the command.
    auto wanted = std::make_shared<bool>(false);
    help->flags().boolVar(wanted.get(), "json-schema", "", false,
                          "Print the JSON Schema of what the command prints with --json");
    help->run = [wanted, plain = help->run](cli::Command& self, const cli::Args& args) -> Status {
        if (!*wanted) return plain(self, args);
        cli::Command* target = &self.root();
        for (const auto& word : args) {
            target = target->findChild(word);
            // The plain help reports an unknown topic, with its suggestions.
            if (target == nullptr) return plain(self, args);
        }
        const EmbeddedSchema* schema = jsonSchemaFor(*target);
        // Null is reported as a usage error naming the command, with a pointer to the help
        // command's own help.
        if (schema == nullptr)
            return failCoded("usage", text::quote(target->commandPath()) + " prints no JSON: it has no --json flag",
                             "see '" + self.commandPath() + " --help'");
        self.out() << schema->text;
        return {};
    };
}

}  // namespace tolvo::cmd
