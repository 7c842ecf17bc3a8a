// The human output of `read`: numbered content lines with a summary on
// standard error, or an indented outline.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "client/client.h"
#include "client/read.h"
#include "platform/error.h"

namespace tolvo::cmd {

// Deeper outline levels are indented as this one: the level comes from the
// service, and a huge one must cost neither memory nor time.
inline constexpr std::int64_t kMaxOutlineIndentLevel = 100;

// Each "\n"-separated piece of the content as "%6d\t%s" numbered from the
// metadata offset (the text as extracted: it is the result), then on err
// "<format>  [<N pages, M read, ...>, <L lines total>, showing a–b]".
void printReadContent(const client::ReadResponse& r, std::ostream& out, std::ostream& err);

// One line per entry: two spaces per level (a negative level as 0), the
// title, and "  [pages P]", "  [slide S]" or "  [line N]"; "(no outline)"
// when there are none. Then on err "[N pages, M slides, L lines]" when any
// count is known.
void printReadOutline(const client::ReadOutlineResponse& r, std::ostream& out, std::ostream& err);

// The read in the client's mode (stateless, or files-backed with the
// stale-revision retry), printed as above or, with json, as the record.
Status runReadContent(client::Client& c, const std::string& path, const client::MultiParams& query, bool json,
                      std::ostream& out, std::ostream& err);
Status runReadOutline(client::Client& c, const std::string& path, const client::MultiParams& query, bool json,
                      std::ostream& out, std::ostream& err);

}  // namespace tolvo::cmd
