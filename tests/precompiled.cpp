// The source that builds the tests' shared precompiled header (tests/precompiled.cmake).
