// SPDX-License-Identifier: LGPL-2.1-or-later
// The part of <chrono> the framework's headers use: durations, time points and the clocks.
//
// In C++20 <chrono> also brings the calendar, time zones and formatting, and with them
// <sstream> and the locale machinery: about a fifth of the time a small program that includes
// these headers takes to compile. With libstdc++ the durations and clocks come from its own
// lighter header, which <mutex> and <thread> include as well; elsewhere from <chrono>. A source
// that wants the rest of <chrono> includes it itself.
#pragma once

#if defined(__GLIBCXX__) && __has_include(<bits/chrono.h>)
#include <bits/chrono.h>
#else
#include <chrono>
#endif
