#pragma once
// User and group ids by name (fatal when unknown), and names by id.
#include <sys/types.h>
#include <cstdint>

uid_t user_id_by_name(const char* name);
gid_t group_id_by_name(const char* name);
// A decimal id, or the id of the name `name_lookup` finds.
uint32_t id_from_text(const char* text, uid_t (*name_lookup)(const char*));
// Names cut to 11 characters, or the id in unsigned decimal.
const char* cached_user_name(uid_t uid);
const char* cached_group_name(gid_t gid);
