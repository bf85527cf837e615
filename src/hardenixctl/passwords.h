// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the three administrator passwords that Enable needs.
//
// From a terminal each password is asked for with a prompt and read with echo switched off;
// from anything else (a pipe, a file) they are read one per line, without prompts. They are
// never taken from the command line, where every local user could read them.
#pragma once

#include <optional>
#include <string>

#include "hardenix/bus/error.h"
#include "hardenixctl/client.h"

namespace hardenix::ctl {

// Reads the passwords from `in`. When `in` is a terminal, the prompts go to `promptFd` (the
// same terminal, normally) and the terminal's echo is restored whatever happens. An empty
// password is refused, and so is input from a pipe or file with more than three lines.
bus::Result<Passwords> ReadPasswords(int in, int promptFd);

// Reads one line from `in` up to "\n" (not kept) or the end of the input; nullopt when the
// input ended before any byte or failed.
std::optional<std::string> ReadLine(int in);

}  // namespace hardenix::ctl
