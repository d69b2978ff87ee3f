#pragma once

namespace vexl_datastore {

// The number of results a search returns when the caller names none.
inline constexpr int DEFAULT_TOP_K = 10;

}  // namespace vexl_datastore
