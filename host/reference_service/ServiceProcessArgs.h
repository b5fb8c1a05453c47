#pragma once

namespace zvr::cerulix::reference {

// argv[1] of a service process; argv[2] is the descriptor it reports readiness on, argv[3]
// the instance it registers under.
inline constexpr char kServiceProcessFlag[] = "--reference-service-process";

}  // namespace zvr::cerulix::reference
