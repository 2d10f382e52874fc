// The system's version, printed at start-up and reported to the front-end and the app.
#pragma once

namespace karuv::core {

inline constexpr const char* kVersion = "1.9.6";

}  // namespace karuv::core
