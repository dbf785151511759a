#pragma once
// The heap on transparent huge pages.
//
// A station's start validates the whole snapshot into fresh heap: tens of
// MiB touched for the first time, some 20,000 page faults with 4 KiB pages,
// which on a busy machine cost a third of the time from the start to the
// first decision. glibc backs its heap with transparent huge pages when its
// tunable glibc.malloc.hugetlb=1 is set (the kernel grants them on request,
// "madvise" mode, or always), but it reads its tunables only when a process
// starts. So the station executes itself again, once and first of all, with
// the tunable added to GLIBC_TUNABLES. The new image puts GLIBC_TUNABLES back
// as it was, so the programs the station starts do not inherit it.
//
// Nothing happens when the kernel gives no huge pages ("never"), when
// GLIBC_TUNABLES already names the setting (whoever set it chose), or when
// the image cannot be executed again (the start goes on as it is).
namespace gate {

// Call first in main's station path, before any thread, lock or open file:
// on success it does not return. argv as main received it.
void restart_with_huge_page_heap(char** argv);

}  // namespace gate
