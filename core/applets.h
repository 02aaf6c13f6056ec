#pragma once
// The applet table and the dispatcher.
#include <sys/types.h>
#include <cstdint>

// What the dispatcher does with set-user-id privileges before the entry runs
// (the table's rows name them without the prefix).
enum class privilege_mode : uint8_t { drop = 0, keep = 1, require_root = 2 };

struct applet_entry {
    const char* name;
    int (*entry)(int argc, char** argv);
    uint8_t install_directory;             // index into install_directories
    privilege_mode privilege;
};

inline constexpr int applet_count = 45;
extern const applet_entry applet_table[applet_count];
extern const char* const install_directories[5];

// The name and version the usage texts, the listing and init's log show.
inline constexpr char banner[] = "Kestrix vv1.9.1 ()";

extern const char* current_applet;   // prefixes every message
extern uid_t saved_real_uid;

int lookup_applet(const char* name);          // table index or -1
[[noreturn]] void start_applet(int index, char** argv);
void multi_call_dispatch(const char* name, char** argv);
[[noreturn]] void print_usage_and_fail();
// Unpacks the usage block into fresh memory of its real size (null if the
// block does not decode); the caller frees it.
char* unpack_usage_texts();

// Entry routines: take the argument count (argument 0 included) and vector,
// return the exit status.
#define APPLET(name, entry, dir, priv, usage) int entry(int argc, char** argv);
#include "core/applets.def"
#undef APPLET
