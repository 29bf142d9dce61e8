// The platform library's own limit on a property value, terminating zero
// included: what property_get may write into its caller's buffer, whatever
// that caller was built with. The platform defines it for its library as
// this stand-in does here, apart from the header its callers compile
// against (pipe/platform.h), which must promise at least as much.
#pragma once

inline constexpr int kPropertyValueLimit = 92;
