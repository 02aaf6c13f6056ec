#pragma once
// The request records of vconfig and smuxctl and the one routine each that
// hands them to the kernel (through kernel_request, which tests replace
// with a recorder: the test machine's kernel has neither VLAN support nor
// the gateway's overlay driver).
#include <linux/if_vlan.h>
#include <cstdint>

// The platform's own VLAN request record, so that its layout (and that of
// the union) is whatever the target's kernel headers say.
using vlan_request = vlan_ioctl_args;
static_assert(sizeof(vlan_request) == 56, "the kernel's 802.1Q request record");

// Beyond the platform's commands: the gateway kernel's netfilter-mark to
// priority mapping.
inline constexpr int vlan_command_nfmark_to_priority = 10;

// The gateway kernel's overlay-device request.
inline constexpr unsigned long overlay_device_request = 0x89C2;

struct overlay_request {
    int32_t command;       // 0 add, 1 remove
    int32_t type;          // 0 pppoe, 1 ipoe, 2 bridge (add only)
    char lower_name[16];   // lower-layer interface (add only)
    char name[16];         // the overlay device
};
static_assert(sizeof(overlay_request) == 40, "the overlay driver's request record");

enum : int32_t { overlay_add = 0, overlay_remove = 1 };

// Both return the request's result (negative with errno on failure).
int send_vlan_request(int fd, vlan_request* request);
int send_overlay_request(int fd, overlay_request* request);
