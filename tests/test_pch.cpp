// The source that builds the tests' shared precompiled header (tests/test_compile.cmake).
