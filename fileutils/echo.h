#pragma once
// echo, also called in-process by the shell's builtin of the same name.  It
// never ends the process: the result is 0, or -1 when standard output is
// closed or its flush fails (status 255 for the applet).  The first
// argument "-l" stamps the second into the boot-tracking log.
int echo_main(int argc, char** argv);

inline constexpr const char* boot_track_log = "/var/wzt_boot_track.log";
