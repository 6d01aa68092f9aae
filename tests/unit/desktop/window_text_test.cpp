// Our own page in place of the dashboard says what happened and offers only the ways back
// that are there.
#include "lib/window_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumetra::desktop_lib {
namespace {

TEST(WindowText, TheWayBackNamesTheTrayOnlyWhereThereIsOne) {
  struct Row {
    std::optional<std::string> end;
    bool tray;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"the dashboard ended with exit code 1: lumetra-mcp: failed to bind 127.0.0.1:8686", true,
       "The dashboard ended with exit code 1: lumetra-mcp: failed to bind 127.0.0.1:8686.\n\n"
       "Choose \u201cOpen Dashboard\u201d in the tray, or start Lumetra MCP again, to bring it "
       "back."},
      {"the dashboard was killed by signal 9", false,
       "The dashboard was killed by signal 9.\n\nStart Lumetra MCP again to bring it back."},
      {std::nullopt, false,
       "The dashboard on port 8686 gives no answer yet.\n\nStart Lumetra MCP again to bring it "
       "back."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(absent_dashboard_text(row.end, 8686, row.tray), row.text);
  }
}

TEST(WindowText, APageProcessThatEndedSaysWhetherTheDashboardIsLoadedAgain) {
  EXPECT_EQ(page_process_text("was killed", true, true),
            "The window's page process was killed.\n\nThe window loads the dashboard again.");
  EXPECT_EQ(page_process_text("crashed with exit code 11", false, false),
            "The window's page process crashed with exit code 11.\n\nStart Lumetra MCP again "
            "to bring it back.");
}

} // namespace
} // namespace lumetra::desktop_lib
