// Small library loaded by the run-time loading tests.
extern "C" int essai_double(int x) { return 2 * x; }
