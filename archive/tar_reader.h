#pragma once
// The tar header reader.
#include "archive/extract.h"

// Reads the next entry's headers and hands the entry to the reader's
// filter, list and data actions.  0 while entries follow, 1 at the end of
// the archive; a corrupt archive is fatal.
int read_tar_header(archive_reader* reader);

// Clears what the reader keeps between headers (pending long names and
// extended records), as at the start of a run.
void reset_tar_reader();

// "removing leading '/' from member names", once per run (the writer
// strips them too).
void warn_leading_slash_once();
