// orvane-link-limits: prints the guest link's table of limits (limits.h) as
// the Markdown table docs/machine.md shows, so that the page's figures come
// from the code the device runs.

#include <cstdio>

#include "vm/guest/link/limits.h"

int main() {
  using guest_link::kWaiting;
  (void)std::puts(
      "| bound of one link | in all | each user's share | root's reserve | room kept | for users holding fewer than |");
  (void)std::puts("|---|---|---|---|---|---|");
  for (const guest_link::Limit& limit : guest_link::kLimits) {
    (void)std::printf("| %s | %zu %s | %zu | %zu | %zu | %zu |\n", limit.what, limit.bound, limit.unit, limit.share,
                      limit.reserve, limit.kept, limit.few);
  }
  (void)std::printf(
      "\nA write waiting in the guest holds at most its %zu bytes: at most %zu bytes a user and %zu a link.\n",
      guest_link::kDeviceMaxWrite, kWaiting.share * guest_link::kDeviceMaxWrite,
      kWaiting.bound * guest_link::kDeviceMaxWrite);
  return 0;
}
