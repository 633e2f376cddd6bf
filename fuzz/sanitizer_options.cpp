// The AddressSanitizer settings that every fuzzer starts with, so that a
// run and the reproduction of its findings use the same ones.
//
// The buffer host allocates a fresh 54 KB work area for every conversion.
// With the default quarantine of 256 MB a freed block does not come back for
// thousands of executions, so each conversion faulted in new pages, which
// took more than half of a short input's time. 16 MB still holds every block
// that one execution frees (at most a few MB), so a use after free within an
// execution is caught as before.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
