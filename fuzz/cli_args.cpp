// The command-line parser on any words, on a small tree of its own with
// every kind of flag (the product's commands would reach the network). The
// input is the words, separated by NUL bytes. A refused command line is an
// error that runs nothing; an accepted one runs its command once, or prints
// help or the version.
#include <memory>
#include <sstream>

#include "fuzz.h"
#include "platform/cli/cli.h"

namespace tolvo::fuzz {

namespace {

struct Tree {
    std::unique_ptr<cli::Command> root;
    std::string apiKey, output;
    bool json = false, verbose = false;
    long long count = 0;
    double ratio = 0;
    std::vector<std::string> rules;
    std::vector<long long> slides;
    int runs = 0;
    cli::Command* ran = nullptr;
    cli::Args ranArgs;
    std::ostringstream out, err;

    Tree() {
        using cli::Command;
        root = std::make_unique<Command>("app", "An app");
        root->version = "1.0.0";
        root->persistentFlags().stringVar(&apiKey, "api-key", "", "", "Key");
        root->setOutput(&out, &err);
        auto grp = std::make_unique<Command>("grp", "A group");
        grp->persistentFlags().boolVar(&json, "json", "", false, "JSON");
        auto leaf = std::make_unique<Command>("leaf <file>", "A leaf");
        leaf->args = cli::exactArgs(1);
        leaf->flags().stringVar(&output, "output", "o", "", "Output");
        leaf->flags().intVar(&count, "count", "n", 7, "Count");
        leaf->flags().floatVar(&ratio, "ratio", "", 0, "Ratio");
        leaf->flags().boolVar(&verbose, "verbose", "V", false, "Verbose");
        leaf->flags().stringArrayVar(&rules, "skip-rule", "s", "Rules");
        leaf->flags().intSliceVar(&slides, "slide", "p", "Slides");
        leaf->run = [this](Command& c, const cli::Args& a) -> Status { return record(c, a); };
        auto& g = root->add(std::move(grp));
        g.add(std::move(leaf));
        auto opt = std::make_unique<Command>("opt [<x>]", "Optional");
        opt->args = cli::maximumNArgs(1);
        opt->run = [this](Command& c, const cli::Args& a) -> Status { return record(c, a); };
        g.add(std::move(opt));
        auto raw = std::make_unique<Command>("raw", "Raw words");
        raw->disableFlagParsing = true;
        raw->run = [this](Command& c, const cli::Args& a) -> Status { return record(c, a); };
        root->add(std::move(raw));
        cli::addBuiltinCommands(*root);
    }

    Status record(cli::Command& c, const cli::Args& a) {
        ++runs;
        ran = &c;
        ranArgs = a;
        return {};
    }
};

}  // namespace

int cliArgs(const std::uint8_t* data, std::size_t size) {
    cli::Args words;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty() && words.size() < 64) {
        const auto [head, rest] = splitAt(in, '\0');
        words.emplace_back(head);
        in = rest;
    }
    Tree t;
    const Status r = t.root->execute(words);
    if (!r) {
        FUZZ_CHECK(t.runs == 0, r.error().text());
        FUZZ_CHECK(!r.error().text().empty(), "");
        return 0;
    }
    FUZZ_CHECK(t.runs <= 1, "");
    if (t.runs == 0) {
        FUZZ_CHECK(!t.out.str().empty(), t.err.str());
        return 0;
    }
    const std::string name = t.ran->name();
    if (name == "leaf") FUZZ_CHECK(t.ranArgs.size() == 1, "");
    if (name == "opt") FUZZ_CHECK(t.ranArgs.size() <= 1, "");
    if (name == "raw") {
        // Every word but the command's own name, untouched.
        bool found = false;
        for (std::size_t j = 0; j < words.size() && !found; ++j) {
            if (words[j] != "raw") continue;
            cli::Args without = words;
            without.erase(without.begin() + static_cast<std::ptrdiff_t>(j));
            found = without == t.ranArgs;
        }
        FUZZ_CHECK(found, "");
    }
    return 0;
}

}  // namespace tolvo::fuzz
