// The lookup behind the path macros of a test program (ormel_test_paths in ormel.cmake): each
// macro calls it with its own name.
#pragma once

#ifdef __cplusplus
extern "C" const char* ormel_test_path(const char* name);
#else
const char* ormel_test_path(const char* name);
#endif
