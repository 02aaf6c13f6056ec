// VLAN and overlay requests, through the network applets' kernel layer.
#include "netconf/virtual_devices.h"

#include <linux/sockios.h>

#include "netconf/kernel.h"

int send_vlan_request(int fd, vlan_request* request) {
    return kernel_request(fd, SIOCSIFVLAN, request);
}

int send_overlay_request(int fd, overlay_request* request) {
    return kernel_request(fd, overlay_device_request, request);
}
