// TERRAGRAM_SLOW_BUILD: defined in the sanitizer build, where every cell
// costs far more, so that tests can pick smaller tables there.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TERRAGRAM_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TERRAGRAM_SLOW_BUILD 1
#endif
#endif
