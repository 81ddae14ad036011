/* The shared library's own translation unit: the exported symbols come from
   rivul_core, linked whole; the version script keeps everything else local. */
