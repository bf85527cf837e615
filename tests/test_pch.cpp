// SPDX-License-Identifier: LGPL-2.1-or-later
// The source that builds the tests' shared precompiled header (tests/test_compile.cmake).
