// SPDX-License-Identifier: LGPL-2.1-or-later
// Subject helpers of the authority client.
#include "hardenix/policykit1/manual.h"

#include <utility>

namespace hardenix::policykit1 {

Subject MakeSubject(std::string kind) {
  return Subject{std::move(kind), {}};
}

}  // namespace hardenix::policykit1
