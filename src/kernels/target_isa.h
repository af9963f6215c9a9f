// Regions of code compiled for a wider instruction set than the build's
// baseline (x86-64), called only after a CPU check. GCC takes a target pragma
// around the region; clang ignores that pragma and takes the same target as an
// attribute it applies to every function of the region, member functions and
// templates included. Either way one region is written once:
//
//   VCLONE_TARGET_BEGIN("avx2,fma")
//   ... functions, structs, an included kernel family ...
//   VCLONE_TARGET_END
#pragma once

#define VCLONE_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define VCLONE_TARGET_BEGIN(isa) \
  VCLONE_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define VCLONE_TARGET_END VCLONE_PRAGMA(clang attribute pop)
#else
#define VCLONE_TARGET_BEGIN(isa) VCLONE_PRAGMA(GCC push_options) VCLONE_PRAGMA(GCC target(isa))
#define VCLONE_TARGET_END VCLONE_PRAGMA(GCC pop_options)
#endif
