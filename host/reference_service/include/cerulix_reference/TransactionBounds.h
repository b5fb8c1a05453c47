#pragma once

#include <cstddef>

// The most records one onConfigChanged push and one registerConfigListener answer carry on a device.
namespace zvr::cerulix::reference {
constexpr std::size_t kLargestPushRecords = 21668;
constexpr std::size_t kLargestAnswerRecords = 43349;
}  // namespace zvr::cerulix::reference
