// The largest document the service accepts, and with it the bound on every
// input the program reads whole or streams without knowing its length in
// advance (a FIFO, standard input, an image for a script). Files on disk
// announce their size and the service judges them itself.
#pragma once

#include <cstdint>

namespace tolvo::client {

// "Workbook inputs must be 25 MB or smaller": taken as 25 MiB, so that no
// input the service accepts is refused here.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t(25) << 20;

}  // namespace tolvo::client
