// vconfig's and smuxctl's request records as the kernel would receive them,
// byte for byte, through a recorder in place of the kernel layer; the
// refusals that end the run before any request.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/applets.h"
#include "netconf/kernel.h"
#include "netconf/virtual_devices.h"
#include "tests/unit/core/whole_text.h"

namespace {

// Calls vconfig_main and smuxctl_main inside the test process and compares the bytes they pass to
// the kernel layer with records built by vlan_record and overlay_record. The fixture puts recorder
// in place of kernel_request_routine and a file that opens in place of the VLAN config path, and
// restores both afterwards. Commands that succeed return and leave one entry in requests. Refusals
// exit the process, so they run under EXPECT_EXIT in a child, and whatever they record there is
// lost to the parent.
struct recorded {
    unsigned long request;
    std::vector<unsigned char> bytes;
};
// Kept at namespace scope because the hook is a plain function pointer, which cannot carry state
// of its own. SetUp clears it, and the loops clear it again before each command.
std::vector<recorded> requests;
int refuse_with;   // errno the recorder fails with; 0 accepts

int recorder(int, unsigned long request, void* arg) {
    // The hook gets no length, so the request number decides how many bytes to copy: SIOCSIFVLAN
    // means a vlan_request, any other number an overlay_request. A command with another record
    // type needs its own case here, or the copy has the wrong size.
    size_t size = request == SIOCSIFVLAN ? sizeof(vlan_request) : sizeof(overlay_request);
    auto* p = static_cast<unsigned char*>(arg);
    // The bytes are copied because the caller's record need not outlive the call. A refused
    // request is recorded too.
    requests.push_back({request, std::vector<unsigned char>(p, p + size)});
    if (refuse_with) {
        // Fails the way ioctl does, with -1 and the reason in errno, since the applets' messages
        // are built from errno.
        errno = refuse_with;
        return -1;
    }
    return 0;
}

class VirtualDevices : public ::testing::Test {
protected:
    void SetUp() override {
        requests.clear();
        refuse_with = 0;
        // Both globals are saved before they are replaced, so TearDown can put back what was
        // there.
        saved_routine = kernel_request_routine;
        saved_gate = kernel_table_paths[table_vlan_config];
        kernel_request_routine = recorder;
        kernel_table_paths[table_vlan_config] = "/dev/null";   // a kernel with VLAN support
    }
    void TearDown() override {
        kernel_request_routine = saved_routine;
        kernel_table_paths[table_vlan_config] = saved_gate;
    }
    // The applet runs in this process: a return value comes back to the caller, but an applet that
    // exits would end the whole test run. Commands expected to be refused must therefore be
    // wrapped in EXPECT_EXIT.
    static int run(int (*entry)(int, char**), const char* name, std::vector<const char*> args) {
        current_applet = name;
        args.insert(args.begin(), name);
        args.push_back(nullptr);
        return entry((int)args.size() - 1, const_cast<char**>(args.data()));
    }
    int (*saved_routine)(int, unsigned long, void*);
    const char* saved_gate;
};

// The record a command should produce: zero everywhere but the fields set.
vlan_request vlan_record(int cmd, const char* device, unsigned value, short qos) {
    vlan_request r;
    // The comparison covers the whole record, so the bytes between and behind the fields must be
    // zero as well.
    memset(&r, 0, sizeof r);
    r.cmd = cmd;
    // The name must fit device1 together with its null; the longest one used here has 15
    // characters.
    strcpy(r.device1, device);
    r.u.skb_priority = value;   // every number of the union shares this place
    r.vlan_qos = qos;
    return r;
}

// Command words and name types are accepted in either case. The rows include the ends of the
// ranges: 4095 for a VLAN number, 4294967295 for a full unsigned 32-bit priority, 29 for nfmark,
// and a name of 15 characters, the longest allowed.
TEST_F(VirtualDevices, VlanRecordsFieldByField) {
    // Every other byte of the record is checked to be zero too.
    const struct {
        std::vector<const char*> args;
        vlan_request expected;
    } cases[] = {
        {{"ADD", "eth0", "10"}, vlan_record(ADD_VLAN_CMD, "eth0", 10, 0)},
        {{"add", "eth0", "4095"}, vlan_record(ADD_VLAN_CMD, "eth0", 4095, 0)},
        {{"rem", "eth0.10"}, vlan_record(DEL_VLAN_CMD, "eth0.10", 0, 0)},
        {{"set_name_type", "dev_plus_vid_no_pad"}, vlan_record(SET_VLAN_NAME_TYPE_CMD, "", 3, 0)},
        {{"Set_Name_Type", "VLAN_PLUS_VID"}, vlan_record(SET_VLAN_NAME_TYPE_CMD, "", 0, 0)},
        {{"set_name_type", "vlan_plus_vid_no_pad"}, vlan_record(SET_VLAN_NAME_TYPE_CMD, "", 2, 0)},
        {{"set_name_type", "DEV_PLUS_VID"}, vlan_record(SET_VLAN_NAME_TYPE_CMD, "", 1, 0)},
        {{"set_flag", "eth0.10", "1", "7"}, vlan_record(SET_VLAN_FLAG_CMD, "eth0.10", 1, 7)},
        {{"set_egress_map", "eth0.10", "4294967295", "5"},
         vlan_record(SET_VLAN_EGRESS_PRIORITY_CMD, "eth0.10", 4294967295u, 5)},
        {{"set_ingress_map", "eth0.10", "3", "0"},
         vlan_record(SET_VLAN_INGRESS_PRIORITY_CMD, "eth0.10", 3, 0)},
        {{"nfmark_to_priority", "eth0.10", "29"},
         vlan_record(vlan_command_nfmark_to_priority, "eth0.10", 29, 0)},
        {{"rem", "fifteen-chars-x"}, vlan_record(DEL_VLAN_CMD, "fifteen-chars-x", 0, 0)},
    };
    for (const auto& c : cases) {
        requests.clear();
        ASSERT_EQ(run(vconfig_main, "vconfig", c.args), 0) << c.args[0];
        ASSERT_EQ(requests.size(), 1u) << c.args[0];
        EXPECT_EQ(requests[0].request, (unsigned long)SIOCSIFVLAN);
        const auto& bytes = requests[0].bytes;
        EXPECT_EQ(0, memcmp(bytes.data(), &c.expected, sizeof c.expected))
            << c.args[0] << " " << c.args[1];
        // The same fields read where the platform puts them.
        int32_t cmd;
        // The fields are copied out because a byte vector is not an object of the record's type.
        memcpy(&cmd, bytes.data() + offsetof(vlan_request, cmd), 4);
        EXPECT_EQ(cmd, c.expected.cmd);
        uint32_t value;
        memcpy(&value, bytes.data() + offsetof(vlan_request, u), 4);
        EXPECT_EQ(value, c.expected.u.skb_priority);
        int16_t qos;
        memcpy(&qos, bytes.data() + offsetof(vlan_request, vlan_qos), 2);
        EXPECT_EQ(qos, c.expected.vlan_qos);
    }
}

// Wrong argument counts and unknown words give the usage text; a bad value gives a message of its
// own. The numbers lie just outside the accepted ranges: 4096 after 4095, 2 after 1, 8 after 7, 30
// after 29, and a name of 16 characters after 15.
TEST_F(VirtualDevices, VlanUsageAndRangeRefusals) {
    const struct {
        std::vector<const char*> args;
        std::string message;   // after the banner: empty means the usage
    } cases[] = {
        {{"add"}, ""},
        {{"add", "eth0"}, ""},
        {{"add", "eth0", "10", "x"}, ""},
        {{"bogus", "eth0"}, ""},
        {{"set_name_type", "dev_plus"}, ""},
        {{"add", "eth0", "4096"}, "vconfig: number 4096 is not in 0..4095 range\n"},
        {{"add", "eth0", "-1"}, "vconfig: invalid number '-1'\n"},
        {{"set_flag", "eth0.1", "2", "0"}, "vconfig: number 2 is not in 0..1 range\n"},
        {{"set_flag", "eth0.1", "1", "8"}, "vconfig: number 8 is not in 0..7 range\n"},
        {{"set_egress_map", "eth0.1", "x", "1"}, "vconfig: invalid number 'x'\n"},
        {{"nfmark_to_priority", "eth0.1", "30"}, "vconfig: number 30 is not in 0..29 range\n"},
        {{"rem", "sixteen-chars-xy"}, "vconfig: if_name >= 16 chars\n"},
    };
    for (const auto& c : cases) {
        std::string expected = c.message.empty() ? "Usage: vconfig COMMAND" : whole(c.message);
        EXPECT_EXIT(
            {
                run(vconfig_main, "vconfig", c.args);
                _exit(99);
            },
            ::testing::ExitedWithCode(1), expected)
            << c.args[0];
    }
}

TEST_F(VirtualDevices, VlanGateAndKernelRefusal) {
    // The config file is opened before any request is made, so a path that does not exist ends the
    // command there.
    kernel_table_paths[table_vlan_config] = "/nonexistent/vlan/config";
    EXPECT_EXIT(run(vconfig_main, "vconfig", {"add", "eth0", "10"}), ::testing::ExitedWithCode(1),
                whole("vconfig: can't open '/nonexistent/vlan/config': No such file or directory\n"));
    kernel_table_paths[table_vlan_config] = "/dev/null";
    // With the gate open again, the failure now comes from the recorder. The message repeats the
    // command as it was typed, Add and not add.
    refuse_with = ENOPKG;
    EXPECT_EXIT(run(vconfig_main, "vconfig", {"Add", "eth0", "10"}), ::testing::ExitedWithCode(1),
                whole(std::string("vconfig: ioctl error for Add: ") + strerror(ENOPKG) + "\n"));
}

overlay_request overlay_record(int32_t command, int32_t type, const char* lower,
                               const char* name) {
    overlay_request r;
    memset(&r, 0, sizeof r);
    r.command = command;
    r.type = type;
    strcpy(r.lower_name, lower);
    strcpy(r.name, name);
    return r;
}

// Command 0 adds and 1 removes; types 0, 1 and 2 are pppoe, ipoe and bridge. A removal leaves the
// type at 0 and the lower name empty.
TEST_F(VirtualDevices, OverlayRecordsByteForByte) {
    const struct {
        std::vector<const char*> args;
        overlay_request expected;
    } cases[] = {
        {{"add", "pppoe", "eth0", "pppoe0"}, overlay_record(0, 0, "eth0", "pppoe0")},
        {{"ADD", "IPoE", "eth1", "ipoe1"}, overlay_record(0, 1, "eth1", "ipoe1")},
        {{"add", "bridge", "eth0", "br9"}, overlay_record(0, 2, "eth0", "br9")},
        {{"rem", "pppoe0"}, overlay_record(1, 0, "", "pppoe0")},
        // Longer names are cut to the driver's fifteen characters.
        {{"add", "pppoe", "lower-name-of-20-ch", "overlay-name-20-char"},
         overlay_record(0, 0, "lower-name-of-2", "overlay-name-20")},
        {{"Rem", "overlay-name-20-char"}, overlay_record(1, 0, "", "overlay-name-20")},
    };
    for (const auto& c : cases) {
        requests.clear();
        ASSERT_EQ(run(smuxctl_main, "smuxctl", c.args), 0) << c.args[1];
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].request, 0x89C2ul);
        EXPECT_EQ(0, memcmp(requests[0].bytes.data(), &c.expected, sizeof c.expected))
            << c.args[0] << " " << c.args[1];
        // The driver's offsets, whatever the compiler made of the record.
        const unsigned char* b = requests[0].bytes.data();
        int32_t command, type;
        memcpy(&command, b + 0, 4);
        memcpy(&type, b + 4, 4);
        EXPECT_EQ(command, c.expected.command);
        EXPECT_EQ(type, c.expected.type);
        // The names start at offsets 8 and 24, so the first has 16 bytes: fifteen characters and
        // the null this comparison relies on. "lower-name-of-20-ch" is therefore stored as
        // "lower-name-of-2".
        EXPECT_STREQ(reinterpret_cast<const char*>(b + 8), c.expected.lower_name);
        EXPECT_STREQ(reinterpret_cast<const char*>(b + 24), c.expected.name);
    }
}

