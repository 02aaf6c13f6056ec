#pragma once
// Joining and splitting paths; making directories.

// Fresh "dir/name" with one slash between (dir null: ""; leading slashes of
// name dropped).
char* join_path(const char* dir, const char* name);
const char* path_last_component(const char* path);
const char* path_last_component_strip(char* path);   // trailing slashes cut first
// mode -1: 0777 less the file-creation mask.  0 or -1 (warned).
int make_directory(const char* path, long mode, bool with_parents);
