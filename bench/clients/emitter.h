// SPDX-License-Identifier: LGPL-2.1-or-later
// The names of the signal emitter of the client benchmark (emitter.cpp) and how to use it: a
// client subscribes to Tick(s text) of the emitter's object, then calls Emit(u count); the
// emitter sends `count` Tick signals and answers the call after the last one.
#pragma once

namespace hardenix::bench::emitter {

inline constexpr char kBusName[] = "com.velmor.bench.Emitter";
inline constexpr char kObjectPath[] = "/com/velmor/bench/Emitter";
inline constexpr char kInterfaceName[] = "com.velmor.bench.Emitter";
inline constexpr char kEmitMethod[] = "Emit";
inline constexpr char kSignal[] = "Tick";
inline constexpr char kText[] = "tick";  // the argument of every Tick

}  // namespace hardenix::bench::emitter