TEST_F(VirtualDevices, OverlayRefusals) {
    for (std::vector<const char*> args : std::vector<std::vector<const char*>>{
             {"add"}, {"add", "foo", "eth0", "x"}, {"add", "pppoe", "eth0"}, {"rem"},
             {"rem", "a", "b"}, {"move", "a"}}) {
        EXPECT_EXIT(
            {
                run(smuxctl_main, "smuxctl", args);
                _exit(99);
            },
            ::testing::ExitedWithCode(1), "Usage: smuxctl COMMAND")
            << args[0];
    }
    // Set before EXPECT_EXIT so that the child which runs the command sees it.
    refuse_with = ENOTTY;
    std::string error = strerror(ENOTTY);
    EXPECT_EXIT(run(smuxctl_main, "smuxctl", {"add", "Bridge", "eth0", "br1"}),
                ::testing::ExitedWithCode(1),
                whole("smuxctl: socket or ioctl error for Bridge: " + error + "\n"));
    // The error for an add names the type as typed, Bridge, while a removal prints rem in lower
    // case even when REM was typed.
    EXPECT_EXIT(run(smuxctl_main, "smuxctl", {"REM", "br1"}), ::testing::ExitedWithCode(1),
                whole("smuxctl: socket or ioctl error for rem: " + error + "\n"));
}

}  // namespace
