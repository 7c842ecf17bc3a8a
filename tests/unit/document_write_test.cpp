// Replacing and creating a user's documents: never over a file that appeared
// or changed meanwhile, names near the length limit, the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support.h"

namespace tolvo::fs {
namespace {

namespace stdfs = std::filesystem;

using Folder = test::TempDir;

// Writes the bytes in binary mode through a temporary stream, which is flushed and closed at the
// end of the statement, so a later read sees the whole content.
void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Returns the permission, set-ID and sticky bits only, so results compare directly with values
// such as 0750; if stat fails, the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(DocumentWrite, RenameNeverReplaces) {
    Folder f;
    put(f / "a.xls", "moving");
    // The target is a fresh name, so the rename succeeds and the folder then holds only the
    // target.
    ASSERT_TRUE(renameNoReplace(f / "a.xls", f / "a.xlsx"));
    EXPECT_EQ(f.names(), (std::vector<std::string>{"a.xlsx"}));

    put(f / "b.xls", "moving");
    // The target now exists, so the rename must be refused, and both files must keep their bytes.
    auto taken = renameNoReplace(f / "b.xls", f / "a.xlsx");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "rename " + (f / "b.xls") + " " + (f / "a.xlsx") + ": file exists");
    EXPECT_EQ(*readFile(f / "a.xlsx"), "moving");
    EXPECT_EQ(*readFile(f / "b.xls"), "moving");
}

TEST(DocumentWrite, NameAtTheLengthLimit) {
    Folder f;
    // The name is 250 + 2 = 252 bytes, close to the common 255-byte limit for a name component, so
    // a temporary made by lengthening this name would not fit.
    const std::string name = f / (std::string(250, 'n') + ".x");  // 252 bytes
    ASSERT_TRUE(writeFileAtomic(name, "one", 0600));
    ASSERT_TRUE(replaceDocument(name, "two"));
    // name + "y" is 253 bytes and takes the create path rather than the replace path.
    ASSERT_TRUE(createDocument(name + "y", "three", 0644));
    EXPECT_EQ(*readFile(name), "two");
    // The two files are the name and name + "y", so a count of 2 shows that no extra entry
    // survived any of the three writes.
    EXPECT_EQ(f.names().size(), 2u);  // no temporary left behind
}

TEST(DocumentWrite, ReplaceOnlyWhatWasSent) {
    Folder f;
    const std::string path = f / "book.xlsx";
    put(path, "sent");
    // Records the version that was sent; its size of 4 matches "sent".
    auto sent = readDocumentVersion(path);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size, 4u);

    struct Case {
        const char* name;
        const char* now;  // the file's content at write-back; null: gone
        bool replaced;
    };
    const Case cases[] = {
        {"unchanged", "sent", true},
        {"same size, other bytes", "SENT", false},
        {"other size", "sent and more", false},
        {"removed", nullptr, false},
    };
    // Each case rebuilds the file from nothing, so a refusal in one case cannot affect the next.
    for (const auto& c : cases) {
        stdfs::remove(path);
        if (c.now) put(path, c.now);
        // Every case checks against the same recorded version, so only the "unchanged" case
        // matches it; "same size, other bytes" shows the check looks at more than the size.
        auto r = replaceDocument(path, "result", {.unchangedSince = &*sent});
        if (c.replaced) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(*readFile(path), "result") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().is<DocumentChanged>()) << c.name;
            EXPECT_EQ(r.error().text(), path + " changed during the run") << c.name;
            // A refused write must leave the file as it was, or absent in the removed case.
            EXPECT_EQ(*readFileIfExists(path), c.now ? std::optional<std::string>(c.now) : std::nullopt) << c.name;
        }
        // No temporary remains, and in the removed case the refused replace must not create the
        // file again.
        EXPECT_EQ(f.names().size(), c.now ? 1u : 0u) << c.name;
    }
}

TEST(DocumentWrite, ModesOfNewAndReplacedFiles) {
    Folder f;
    // A replaced file keeps its bits, but not set-user-ID or set-group-ID.
    put(f / "kept", "old");
    ::chmod((f / "kept").c_str(), 06750);
    ASSERT_TRUE(replaceDocument(f / "kept", "new"));
    // 06750 loses its set-user-ID and set-group-ID bits and keeps 0750.
    EXPECT_EQ(modeOf(f / "kept"), 0750u);

    // The umask is restored before any ASSERT runs, so a failing assertion cannot leave the
    // process with umask 077.
    const mode_t old = ::umask(077);
    auto created = createDocument(f / "new.xlsx", "new", 0644);
    // The first save takes the plain name plus the extension, and the second finds it taken and
    // gets the "-2" suffix.
    auto first = saveBeside(f / "kept", f / "kept.conflict", ".xlsx", "one");
    auto second = saveBeside(f / "kept", f / "kept.conflict", ".xlsx", "two");
    ::umask(old);
    ASSERT_TRUE(created && first && second);
    // 0644 & ~077 = 0600.
    EXPECT_EQ(modeOf(f / "new.xlsx"), 0600u);
    EXPECT_EQ(*first, f / "kept.conflict.xlsx");
    EXPECT_EQ(*second, f / "kept.conflict-2.xlsx");
    EXPECT_EQ(*readFile(*second), "two");
    // kept is 0750, so its read and write bits are 0640; with umask 077 removed, that gives 0600.
    EXPECT_EQ(modeOf(*first), 0600u);  // the document's read and write bits, less the umask
}

}  // namespace
}  // namespace tolvo::fs
