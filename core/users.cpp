// User and group ids by name, and cached names by id.
#include "core/users.h"

#include <grp.h>
#include <pwd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/text.h"

// Looks up ids by name, ending the program on an unknown one, and names by id through two linked
// lists that fill as ids are asked for. Entries are never freed or changed once linked, so a
// returned name stays valid for the rest of the process. An id without a name is cached too, as
// its decimal text.
uid_t user_id_by_name(const char* name) {
    struct passwd* pw = getpwnam(name);
    if (!pw) fatal_message("unknown user name: %s", name);
    return pw->pw_uid;
}

gid_t group_id_by_name(const char* name) {
    struct group* gr = getgrnam(name);
    if (!gr) fatal_message("unknown group name: %s", name);
    return gr->gr_gid;
}

// The errno left by the conversion decides, so a name that reads as a number is taken as an id and
// never looked up.
uint32_t id_from_text(const char* text, uid_t (*name_lookup)(const char*)) {
    uint32_t id = text_to_unsigned(text, nullptr, 10);
    if (errno == 0) return id;
    return name_lookup(text);
}

namespace {

// Names seen so far, each looked up in the database once per process.
struct cached_name {
    cached_name* next;
    uint32_t id;
    char text[12];
};

const char* cached_name_of(cached_name** list, uint32_t id, const char* (*lookup)(uint32_t)) {
    cached_name** tail = list;
    for (cached_name* c = *list; c; c = c->next) {
        if (c->id == id) return c->text;
        // Tracks the last link, so a miss appends without a second walk.
        tail = &c->next;
    }
    auto* entry = static_cast<cached_name*>(checked_zalloc(sizeof(cached_name)));
    entry->id = id;
    const char* name = lookup(id);
    if (name)
        copy_text_bounded(entry->text, name, sizeof entry->text);
    else
        snprintf(entry->text, sizeof entry->text, "%u", id);
    *tail = entry;
    return entry->text;
}

const char* user_name_of(uint32_t id) {
    struct passwd* pw = getpwuid(id);
    return pw ? pw->pw_name : nullptr;
}

const char* group_name_of(uint32_t id) {
    struct group* gr = getgrgid(id);
    return gr ? gr->gr_name : nullptr;
}

// Kept apart because the same number may stand for a differently named user and group.
cached_name* user_names;
cached_name* group_names;

}  // namespace

const char* cached_user_name(uid_t uid) { return cached_name_of(&user_names, uid, user_name_of); }

const char* cached_group_name(gid_t gid) {
    return cached_name_of(&group_names, gid, group_name_of);
}
