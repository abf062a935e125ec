#pragma once
// Calling convention of the entry points of outside C libraries loaded at run
// time (PCAN-Basic): __stdcall on 32-bit Windows, the default elsewhere.

#if defined(_WIN32) && !defined(_WIN64)
#define VMX_LIBRARY_CALL __stdcall
#else
#define VMX_LIBRARY_CALL
#endif
