#pragma once
// zcip's pieces that tests reach: the candidate draw and the frame size.
#include <netinet/in.h>
#include <cstddef>

// The Ethernet ARP frame zcip sends and reads: 14 + 28 bytes.
inline constexpr size_t zcip_frame_length = 42;

// A link-local address from 169.254.1.0 to 169.254.254.255, drawn with
// rand() (seeded by the caller).
void pick_link_local_address(struct in_addr* out);
