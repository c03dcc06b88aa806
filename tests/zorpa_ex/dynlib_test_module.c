/* A module for the library loading tests: one export. */
__attribute__((visibility("default"))) int vtx_dyn_answer(void) { return 42; }
