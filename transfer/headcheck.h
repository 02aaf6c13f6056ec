#pragma once
// The firmware image head check and the payload write that feeds it.
#include <sys/types.h>
#include <cstddef>

inline constexpr const char image_head_file[] = "/var/image.head.kestrix";

void set_image_check(const char* argument);
int image_head_check(const void* bytes, size_t count);   // 0 continue, -1 failed
void remove_image_head_file();
void checked_write(int fd, const void* buf, size_t len);
