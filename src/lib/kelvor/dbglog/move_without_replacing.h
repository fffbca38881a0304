// Moving files between the live name, the rotation slots and names of this
// process's own, never over a file that bears the new name already: two
// writers that rotate the same live file at once (under different
// semaphores) must never put one rotated file over another, nor take the
// same file twice.
#pragma once

namespace kelvor::dbglog {

// Gives the file named from (a name others use too: the live name, a slot)
// the name to, unless to names a file already, in one step. 0, or the
// errno: EEXIST when to is taken, ENOENT when from names no file (any
// more), EINVAL where the file system's rename knows no such step (then
// take_to_own_name and put_from_own_name do it), another on failure.
int rename_without_replacing(const char* from, const char* to);

// Takes whatever file from names at this moment to own, a name that no
// other process makes. 0, or the errno (ENOENT when from names no file).
int take_to_own_name(const char* from, const char* own);

// Gives the file at own (a name no other process makes) the name to,
// unless to names a file already. 0, or the errno (EEXIST when to is
// taken).
int put_from_own_name(const char* own, const char* to);

}  // namespace kelvor::dbglog
