// SPDX-License-Identifier: LGPL-2.1-or-later
// com.velmor.daemon.Hardenix(5) lists the daemon's error texts for the callers who compare them;
// the list must hold exactly the daemon's table, so that a new or changed text cannot be
// forgotten on the page, nor an old one stay there.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/error_texts.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr char kPage[] = HARDENIX_SOURCE_DIR "/doc/com.velmor.daemon.Hardenix.5.scd";

// A bus text as the page's source quotes it: a newline is written \n, which scdoc wants as \\n.
std::string QuotedOnPage(std::string_view busText) {
  std::string quoted = "\"";
  for (char c : busText) {
    if (c == '\n') {
      quoted += "\\\\n";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Every "Errors:" part of the page: from the word to the next heading.
std::string ErrorLists(const std::string& page) {
  std::string lists;
  for (size_t at = page.find("Errors:"); at != std::string::npos;
       at = page.find("Errors:", at + 1)) {
    const size_t end = page.find("\n#", at);
    lists += page.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
  }
  return lists;
}

TEST(ErrorTextsDocTest, ManPageListsEveryErrorTextOfTheDaemonAndNoOther) {
  std::string lists = ErrorLists(support::ReadFile(kPage));
  ASSERT_FALSE(lists.empty()) << kPage << " has no error lists";
  for (const protocol::ErrorText& row : protocol::kErrorTexts) {
    const std::string quoted = QuotedOnPage(protocol::BusFormat(row));
    size_t at = lists.find(quoted);
    EXPECT_NE(at, std::string::npos) << "missing on the page: " << quoted;
    for (; at != std::string::npos; at = lists.find(quoted)) lists.erase(at, quoted.size());
  }
  // With the daemon's texts taken out, a quote left over is a text the daemon does not have.
  const size_t stray = lists.find('"');
  EXPECT_EQ(stray, std::string::npos)
      << "not a text of the daemon: " << lists.substr(stray == std::string::npos ? 0 : stray, 80);
}

}  // namespace
